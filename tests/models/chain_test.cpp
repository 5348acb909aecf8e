// The whole chain through ovra_proc_task, as a camera application runs it: a face
// recognition task of kind 0 on a photo, every network real: the detector (network 4) finds
// the face in the task's 16:9 canvas, the landmark task runs facemesh for the face class,
// the landmarks and the face angles and merges those angles with the geometric head pose of
// the key points, the gates, the face picture, the anti-spoofing network and the recognition
// network follow.
#include "real_models.h"

#include <cmath>

namespace {

using real_models::engine;
using real_models::recognise;

const std::vector<uint32_t> chain{OVRA_NET_OBJ_DETECTION, OVRA_NET_FCLS, OVRA_NET_FACE_LANDMARK,
                                  OVRA_NET_FANGLE,        OVRA_NET_FAS,  OVRA_NET_FACE_RECOGNITION};

double length(const std::vector<float> &v)
{
    double sum = 0;
    for (float x : v)
        sum += double{x} * x;
    return std::sqrt(sum);
}

TEST(RealChain, FindsLandmarksPicturesAndChecksTheAstronaut)
{
    SKIP_WITHOUT_MODELS();
    engine e(chain);
    ASSERT_TRUE(e.ok());
    real_models::network_outputs outputs;
    const auto picture = real_models::photo(real_models::astronaut);
    const auto r = recognise(picture, false, true);
    ASSERT_EQ(r.result, 0);
    ASSERT_EQ(r.faces.size(), 1u);
    EXPECT_EQ(r.face_mask, 1u);
    EXPECT_EQ(outputs.of("obj_detection.tflite_sgsimg.img").size(), 1u);
    EXPECT_TRUE(outputs.of("mot.tflite_sgsimg.img").empty());

    // The box, letterboxed from the 910 x 512 canvas and mapped back to the photo, is a few
    // pixels off network 0's on the square photo.
    const auto &f = r.faces[0];
    const float w = static_cast<float>(picture.width), h = static_cast<float>(picture.height);
    std::printf("astronaut: (%.1f, %.1f)-(%.1f, %.1f), pitch %.2f yaw %.2f\n", f.box.xmin * w,
                f.box.ymin * h, f.box.xmax * w, f.box.ymax * h, f.flm.pitch, f.flm.yaw);
    EXPECT_NEAR(f.box.xmin * w, 178, 3);
    EXPECT_NEAR(f.box.ymin * h, 78, 3);
    EXPECT_NEAR(f.box.xmax * w, 276, 3);
    EXPECT_NEAR(f.box.ymax * h, 176, 3);
    EXPECT_TRUE(real_models::points_in_face_order(f.flm, f.box, picture.width, picture.height));

    // The face picture shows the face's box and key points where they are in it.
    EXPECT_TRUE(real_models::points_in_face_order(
        f.picture_flm, f.picture_box, real_models::picture_width, real_models::picture_height));
    EXPECT_NE(f.picture.pixels, std::vector<uint8_t>(f.picture.pixels.size(), 0));

    // The aligned face was rated.
    EXPECT_GT(f.score.sharpness_score, 0);
    EXPECT_GT(f.score.quality_score, 0);

    // The anti-spoofing network takes this real photo for a print: the face is kept, marked,
    // and gets no feature.
    const auto fas = outputs.of(real_models::fas_model);
    ASSERT_EQ(fas.size(), 1u);
    EXPECT_LE(fas[0][1], 0.75f);
    EXPECT_EQ(f.score.fas_flag, 1);
    EXPECT_TRUE(f.feature.empty());
    EXPECT_TRUE(outputs.of("face_recognition.tflite_sgsimg.img").empty());
}

TEST(RealChain, TheAngleGatesDecideOnTheMergedAngles)
{
    SKIP_WITHOUT_MODELS();
    engine e(chain);
    ASSERT_TRUE(e.ok());
    const auto astronaut = real_models::photo(real_models::astronaut);

    // The face's yaw and pitch are the larger in magnitude of the angle network's and the
    // geometric head pose's of the five key points, its roll the network's. The network reads
    // the smiling astronaut as looking into the camera, but the key points' pose reads her
    // mouth corners, set high, as a nod beyond the 20 degrees of the angle gate: that one
    // decides, and a task with check_angle drops her.
    {
        real_models::network_outputs outputs;
        const auto open = recognise(astronaut, false, false);
        ASSERT_EQ(open.faces.size(), 1u);
        const auto angles = outputs.of("fangle.tflite_sgsimg.img");
        ASSERT_EQ(angles.size(), 1u);
        const ovra_flm &f = open.faces[0].flm;
        std::printf("astronaut: network yaw %.2f pitch %.2f roll %.2f; face yaw %.2f pitch %.2f\n",
                    angles[0][0], angles[0][1], angles[0][2], f.yaw, f.pitch);
        EXPECT_LT(std::fabs(angles[0][1]), 10.0f);
        EXPECT_GT(std::fabs(f.pitch), 20.0f);
        EXPECT_EQ(f.roll, angles[0][2]);
        EXPECT_GT(f.front_score, f.back_score);
    }
    EXPECT_EQ(recognise(astronaut, true, false).faces.size(), 0u);

    // Grace Hopper faces the camera: with every gate and the anti-spoofing check on, as a
    // camera runs the task, she is kept with a feature.
    real_models::network_outputs outputs;
    const auto r = recognise(real_models::photo(real_models::hopper), true, true);
    ASSERT_EQ(r.result, 0);
    ASSERT_EQ(r.faces.size(), 1u);
    const auto &f = r.faces[0];
    const auto angles = outputs.of("fangle.tflite_sgsimg.img");
    ASSERT_EQ(angles.size(), 1u);
    std::printf("Grace Hopper: network yaw %.2f pitch %.2f roll %.2f; face yaw %.2f pitch %.2f\n",
                angles[0][0], angles[0][1], angles[0][2], f.flm.yaw, f.flm.pitch);
    EXPECT_GE(std::fabs(f.flm.yaw), std::fabs(angles[0][0]));
    EXPECT_GE(std::fabs(f.flm.pitch), std::fabs(angles[0][1]));
    EXPECT_EQ(f.flm.roll, angles[0][2]);
    EXPECT_LE(std::fabs(f.flm.pitch), 20.0f);
    EXPECT_LE(std::fabs(f.flm.yaw), 20.0f);
    EXPECT_EQ(f.score.fas_flag, 0);
    ASSERT_EQ(f.feature.size(), 512u);
    EXPECT_NEAR(length(f.feature), 1.0, 1e-4);
}

} // namespace
