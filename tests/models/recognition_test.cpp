// The recognition network through the engine, on faces the real detector and landmark
// network found and an alignment made here: the same face changed stays close, other people
// stay far. And the anti-spoofing score mapped onto the FAS network's three outputs.
#include "real_models.h"

#include <map>

namespace {

using real_models::engine;

class RealRecognition : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!real_models::missing().empty())
            return;
        engine e({OVRA_NET_MOT, OVRA_NET_FACE_LANDMARK, OVRA_NET_FACE_RECOGNITION});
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
        for (const auto &[name, picture] : pictures) {
            const auto faces = real_models::detect_faces(e, picture);
            ASSERT_EQ(faces.size(), 1u) << name;
            const auto points =
                real_models::landmarks(e, picture, real_models::normalised(faces[0], picture));
            features_[name] = real_models::feature(e, picture, points);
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

TEST(RealAntiSpoofing, TheScoreIsOutputOneAndItsComplementOutputZero)
{
    SKIP_WITHOUT_MODELS();
    engine e({OVRA_NET_MOT, OVRA_NET_FAS});
    ASSERT_TRUE(e.ok());
    auto picture = real_models::photo(real_models::astronaut);
    const auto faces = real_models::detect_faces(e, picture);
    ASSERT_EQ(faces.size(), 1u);
    // The anti-spoofing step's crop: the face box scaled by 2.7 about its centre.
    const ovra_bbox box = real_models::normalised(faces[0], picture);
    ovra_bbox wide{};
    fas_bbox_expand(&box, &wide, 2.7f);
    const ovra_img frame = picture.view();
    ovra_img crop{};
    crop_image(&frame, &crop, &wide);
    const auto out = e.forward(OVRA_NET_FAS, crop, 3);
    ASSERT_EQ(out.size(), 3u);
    std::printf("anti-spoofing on the astronaut: %.4f %.4f %.4f\n", out[0], out[1], out[2]);
    EXPECT_GT(out[1], 0.0f);
    EXPECT_LT(out[1], 1.0f);
    EXPECT_FLOAT_EQ(out[0], 1.0f - out[1]);
    EXPECT_EQ(out[2], 0.0f);
}

} // namespace
