// The landmark network through the face landmark task: facemesh's points mapped onto the
// 98-point layout the task reads, normalised to its crop, become the five key points of the
// face; and the two networks that have no real counterpart here keep fixed outputs.
#include "real_models.h"

namespace {

using real_models::engine;

// The astronaut's face as the detector (network 0) finds it, and the landmark task's record.
struct landmarked {
    ovra_bbox box{};
    std::vector<ovra_flm> flm;
};

landmarked astronaut_landmarks(const support::rgba_image &picture)
{
    landmarked out;
    const auto faces = real_models::detect(OVRA_NET_MOT, picture);
    EXPECT_EQ(faces.size(), 1u);
    if (faces.size() != 1)
        return out;
    out.box = {faces[0].xmin, faces[0].ymin, faces[0].xmax, faces[0].ymax};
    out.flm = real_models::landmark(picture, {out.box});
    return out;
}

TEST(RealLandmarks, KeyPointsLieInTheFaceInTheirOrder)
{
    SKIP_WITHOUT_MODELS();
    engine e({OVRA_NET_MOT, OVRA_NET_FCLS, OVRA_NET_FACE_LANDMARK, OVRA_NET_FANGLE});
    ASSERT_TRUE(e.ok());
    real_models::network_outputs outputs;
    const auto picture = real_models::photo(real_models::astronaut);
    const auto face = astronaut_landmarks(picture);
    ASSERT_EQ(face.flm.size(), 1u);
    const ovra_flm &f = face.flm[0];
    EXPECT_TRUE(real_models::points_in_face_order(f, face.box, picture.width, picture.height));
    for (int k = 0; k < 5; ++k)
        std::printf("key point %d: (%u, %u)\n", k, f.points[k][0], f.points[k][1]);

    // The contour of the 98 points runs from the left of the picture over the chin (16) to
    // the right, on the crop the task took (the box widened by 2.5 % on every side).
    const auto mesh = outputs.of(real_models::landmark_model);
    ASSERT_EQ(mesh.size(), 1u);
    ASSERT_EQ(mesh[0].size(), 196u);
    ovra_bbox crop{};
    bbox_expand(&face.box, &crop, 0.025f, 0.025f);
    const auto x = [&](int k) {
        return (crop.xmin + (crop.xmax - crop.xmin) * mesh[0][2 * k]) * picture.width;
    };
    const auto y = [&](int k) {
        return (crop.ymin + (crop.ymax - crop.ymin) * mesh[0][2 * k + 1]) * picture.height;
    };
    EXPECT_LT(x(0), x(16));
    EXPECT_LT(x(16), x(32));
    EXPECT_GT(y(16), std::max<float>(f.points[3][1], f.points[4][1]));
}

TEST(RealLandmarks, FaceClassAndAngleStayEmulated)
{
    SKIP_WITHOUT_MODELS();
    engine e({OVRA_NET_MOT, OVRA_NET_FCLS, OVRA_NET_FACE_LANDMARK, OVRA_NET_FANGLE});
    ASSERT_TRUE(e.ok());
    real_models::network_outputs outputs;
    const auto face = astronaut_landmarks(real_models::photo(real_models::astronaut));
    ASSERT_EQ(face.flm.size(), 1u);
    // Fixed outputs whatever the picture: a front face, no angles, so the task's roll is
    // none and its yaw and pitch are the geometric head pose's.
    EXPECT_EQ(outputs.of("fcls.tflite_sgsimg.img"),
              (std::vector<std::vector<float>>{{1.0f, 0.0f}}));
    EXPECT_EQ(outputs.of("fangle.tflite_sgsimg.img"),
              (std::vector<std::vector<float>>{{0.0f, 0.0f, 0.0f}}));
    EXPECT_EQ(face.flm[0].front_score, 1.0f);
    EXPECT_EQ(face.flm[0].back_score, 0.0f);
    EXPECT_EQ(face.flm[0].roll, 0.0f);
    EXPECT_NE(face.flm[0].pitch, 0.0f);
}

} // namespace
