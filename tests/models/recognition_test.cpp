// The recognition network through the whole chain: face recognition tasks of kind 0 on
// photos, the faces found, landmarked and aligned by the engine's own tasks: the same face
// changed stays close, other people stay far. And the anti-spoofing score as the task reads
// it, output 1 of the FAS network.
#include "real_models.h"

#include <map>

namespace {

using real_models::engine;

// Kind 0 runs the first loaded detector of 0, 2, 4 and 5: network 4, whose 16:9 input the
// task's canvas fills.
const std::vector<uint32_t> chain{OVRA_NET_OBJ_DETECTION, OVRA_NET_FCLS, OVRA_NET_FACE_LANDMARK,
                                  OVRA_NET_FANGLE,        OVRA_NET_FAS,  OVRA_NET_FACE_RECOGNITION};

class RealRecognition : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!real_models::missing().empty())
            return;
        engine e(chain);
        ASSERT_TRUE(e.ok());
        const auto astronaut = real_models::photo(real_models::astronaut);
        const std::map<std::string, support::rgba_image> pictures{
            {"astronaut", astronaut},
            {"shrunk to a third", real_models::scaled(astronaut, 171, 171)},
            {"rotated 8 degrees", real_models::rotated(astronaut, 8)},
            {"mirrored", real_models::mirrored(astronaut)},
            {"Grace Hopper", real_models::photo(real_models::hopper)},
            {"cameraman", real_models::photo(real_models::cameraman)},
        };
        // No gates: the cameraman looks aside, and the anti-spoofing network takes some of
        // these real faces for prints (RealAntiSpoofing).
        for (const auto &[name, picture] : pictures) {
            const auto r = real_models::recognise(picture, false, false);
            ASSERT_EQ(r.result, 0) << name;
            ASSERT_EQ(r.faces.size(), 1u) << name;
            features_[name] = r.faces[0].feature;
            ASSERT_EQ(features_[name].size(), 512u) << name;
        }
    }

    static float cosine(const std::string &a, const std::string &b)
    {
        const float c = ovra_cmp_face_feature(features_[a].data(), features_[b].data(), 2048);
        std::printf("cosine of the astronaut and %s: %.3f\n", b.c_str(), c);
        return c;
    }

    static inline std::map<std::string, std::vector<float>> features_;
};

TEST_F(RealRecognition, TheSameFaceStaysClose)
{
    SKIP_WITHOUT_MODELS();
    for (const char *changed : {"shrunk to a third", "rotated 8 degrees", "mirrored"})
        EXPECT_GT(cosine("astronaut", changed), 0.8f) << changed;
}

TEST_F(RealRecognition, OtherPeopleStayFar)
{
    SKIP_WITHOUT_MODELS();
    for (const char *other : {"Grace Hopper", "cameraman"})
        EXPECT_LT(cosine("astronaut", other), 0.5f) << other;
}

TEST(RealAntiSpoofing, TheScoreIsOutputOneAndDecidesTheFlag)
{
    SKIP_WITHOUT_MODELS();
    engine e(chain);
    ASSERT_TRUE(e.ok());
    for (const char *path : {real_models::astronaut, real_models::hopper}) {
        real_models::network_outputs outputs;
        const auto r = real_models::recognise(real_models::photo(path), false, true);
        ASSERT_EQ(r.faces.size(), 1u) << path;
        const auto fas = outputs.of(real_models::fas_model);
        ASSERT_EQ(fas.size(), 1u) << path;
        ASSERT_EQ(fas[0].size(), 3u) << path;
        std::printf("anti-spoofing on %s: %.4f %.4f %.4f\n", path, fas[0][0], fas[0][1], fas[0][2]);
        // The score is output 1, its complement output 0, output 2 is zero; the task passes a
        // face only when output 1 is above 0.75, and a face it does not pass has no feature.
        EXPECT_GT(fas[0][1], 0.0f) << path;
        EXPECT_LT(fas[0][1], 1.0f) << path;
        EXPECT_FLOAT_EQ(fas[0][0], 1.0f - fas[0][1]) << path;
        EXPECT_EQ(fas[0][2], 0.0f) << path;
        const bool live = fas[0][1] > 0.75f;
        EXPECT_EQ(r.faces[0].score.fas_flag, live ? 0 : 1) << path;
        EXPECT_EQ(r.faces[0].feature.size(), live ? 512u : 0u) << path;
    }
}

} // namespace
