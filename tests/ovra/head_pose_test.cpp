// Head pose from five key points: the prepared model, known rotations of the 3D face, the
// gimbal branch and the refusals.
#include "ovra/tasks/head_pose.h"

#include <ovra.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace {

constexpr double pi = 3.14159265358979323846;

// The model points (left eye, right eye, left and right mouth corner) and the nose at 0.
constexpr double model[4][3] = {
    {-225, 170, -135}, {225, 170, -135}, {-150, -150, -125}, {150, -150, -125}};

struct rotation {
    double about_y = 0, about_x = 0, in_image = 0; // degrees
};

// Key points of the model seen by an affine camera, turned about one axis: about Y (image
// x = X cos + Z sin), about X (image y up = Y cos - Z sin), or in the image (clockwise on
// screen for positive angles, image y pointing down).
struct key_points {
    std::uint16_t v[10];
};

key_points project(const rotation &r, double scale = 1.0, double cx = 1000, double cy = 1000)
{
    const double ty = r.about_y * pi / 180, tx = r.about_x * pi / 180, ti = r.in_image * pi / 180;
    key_points k{};
    const int slot[4] = {0, 1, 3, 4};
    for (int i = 0; i < 4; ++i) {
        const double x = model[i][0], y = model[i][1], z = model[i][2];
        const double x1 = x * std::cos(ty) + z * std::sin(ty);
        const double z1 = -x * std::sin(ty) + z * std::cos(ty);
        const double up = y * std::cos(tx) - z1 * std::sin(tx);
        const double ix = scale * x1, iy = -scale * up; // image y points down
        const double rx = ix * std::cos(ti) - iy * std::sin(ti);
        const double ry = ix * std::sin(ti) + iy * std::cos(ti);
        k.v[2 * slot[i]] = static_cast<std::uint16_t>(std::lround(cx + rx));
        k.v[2 * slot[i] + 1] = static_cast<std::uint16_t>(std::lround(cy + ry));
    }
    k.v[4] = static_cast<std::uint16_t>(cx);
    k.v[5] = static_cast<std::uint16_t>(cy);
    return k;
}

class HeadPose : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(hp_init(), 0); }
    void TearDown() override { hp_free(); }
};

TEST_F(HeadPose, PreparesThePseudoInverseOfTheModel)
{
    const ovra::head_pose::model_record *m = ovra::head_pose::prepared_model();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->point_num, 4u);
    EXPECT_EQ(m->pinv, m->storage);
    EXPECT_EQ(m->model, m->storage + 12);
    EXPECT_EQ(m->work, m->storage + 24);
    const double want[3][4] = {{-0.001538, 0.001538, -0.001026, 0.001026},
                               {0.001506, 0.001506, -0.001627, -0.001627},
                               {-0.001807, -0.001807, -0.002048, -0.002048}};
    for (int r = 0; r < 3; ++r) {
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(m->pinv[r * 4 + i], want[r][i], 0.0000006) << r << "," << i;
    }
    // pinv is a left inverse of the model: pinv * model = identity.
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            double s = 0;
            for (int i = 0; i < 4; ++i)
                s += m->pinv[r * 4 + i] * m->model[c * 4 + i];
            EXPECT_NEAR(s, r == c ? 1.0 : 0.0, 1e-6);
        }
    }
}

TEST_F(HeadPose, ASecondInitKeepsTheModel)
{
    const ovra::head_pose::model_record *m = ovra::head_pose::prepared_model();
    EXPECT_EQ(hp_init(), 0);
    EXPECT_EQ(ovra::head_pose::prepared_model(), m);
}

TEST_F(HeadPose, FrontalFace)
{
    const std::uint16_t pts[10] = {75, 130, 525, 130, 300, 300, 150, 450, 450, 450};
    float out[3];
    ASSERT_EQ(hp_estimate_head_pose(pts, 640, out), 0);
    EXPECT_NEAR(out[0], 90.0f, 1e-3);
    EXPECT_NEAR(out[1], 0.0f, 1e-3);
    EXPECT_NEAR(out[2], 0.0f, 1e-3);
}

TEST_F(HeadPose, KnownRotations)
{
    struct tc {
        rotation r;
        float want[3];
    } cases[] = {
        {{20, 0, 0}, {90, 20, 0}}, {{-20, 0, 0}, {90, -20, 0}}, {{0, 20, 0}, {110, 0, 0}},
        {{0, -20, 0}, {70, 0, 0}}, {{0, 0, 10}, {90, 0, -10}},  {{0, 0, -10}, {90, 0, 10}},
    };
    for (const tc &c : cases) {
        const key_points k = project(c.r, 2.0);
        float out[3];
        ASSERT_EQ(hp_estimate_head_pose(k.v, 1920, out), 0);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(out[i], c.want[i], 0.3) << "rotation " << c.r.about_y << "/" << c.r.about_x
                                                << "/" << c.r.in_image << " angle " << i;
    }
}

TEST_F(HeadPose, ATurnBeyondTheGimbalLimitGivesExactlyNinety)
{
    for (double turn : {88.0, -88.0}) {
        const key_points k = project({turn, 0, 0}, 2.0);
        float out[3];
        ASSERT_EQ(hp_estimate_head_pose(k.v, 1920, out), 0);
        EXPECT_EQ(out[1], turn > 0 ? 90.0f : -90.0f);
        EXPECT_EQ(out[2], 0.0f);
        EXPECT_TRUE(std::isfinite(out[0]));
    }
}

// Refused calls leave the angles as they were: the landmark task starts from defined angles.
TEST_F(HeadPose, RefusesAndLeavesTheAnglesUntouched)
{
    const std::uint16_t frontal[10] = {75, 130, 525, 130, 300, 300, 150, 450, 450, 450};
    const std::uint16_t same[10] = {50, 60, 50, 60, 50, 60, 50, 60, 50, 60};
    const std::uint16_t level[10] = {40, 300, 560, 300, 300, 300, 150, 300, 450, 300};
    float out[3] = {1.5f, 2.5f, 3.5f};
    EXPECT_EQ(hp_estimate_head_pose(frontal, 0, out), -1);
    EXPECT_EQ(hp_estimate_head_pose(nullptr, 640, out), -1);
    EXPECT_EQ(hp_estimate_head_pose(frontal, 640, nullptr), -1);
    EXPECT_EQ(hp_estimate_head_pose(same, 640, out), -1) << "no direction at all";
    EXPECT_EQ(hp_estimate_head_pose(level, 640, out), -1) << "all on one row: no y direction";
    EXPECT_EQ(out[0], 1.5f);
    EXPECT_EQ(out[1], 2.5f);
    EXPECT_EQ(out[2], 3.5f);

    EXPECT_EQ(hp_free(), 0);
    EXPECT_EQ(hp_estimate_head_pose(frontal, 640, out), -1) << "model released";
    EXPECT_EQ(out[0], 1.5f);
    EXPECT_EQ(hp_free(), 0);
}

} // namespace
