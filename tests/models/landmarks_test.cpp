// The three networks of the face landmark task, all facemesh: the landmark network's points
// mapped onto the 98-point layout the task reads become the five key points of the face; the
// face class network's front score is facemesh's face-presence score; the face angle
// network fits facemesh's mesh to the canonical frontal mesh, refining the roll on the crop
// turned back. The three share one facemesh pass on the crop, plus the angle network's
// passes on the turned crop.
#include "real_models.h"

#include <cmath>
#include <cstring>
#include <random>

namespace {

using real_models::engine;

const std::vector<uint32_t> networks{OVRA_NET_MOT, OVRA_NET_FCLS, OVRA_NET_FACE_LANDMARK,
                                     OVRA_NET_FANGLE};
constexpr char fcls_model[] = "fcls.tflite_sgsimg.img";
constexpr char fangle_model[] = "fangle.tflite_sgsimg.img";

// The one face network 0 finds in the picture.
ovra_bbox face_box(const support::rgba_image &picture)
{
    const auto faces = real_models::detect(OVRA_NET_MOT, picture);
    EXPECT_EQ(faces.size(), 1u);
    if (faces.empty())
        return {};
    return {faces[0].xmin, faces[0].ymin, faces[0].xmax, faces[0].ymax};
}

// The landmark task's record of the picture's one face, and what networks 7 and 9 gave.
struct landmarked {
    ovra_bbox box{};
    ovra_flm flm{};
    std::vector<float> fcls;   // front, back
    std::vector<float> angles; // yaw, pitch, roll
};

landmarked landmark_face(const support::rgba_image &picture)
{
    landmarked out;
    out.box = face_box(picture);
    real_models::network_outputs outputs;
    const auto flm = real_models::landmark(picture, {out.box});
    EXPECT_EQ(flm.size(), 1u);
    const auto fcls = outputs.of(fcls_model), angles = outputs.of(fangle_model);
    EXPECT_EQ(fcls.size(), 1u);
    EXPECT_EQ(angles.size(), 1u);
    if (flm.size() != 1 || fcls.size() != 1 || angles.size() != 1)
        return out;
    out.flm = flm[0];
    out.fcls = fcls[0];
    out.angles = angles[0];
    return out;
}

TEST(RealLandmarks, KeyPointsLieInTheFaceInTheirOrder)
{
    SKIP_WITHOUT_MODELS();
    engine e(networks);
    ASSERT_TRUE(e.ok());
    real_models::network_outputs outputs;
    const auto picture = real_models::photo(real_models::astronaut);
    const ovra_bbox box = face_box(picture);
    const auto flm = real_models::landmark(picture, {box});
    ASSERT_EQ(flm.size(), 1u);
    const ovra_flm &f = flm[0];
    EXPECT_TRUE(real_models::points_in_face_order(f, box, picture.width, picture.height));
    for (int k = 0; k < 5; ++k)
        std::printf("key point %d: (%u, %u)\n", k, f.points[k][0], f.points[k][1]);

    // The contour of the 98 points runs from the left of the picture over the chin (16) to
    // the right, on the crop the task took (the box widened by 2.5 % on every side).
    const auto mesh = outputs.of(real_models::landmark_model);
    ASSERT_EQ(mesh.size(), 1u);
    ASSERT_EQ(mesh[0].size(), 196u);
    ovra_bbox crop{};
    bbox_expand(&box, &crop, 0.025f, 0.025f);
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

// A picture of noise, the size of the astronaut.
support::rgba_image noise(const support::rgba_image &like)
{
    support::rgba_image out = like;
    std::mt19937 rng(7);
    for (auto &byte : out.pixels)
        byte = static_cast<uint8_t>(rng());
    return out;
}

TEST(RealLandmarks, TheFaceClassTellsFacesFromWhatIsNotAFace)
{
    SKIP_WITHOUT_MODELS();
    engine e(networks);
    ASSERT_TRUE(e.ok());
    const auto astronaut = real_models::photo(real_models::astronaut);
    const auto hopper = real_models::photo(real_models::hopper);
    const auto box = [](const support::rgba_image &p, float x0, float y0, float x1, float y1) {
        const auto w = static_cast<float>(p.width), h = static_cast<float>(p.height);
        return ovra_bbox{x0 / w, y0 / h, x1 / w, y1 / h};
    };
    // Boxes in pixels of the photos, and whether they hold a face. The face-presence score
    // is 1.000 on the faces, at most about 0.04 on the rest (the shuttle model); a face upside
    // down still counts as a face.
    const struct {
        const char *what;
        const support::rgba_image &picture;
        ovra_bbox box;
        bool face;
    } cases[] = {
        {"the astronaut's face", astronaut, face_box(astronaut), true},
        {"Grace Hopper's face", hopper, face_box(hopper), true},
        {"the astronaut upside down", real_models::rotated(astronaut, 180),
         box(astronaut, 512 - 277, 512 - 180, 512 - 172, 512 - 74), true},
        {"a flag", astronaut, box(astronaut, 0, 40, 95, 200), false},
        {"the helmet", astronaut, box(astronaut, 285, 345, 505, 510), false},
        {"a patch of the suit", astronaut, box(astronaut, 130, 340, 215, 425), false},
        {"the wall", astronaut, box(astronaut, 300, 20, 370, 90), false},
        {"the shuttle model", astronaut, box(astronaut, 360, 0, 470, 280), false},
        {"hair only", astronaut, box(astronaut, 160, 15, 300, 80), false},
        {"the sky", hopper, box(hopper, 380, 100, 500, 220), false},
        {"a uniform", hopper, box(hopper, 60, 430, 250, 590), false},
        {"noise", noise(astronaut), box(astronaut, 150, 150, 350, 350), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        real_models::network_outputs outputs;
        const auto flm = real_models::landmark(c.picture, {c.box});
        ASSERT_EQ(flm.size(), 1u);
        const auto fcls = outputs.of(fcls_model);
        ASSERT_EQ(fcls.size(), 1u);
        std::printf("%-28s front %.5f back %.5f\n", c.what, flm[0].front_score, flm[0].back_score);
        // The record holds network 7's outputs: front score, and back = 1 - front.
        EXPECT_EQ(flm[0].front_score, fcls[0][0]);
        EXPECT_EQ(flm[0].back_score, fcls[0][1]);
        EXPECT_FLOAT_EQ(flm[0].back_score, 1.0f - flm[0].front_score);
        if (c.face)
            EXPECT_GT(flm[0].front_score, 0.99f);
        else
            EXPECT_LT(flm[0].front_score, 0.05f); // the back-of-head gate drops it
    }
}

TEST(RealLandmarks, TheAngleNetworkGivesTheHeadsAngles)
{
    SKIP_WITHOUT_MODELS();
    engine e(networks);
    ASSERT_TRUE(e.ok());
    const auto astronaut = real_models::photo(real_models::astronaut);
    const auto hopper = real_models::photo(real_models::hopper);
    const auto cameraman = real_models::photo(real_models::cameraman);

    // Both look into the camera: a few degrees at most (measured: the astronaut -0.7, 3.1,
    // -2.6; Grace Hopper -2.1, -4.6, 1.8; a box a few pixels off moves them by a degree or two).
    const auto a = landmark_face(astronaut), h = landmark_face(hopper);
    ASSERT_EQ(a.angles.size(), 3u);
    ASSERT_EQ(h.angles.size(), 3u);
    std::printf("astronaut: yaw %.2f pitch %.2f roll %.2f\n", a.angles[0], a.angles[1],
                a.angles[2]);
    std::printf("Grace Hopper: yaw %.2f pitch %.2f roll %.2f\n", h.angles[0], h.angles[1],
                h.angles[2]);
    EXPECT_NEAR(a.angles[0], -0.7, 2.0);
    EXPECT_NEAR(a.angles[1], 3.1, 2.0);
    EXPECT_NEAR(a.angles[2], -2.6, 2.0);
    EXPECT_NEAR(h.angles[0], -2.1, 2.0);
    EXPECT_NEAR(h.angles[1], -4.6, 2.0);
    EXPECT_NEAR(h.angles[2], 1.8, 2.0);

    // The cameraman looks aside, his nose to the right of the picture: the network's yaw has
    // the sign of the geometric head pose's (which is larger, so the record holds it).
    const auto c = landmark_face(cameraman);
    ASSERT_EQ(c.angles.size(), 3u);
    std::printf("cameraman: yaw %.2f pitch %.2f roll %.2f; record yaw %.2f pitch %.2f\n",
                c.angles[0], c.angles[1], c.angles[2], c.flm.yaw, c.flm.pitch);
    EXPECT_GT(c.angles[0], 20.0f);
    EXPECT_GT(c.flm.yaw, c.angles[0]);

    // The record: roll is the network's alone; yaw and pitch the larger in magnitude of the
    // network's and the geometric head pose's.
    for (const auto *f : {&a, &h, &c}) {
        EXPECT_EQ(f->flm.roll, f->angles[2]);
        EXPECT_GE(std::fabs(f->flm.yaw), std::fabs(f->angles[0]));
        EXPECT_GE(std::fabs(f->flm.pitch), std::fabs(f->angles[1]));
    }

    // Mirrored, a face turns and tilts the other way (facemesh is not quite symmetric in
    // what it sees: Grace Hopper's yaw reads -2.1 either way round).
    const struct {
        const landmarked &straight;
        const support::rgba_image &photo;
        double yaw, roll; // tolerances
    } mirrors[] = {{a, astronaut, 5.0, 1.5}, {h, hopper, 5.0, 1.5}, {c, cameraman, 15.0, 5.0}};
    for (const auto &m : mirrors) {
        const auto mirror = landmark_face(real_models::mirrored(m.photo));
        ASSERT_EQ(mirror.angles.size(), 3u);
        std::printf("mirrored: yaw %.2f roll %.2f against %.2f %.2f\n", mirror.angles[0],
                    mirror.angles[2], m.straight.angles[0], m.straight.angles[2]);
        EXPECT_NEAR(mirror.angles[0], -m.straight.angles[0], m.yaw);
        EXPECT_NEAR(mirror.angles[2], -m.straight.angles[2], m.roll);
    }
}

TEST(RealLandmarks, AFaceTurnedInThePictureGivesItsRoll)
{
    SKIP_WITHOUT_MODELS();
    engine e(networks);
    ASSERT_TRUE(e.ok());
    for (const char *path : {real_models::astronaut, real_models::hopper}) {
        const auto photo = real_models::photo(path);
        const float upright = landmark_face(photo).angles.at(2);
        for (double turn : {-20.0, -10.0, 10.0, 20.0}) {
            SCOPED_TRACE(testing::Message() << path << " turned by " << turn);
            // Counter-clockwise on screen for a positive turn.
            const auto f = landmark_face(real_models::rotated(photo, turn));
            ASSERT_EQ(f.angles.size(), 3u);
            std::printf("%s turned %+.0f: roll %.2f (upright %.2f), yaw %.2f pitch %.2f\n", path,
                        turn, f.angles[2], upright, f.angles[0], f.angles[1]);
            EXPECT_NEAR(f.angles[2] - upright, turn, 2.5);
        }
    }
}

TEST(RealLandmarks, AFaceCostsOneFacemeshPassAndTheTurnedPasses)
{
    SKIP_WITHOUT_MODELS();
    engine e(networks);
    ASSERT_TRUE(e.ok());
    const auto astronaut = real_models::photo(real_models::astronaut);
    const auto hopper = real_models::photo(real_models::hopper);
    const ovra_bbox a = face_box(astronaut);
    const ovra_bbox h = face_box(hopper);

    // Each face alone, then both in one task on one picture (Grace Hopper's face box on the
    // astronaut photo is another face-sized crop): networks 7, 8 and 9 read the same crop,
    // so one pass serves them, and the angle network adds its two turned passes.
    struct seen {
        std::vector<ovra_flm> flm;
        std::vector<std::vector<float>> fcls, mesh, angles;
        uint32_t runs;
    };
    const auto run = [](const support::rgba_image &picture, std::vector<ovra_bbox> boxes) {
        ovra_host_npu_reset();
        real_models::network_outputs outputs;
        seen s;
        s.flm = real_models::landmark(picture, std::move(boxes));
        s.fcls = outputs.of(fcls_model);
        s.mesh = outputs.of(real_models::landmark_model);
        s.angles = outputs.of(fangle_model);
        s.runs = ovra_host_npu_network_runs("facemesh.onnx");
        return s;
    };
    const seen first = run(astronaut, {a}), second = run(astronaut, {h}),
               both = run(astronaut, {a, h});
    EXPECT_EQ(first.runs, 3u);
    EXPECT_EQ(second.runs, 3u);
    EXPECT_EQ(both.runs, 6u);
    EXPECT_EQ(ovra_host_npu_network_runs("faceres.onnx"), 0u);
    ASSERT_EQ(both.flm.size(), 2u);
    ASSERT_EQ(both.fcls.size(), 2u);
    ASSERT_EQ(both.mesh.size(), 2u);
    ASSERT_EQ(both.angles.size(), 2u);
    // What each face got in the task of both is what it got alone: no face took another's.
    EXPECT_EQ(both.fcls[0], first.fcls.at(0));
    EXPECT_EQ(both.fcls[1], second.fcls.at(0));
    EXPECT_EQ(both.mesh[0], first.mesh.at(0));
    EXPECT_EQ(both.mesh[1], second.mesh.at(0));
    EXPECT_EQ(both.angles[0], first.angles.at(0));
    EXPECT_EQ(both.angles[1], second.angles.at(0));
    EXPECT_NE(both.mesh[0], both.mesh[1]);
}

// One forward pass of network id on the picture (of the network's input size) written into
// the shared input and flushed; the engine is idle between tasks, so the test thread may
// use the network layer as the worker does.
std::vector<float> forward(uint32_t id, const support::rgba_image &picture, uint32_t floats)
{
    ovra_input_desc d{};
    ovra_buffer in{};
    std::vector<float> out(floats);
    ovra_buffer result{out.data(), 0, floats * 4};
    if (network_get_input_desc(id, &d) != 0 || d.width != picture.width ||
        d.height != picture.height || network_get_input(id, &in) != 0) {
        ADD_FAILURE() << "no input for network " << id;
        return {};
    }
    for (uint32_t y = 0; y < d.height; ++y)
        std::memcpy(static_cast<uint8_t *>(in.virt) + size_t{y} * d.stride,
                    picture.pixels.data() + size_t{y} * picture.stride(), picture.stride());
    ovra_flush_cache(in.virt, in.size);
    EXPECT_EQ(network_forward(id, &in, &result), 0);
    return out;
}

TEST(RealLandmarks, ASharedPassServesOnlyTheSamePicture)
{
    SKIP_WITHOUT_MODELS();
    engine e(networks);
    ASSERT_TRUE(e.ok());
    const auto astronaut = real_models::photo(real_models::astronaut);
    const auto face = real_models::scaled(astronaut, 192, 192);
    const auto wall = real_models::scaled(real_models::rotated(astronaut, 180), 192, 192);
    ovra_host_npu_reset();
    const auto mesh_alone = forward(OVRA_NET_FACE_LANDMARK, wall, 196);
    const auto class_alone = forward(OVRA_NET_FCLS, face, 2);
    ASSERT_EQ(ovra_host_npu_network_runs("facemesh.onnx"), 2u);
    // Network 7 on one picture, then network 8 on another: the second is run, not served
    // from the first; then network 7 on that same picture is served from it.
    EXPECT_EQ(forward(OVRA_NET_FCLS, face, 2), class_alone);
    EXPECT_EQ(forward(OVRA_NET_FACE_LANDMARK, wall, 196), mesh_alone);
    EXPECT_EQ(ovra_host_npu_network_runs("facemesh.onnx"), 4u);
    const auto served = forward(OVRA_NET_FCLS, wall, 2);
    EXPECT_EQ(ovra_host_npu_network_runs("facemesh.onnx"), 4u);
    EXPECT_NE(served, class_alone);
    // One pixel changed is another picture.
    auto changed = wall;
    changed.pixels[4 * (96 * 192 + 96)] ^= 1;
    forward(OVRA_NET_FCLS, changed, 2);
    EXPECT_EQ(ovra_host_npu_network_runs("facemesh.onnx"), 5u);
}

} // namespace
