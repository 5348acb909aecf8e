// Head angles from a mesh on the host NPU: the rigid fit recovers known rotations with the
// signs of the engine's geometric head pose, and the angles stage's further passes turn the
// picture back by the roll found so far and compose what they find.
#include "ovra/platform/host/adapter.h"
#include "ovra/platform/host/mesh_pose.h"
#include "ovra/platform/host/output_stage.h"

#include <ovra.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using ovra::host::angles_of;
using ovra::host::compose;
using ovra::host::fit_rotation;
using ovra::host::in_plane;
using ovra::host::rotation;

constexpr double radians = 3.14159265358979323846 / 180;

rotation about_x(double degrees)
{
    const double c = std::cos(degrees * radians), s = std::sin(degrees * radians);
    return {{{1, 0, 0}, {0, c, -s}, {0, s, c}}};
}

rotation about_y(double degrees)
{
    const double c = std::cos(degrees * radians), s = std::sin(degrees * radians);
    return {{{c, 0, s}, {0, 1, 0}, {-s, 0, c}}};
}

rotation head(double yaw, double pitch, double roll)
{
    return compose(about_x(pitch), compose(about_y(yaw), in_plane(roll)));
}

// The geometric head pose's face model (eyes, mouth corners) with its nose tip at the origin,
// and a few points more so that the mesh is not flat: engine frame, X right, Y up, Z towards
// the viewer.
const std::vector<std::array<double, 3>> face = {
    {-225, 170, -135}, {225, 170, -135}, {0, 0, 0},       {-150, -150, -125},
    {150, -150, -125}, {0, 320, -60},    {0, -300, -110}, {-300, 40, -260}};

// The face turned by r, scaled, shifted and written as a network gives a mesh (x right, y
// down, z away from the viewer), stride floats a point.
std::vector<float> mesh_of(const rotation &r, uint32_t stride = 3, double scale = 0.3)
{
    std::vector<float> out;
    for (const auto &p : face) {
        double q[3] = {};
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < 3; ++k)
                q[i] += r[i][k] * p[k];
        out.push_back(static_cast<float>(96 + scale * q[0]));
        out.push_back(static_cast<float>(90 - scale * q[1]));
        out.push_back(static_cast<float>(-scale * q[2]));
        out.resize(out.size() + stride - 3, 0.5f);
    }
    return out;
}

const std::vector<float> canonical = mesh_of(head(0, 0, 0), 3, 1.0);

TEST(HostMeshPose, TheFitRecoversTheHeadsTurn)
{
    const struct {
        double yaw, pitch, roll;
    } cases[] = {{0, 0, 0}, {20, 0, 0}, {-35, 12, 0}, {5, -25, 17}, {-10, 30, -40}, {60, -5, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.yaw << " " << c.pitch << " " << c.roll);
        for (uint32_t stride : {3u, 5u}) {
            const auto mesh = mesh_of(head(c.yaw, c.pitch, c.roll), stride);
            rotation r;
            ASSERT_TRUE(fit_rotation(canonical, mesh, stride, r));
            const auto a = angles_of(r);
            EXPECT_NEAR(a.yaw, c.yaw, 1e-3);
            EXPECT_NEAR(a.pitch, c.pitch, 1e-3);
            EXPECT_NEAR(a.roll, c.roll, 1e-3);
        }
    }
}

TEST(HostMeshPose, SignsAreThoseOfTheGeometricHeadPose)
{
    ASSERT_EQ(hp_init(), 0);
    // One axis at a time, where both decompositions agree: the nose to the right of the
    // picture, down, and the face turned counter-clockwise on screen.
    const struct {
        double yaw, pitch, roll;
    } cases[] = {{20, 0, 0}, {-20, 0, 0}, {0, 20, 0}, {0, -15, 0}, {0, 0, 10}, {0, 0, -10}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.yaw << " " << c.pitch << " " << c.roll);
        const auto mesh = mesh_of(head(c.yaw, c.pitch, c.roll));
        // Key points in the order left eye, right eye, nose tip, mouth corners, as pixels.
        uint16_t points[10];
        for (int k = 0; k < 5; ++k) {
            points[2 * k] = static_cast<uint16_t>(std::lround(1000 + 10 * (mesh[3 * k] - 96)));
            points[2 * k + 1] =
                static_cast<uint16_t>(std::lround(1000 + 10 * (mesh[3 * k + 1] - 90)));
        }
        float hp[3];
        ASSERT_EQ(hp_estimate_head_pose(points, 2000, hp), 0);
        rotation r;
        ASSERT_TRUE(fit_rotation(canonical, mesh, 3, r));
        const auto a = angles_of(r);
        EXPECT_NEAR(a.yaw, hp[1], 0.5);
        EXPECT_NEAR(a.pitch, hp[0] - 90, 0.5);
        EXPECT_NEAR(a.roll, hp[2], 0.5);
    }
    EXPECT_EQ(hp_free(), 0);
}

TEST(HostMeshPose, NoRotationFromAMeshWithoutExtent)
{
    rotation r;
    const std::vector<float> one_place(canonical.size(), 4.0f);
    EXPECT_FALSE(fit_rotation(canonical, one_place, 3, r));
    auto broken = mesh_of(head(0, 0, 0));
    broken[4] = std::nanf("");
    EXPECT_FALSE(fit_rotation(canonical, broken, 3, r));
    EXPECT_FALSE(fit_rotation(canonical, std::vector<float>(5), 3, r)); // too short
}

ovra::host::adapter angles_adapter(uint32_t passes)
{
    ovra::host::adapter a;
    a.input.width = a.input.height = 192;
    a.outputs = {{"mesh", {1, 24}, 24}, {"faceflag", {1, 1}, 1}};
    a.stage = ovra::host::output_stage::angles;
    a.angles.from = 0;
    a.angles.points = 8;
    a.angles.values_per_point = 3;
    a.angles.canonical = canonical;
    a.angles.passes = passes;
    return a;
}

ovra::host::host_model angles_model()
{
    ovra::host::host_model m;
    m.input.dims = 4;
    m.input.shape[0] = 1;
    m.input.shape[1] = m.input.shape[2] = 192;
    m.input.shape[3] = 3;
    return m;
}

// The face's rotation r in the engine's picture, and how the network reads a picture: a
// further pass turns the picture by d (counter-clockwise on screen), so the face there is
// in_plane(d) * r; a network that sees faces upright takes back half the roll it sees.
struct fake_network {
    rotation r;
    bool halves_roll;
    std::vector<double> turns; // what the stage asked for

    std::vector<std::vector<float>> outputs(const rotation &seen) const
    {
        const rotation read =
            halves_roll ? compose(in_plane(-angles_of(seen).roll / 2), seen) : seen;
        return {mesh_of(read), {1.0f}};
    }

    ovra::host::turned_run turned()
    {
        return [this](double degrees, auto &outputs, std::string &) {
            turns.push_back(degrees);
            outputs = this->outputs(compose(in_plane(degrees), r));
            return true;
        };
    }
};

TEST(HostMeshPose, FurtherPassesTurnThePictureBackByTheRollSoFar)
{
    const auto model = angles_model();
    for (uint32_t passes : {1u, 2u, 3u}) {
        SCOPED_TRACE(passes);
        const auto a = angles_adapter(passes);
        const ovra::host::output_stage_runner stage(a, model);
        std::vector<std::vector<float>> values{std::vector<float>(3)};
        std::string why;

        // A network that reads the turn as it is: every pass finds the face's own angles,
        // turned back by the roll each time.
        fake_network faithful{head(-14, 9, 24), false, {}};
        ASSERT_TRUE(stage.run(faithful.outputs(faithful.r), values, faithful.turned(), why)) << why;
        ASSERT_EQ(faithful.turns.size(), passes - 1);
        for (double t : faithful.turns)
            EXPECT_NEAR(t, -24, 1e-3);
        EXPECT_NEAR(values[0][0], -14, 1e-3);
        EXPECT_NEAR(values[0][1], 9, 1e-3);
        EXPECT_NEAR(values[0][2], 24, 1e-3);

        // One that reads half of it: 12, then 12 + 6, then 18 + 3.
        fake_network pulled{in_plane(24), true, {}};
        ASSERT_TRUE(stage.run(pulled.outputs(pulled.r), values, pulled.turned(), why)) << why;
        const double want[] = {12, 18, 21};
        ASSERT_EQ(pulled.turns.size(), passes - 1);
        for (uint32_t k = 1; k < passes; ++k)
            EXPECT_NEAR(pulled.turns[k - 1], -want[k - 1], 1e-3);
        EXPECT_NEAR(values[0][2], want[passes - 1], 1e-3);
    }
}

TEST(HostMeshPose, TheStageFailsWhenAPassFailsOrGivesNoMesh)
{
    const auto model = angles_model();
    const auto a = angles_adapter(3);
    const ovra::host::output_stage_runner stage(a, model);
    std::vector<std::vector<float>> values{std::vector<float>(3, 9.0f)};
    const std::vector<std::vector<float>> upright{mesh_of(head(0, 0, 0)), {1.0f}};
    std::string why;
    const ovra::host::turned_run failing = [](double, auto &, std::string &reason) {
        reason = "the network failed";
        return false;
    };
    EXPECT_FALSE(stage.run(upright, values, failing, why));
    EXPECT_EQ(why, "the network failed");
    const ovra::host::turned_run flat = [](double, auto &outputs, std::string &) {
        outputs = {std::vector<float>(24, 1.0f), {1.0f}};
        return true;
    };
    EXPECT_FALSE(stage.run(upright, values, flat, why));
    EXPECT_NE(why.find("no extent"), std::string::npos) << why;
    EXPECT_FALSE(stage.run({std::vector<float>(24, 1.0f), {1.0f}}, values, flat, why));
}

} // namespace
