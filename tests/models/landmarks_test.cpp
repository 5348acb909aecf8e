// The landmark network through the engine: facemesh's points mapped onto the 98-point
// layout the landmark task reads, normalised to the crop; and the two networks that have no
// real counterpart here, which keep fixed outputs.
#include "real_models.h"

namespace {

using real_models::engine;
using real_models::key_points;

TEST(RealLandmarks, KeyPointsLieInTheFaceInTheirOrder)
{
    SKIP_WITHOUT_MODELS();
    engine e({OVRA_NET_MOT, OVRA_NET_FACE_LANDMARK});
    ASSERT_TRUE(e.ok());
    const auto picture = real_models::photo(real_models::astronaut);
    const auto faces = real_models::detect_faces(e, picture);
    ASSERT_EQ(faces.size(), 1u);
    const auto &f = faces[0];
    const auto points = real_models::landmarks(e, picture, real_models::normalised(f, picture));
    ASSERT_EQ(points.size(), 98u);

    const auto &left_eye = points[key_points[0]], &right_eye = points[key_points[1]],
               &nose = points[key_points[2]], &left_mouth = points[key_points[3]],
               &right_mouth = points[key_points[4]];
    for (int k : key_points) {
        EXPECT_GE(points[k][0], f.xmin) << "point " << k;
        EXPECT_LE(points[k][0], f.xmax) << "point " << k;
        EXPECT_GE(points[k][1], f.ymin) << "point " << k;
        EXPECT_LE(points[k][1], f.ymax) << "point " << k;
        std::printf("point %d: (%.1f, %.1f)\n", k, points[k][0], points[k][1]);
    }
    // "Left" is the smaller x in the picture.
    EXPECT_LT(left_eye[0], right_eye[0]);
    EXPECT_LT(left_mouth[0], right_mouth[0]);
    EXPECT_LT(left_eye[0], nose[0]);
    EXPECT_LT(nose[0], right_eye[0]);
    EXPECT_LT(std::max(left_eye[1], right_eye[1]), nose[1]);
    EXPECT_LT(nose[1], std::min(left_mouth[1], right_mouth[1]));
    // The contour runs from the left of the picture over the chin (16) to the right.
    EXPECT_LT(points[0][0], points[16][0]);
    EXPECT_LT(points[16][0], points[32][0]);
    EXPECT_GT(points[16][1], std::max(left_mouth[1], right_mouth[1]));
}

TEST(RealLandmarks, FaceClassAndAngleStayEmulated)
{
    SKIP_WITHOUT_MODELS();
    engine e({OVRA_NET_FCLS, OVRA_NET_FANGLE});
    ASSERT_TRUE(e.ok());
    auto picture = real_models::photo(real_models::astronaut);
    // Fixed outputs whatever the picture: a front face, no angles (the landmark task then
    // takes the geometric head pose).
    EXPECT_EQ(e.forward(OVRA_NET_FCLS, picture.view(), 2), (std::vector<float>{1.0f, 0.0f}));
    EXPECT_EQ(e.forward(OVRA_NET_FANGLE, picture.view(), 3),
              (std::vector<float>{0.0f, 0.0f, 0.0f}));
}

} // namespace
