// The face recognition task through ovra_proc_task on the build's NPU: the size, angle,
// back-of-head and pose gates with the pose scores, the recognition input against a
// reference of the bilinear warp, the quality scores and the feature's normalisation, the
// three kinds (the 16:9 canvas of kind 0, the model's own geometry in kind 2), compaction,
// the face pictures, the anti-spoofing check with both kinds of model, the task's failures
// and the check.
#include "ovra/tasks/face_align.h"

#include "vision_support.h"

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using engine_test::detector_outputs;
using engine_test::host_model;
using vision_test::decode_pixel;
using vision_test::det;
using vision_test::detections;
using vision_test::invoke_script;
using vision_test::is_white;
using vision_test::landmarks;
using vision_test::seen_input;
using vision_test::test_frame;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr uint32_t feature_floats = 512;
constexpr uint32_t feature_bytes = 2048;
constexpr uint8_t untouched = 0x5c; // what the feature slots and pictures hold before a task

// The head pose model's points (left eye, right eye, nose tip, left and right mouth corner)
// in model units, Y up and Z toward the viewer.
constexpr double head_model[5][3] = {
    {-225, 170, -135}, {225, 170, -135}, {0, 0, 0}, {-150, -150, -125}, {150, -150, -125}};

// The key points of the head model at scale s with its nose tip at (cx, cy), turned by turn
// degrees about its vertical axis and then nodded by nod degrees, as a landmark record of a
// face seen from the front.
ovra_flm head(double cx, double cy, double s, double nod = 0, double turn = 0)
{
    const double pi = 3.14159265358979323846, n = nod * pi / 180, t = turn * pi / 180;
    ovra_flm r{};
    for (int k = 0; k < 5; ++k) {
        const double x = head_model[k][0], y = head_model[k][1], z = head_model[k][2];
        const double xt = x * std::cos(t) + z * std::sin(t),
                     zt = -x * std::sin(t) + z * std::cos(t);
        const double up = y * std::cos(n) - zt * std::sin(n);
        r.points[k][0] = static_cast<uint16_t>(std::lround(cx + s * xt));
        r.points[k][1] = static_cast<uint16_t>(std::lround(cy - s * up));
    }
    r.front_score = 0.9f;
    r.back_score = 0.1f;
    return r;
}

// The box a detector would give around such a head in a width x height frame.
ovra_bbox box_around(double cx, double cy, double s, uint32_t width, uint32_t height)
{
    const double w = width, h = height;
    return {static_cast<float>((cx - 250 * s) / w), static_cast<float>((cy - 250 * s) / h),
            static_cast<float>((cx + 250 * s) / w), static_cast<float>((cy + 280 * s) / h)};
}

// The recognition network: feature k is 1 + the R byte of an input pixel that k picks, so
// that the feature names what the network saw.
vision_test::model_outputs features_of_input()
{
    return [](const ovra_img &in, test_npu::output *out, uint32_t n) {
        if (n < 1 || out[0].count != feature_floats)
            return 1;
        for (uint32_t k = 0; k < feature_floats; ++k) {
            const uint32_t x = (k * 7) % in.width, y = (k * 13) % in.height;
            out[0].values[k] = 1.0f + in.data[std::size_t{y} * in.stride + std::size_t{x} * 4];
        }
        return 0;
    };
}

vision_test::model_outputs fixed(std::vector<float> values)
{
    return vision_test::floats({std::move(values)});
}

vision_test::model_outputs failing()
{
    return [](const ovra_img &, test_npu::output *, uint32_t) { return 1; };
}

std::string generic(uint32_t width, uint32_t height, uint32_t outputs, uint32_t batch = 1)
{
    std::string m =
        host_model(height, width, R"([{"shape": [1, )" + std::to_string(outputs) + "]}]");
    if (batch != 1) {
        const std::string from = R"("input": [1, )";
        m.replace(m.find(from), from.size(), R"("input": [)" + std::to_string(batch) + ", ");
    }
    return m;
}

// ------------------------------------------------------- the reference of the warp

// One pixel of the recognition input as the bilinear warp defines it: white, or R, G and B
// (A is not written).
struct expected_pixel {
    bool white;
    uint8_t rgb[3];
};

// The 11-bit bilinear warp from its definition, pixel by pixel.
std::vector<expected_pixel> bilinear_reference(const ovra_img &frame, const ovra::align::affine &g,
                                               uint32_t w, uint32_t h)
{
    std::vector<expected_pixel> out(std::size_t{w} * h);
    for (uint32_t j = 0; j < h; ++j)
        for (uint32_t k = 0; k < w; ++k) {
            expected_pixel &e = out[std::size_t{j} * w + k];
            const double u = k + 0.5, v = j + 0.5;
            const auto fx = static_cast<float>(g.m[0][0] * u + g.m[0][1] * v + g.m[0][2] - 0.5);
            const auto fy = static_cast<float>(g.m[1][0] * u + g.m[1][1] * v + g.m[1][2] - 0.5);
            const float xf = std::floor(fx), yf = std::floor(fy);
            e.white = !(xf >= 0 && yf >= 0 && xf < static_cast<float>(frame.width) - 1 &&
                        yf < static_cast<float>(frame.height) - 1);
            if (e.white)
                continue;
            const auto x0 = static_cast<std::size_t>(xf), y0 = static_cast<std::size_t>(yf);
            const auto wx = static_cast<int32_t>(std::roundf((fx - xf) * 2048));
            const auto wy = static_cast<int32_t>(std::roundf((fy - yf) * 2048));
            auto at = [&](std::size_t x, std::size_t y, int c) {
                return int32_t{frame.data[y * frame.stride + x * 4 + static_cast<std::size_t>(c)]};
            };
            for (int c = 0; c < 3; ++c) {
                const int32_t top = (2048 - wx) * at(x0, y0, c) + wx * at(x0 + 1, y0, c);
                const int32_t bottom = (2048 - wx) * at(x0, y0 + 1, c) + wx * at(x0 + 1, y0 + 1, c);
                e.rgb[c] = static_cast<uint8_t>(
                    std::min<int32_t>((top * (2048 - wy) + bottom * wy) >> 22, 255));
            }
        }
    return out;
}

::testing::AssertionResult matches(const seen_input &seen, const std::vector<expected_pixel> &ref)
{
    if (seen.pixels.size() != ref.size() * 4)
        return ::testing::AssertionFailure() << "the input has " << seen.pixels.size() << " bytes";
    for (std::size_t i = 0; i < ref.size(); ++i) {
        const uint8_t *px = seen.pixels.data() + i * 4;
        const bool ok = ref[i].white ? is_white(px) : std::memcmp(px, ref[i].rgb, 3) == 0;
        if (!ok)
            return ::testing::AssertionFailure()
                   << "pixel (" << i % seen.width << ", " << i / seen.width << ") is " << int{px[0]}
                   << " " << int{px[1]} << " " << int{px[2]} << " " << int{px[3]} << ", not "
                   << (ref[i].white ? "white" : "the blend");
    }
    return ::testing::AssertionSuccess();
}

// --------------------------------------------------------------------- the fixture

struct face_in {
    ovra_bbox box;
    ovra_flm landmarks;
};

class FrTask : public vision_test::vision_engine {
protected:
    void SetUp() override
    {
        install_recognition(112, 112);
        script.on(OVRA_NET_FACE_RECOGNITION, features_of_input());
    }

    void install_recognition(uint32_t width, uint32_t height, bool described = true)
    {
        dir.install(OVRA_NET_FACE_RECOGNITION, generic(width, height, feature_floats));
        if (described)
            dir.describe(OVRA_NET_FACE_RECOGNITION,
                         R"({"input_width": )" + std::to_string(width) + R"(, "input_height": )" +
                             std::to_string(height) + R"(, "version": 7})");
        else {
            dir.remove(engine_test::model_name(OVRA_NET_FACE_RECOGNITION) + ".dsc");
            dir.remove(engine_test::model_name(OVRA_NET_FACE_RECOGNITION) + ".dsc_check");
        }
    }
    // The detector (4) and the landmark task's networks for kind 0.
    void install_chain()
    {
        dir.install(OVRA_NET_OBJ_DETECTION, host_model(240, 426, detector_outputs(10)));
        dir.install(OVRA_NET_FCLS, generic(64, 64, 2));
        dir.install(OVRA_NET_FACE_LANDMARK, generic(112, 112, 196));
        dir.install(OVRA_NET_FANGLE, generic(64, 64, 3));
        script.on(OVRA_NET_FCLS, fixed({0.9f, 0.1f}));
        script.on(OVRA_NET_FANGLE, fixed({0, 0, 0}));
    }

    // A record of this kind over the frame, with faces given (kind 1) or room for capacity
    // faces, features and scores.
    ovra_fr_param record(const test_frame &f, uint32_t kind, const std::vector<face_in> &faces,
                         uint16_t capacity = 0)
    {
        const std::size_t n = std::max<std::size_t>(faces.size(), capacity);
        bbox.assign(n, ovra_bbox{});
        flm.assign(n, ovra_flm{});
        scores.assign(n, ovra_fr_score{});
        for (std::size_t k = 0; k < faces.size(); ++k) {
            bbox[k] = faces[k].box;
            flm[k] = faces[k].landmarks;
        }
        features =
            std::make_unique<support::exact_buffer>(std::max<std::size_t>(n, 1) * feature_bytes);
        std::memset(features->data(), untouched, features->size());
        ovra_fr_param p{};
        p.type = kind;
        p.det_thresh = 0.5f;
        p.bbox = bbox.data();
        p.flm = flm.data();
        p.scores = scores.data();
        p.face_num = static_cast<uint16_t>(n);
        p.model_version = 99;
        p.in_buf = f.frame();
        p.feature_buf = {features->data(), 0, static_cast<uint32_t>(features->size())};
        return p;
    }
    // Pictures of width x height, rows stride bytes apart, and the picture boxes and points.
    void with_pictures(ovra_fr_param &p, uint32_t width, uint32_t height, uint32_t stride)
    {
        // Never empty, so that a geometry of zero size still comes with an area.
        pictures = std::make_unique<support::exact_buffer>(
            std::max<std::size_t>(std::size_t{p.face_num} * stride * height, 1));
        std::memset(pictures->data(), untouched, pictures->size());
        p.face_buf.buf = {pictures->data(), 0, static_cast<uint32_t>(pictures->size())};
        p.face_buf.stride = stride;
        p.face_buf.width = width;
        p.face_buf.height = height;
        out_bbox.assign(p.face_num, ovra_bbox{-1, -1, -1, -1});
        out_flm.assign(p.face_num, ovra_flm{});
        p.out_bbox = out_bbox.data();
        p.out_flm = out_flm.data();
    }

    std::vector<float> feature(uint32_t slot) const
    {
        std::vector<float> v(feature_floats);
        std::memcpy(v.data(), features->data() + std::size_t{slot} * feature_bytes, feature_bytes);
        return v;
    }
    bool slot_untouched(uint32_t slot) const
    {
        const uint8_t *b = features->data() + std::size_t{slot} * feature_bytes;
        return std::all_of(b, b + feature_bytes, [](uint8_t v) { return v == untouched; });
    }
    std::vector<uint8_t> picture(uint32_t slot, const ovra_fr_param &p) const
    {
        const std::size_t bytes = std::size_t{p.face_buf.stride} * p.face_buf.height;
        const uint8_t *b = pictures->data() + slot * bytes;
        return {b, b + bytes};
    }

    std::vector<ovra_bbox> bbox, out_bbox;
    std::vector<ovra_flm> flm, out_flm;
    std::vector<ovra_fr_score> scores;
    std::unique_ptr<support::exact_buffer> features, pictures;
    invoke_script script;
};

// A frontal face with its nose tip at (300, 240) of a 640 x 480 frame, its eyes 90 apart.
face_in frontal()
{
    return {box_around(300, 240, 0.2, 640, 480), head(300, 240, 0.2)};
}

// ------------------------------------------------------------------------- the gates

TEST_F(FrTask, GatesDropFacesAndScoreTheKeptOnes)
{
    start(OVRA_TASK_FLAG_FR, {OVRA_NET_FACE_RECOGNITION});
    const test_frame f(1024, 1080);
    // A face of w x h pixels at (400, 500), its key points those of the head model.
    auto sized = [](float w, float h) {
        face_in in{{400.0f / 1024, 500.0f / 1080, (400.0f + w) / 1024, (500.0f + h) / 1080},
                   head(400 + w / 2, 500 + h / 2, w / 600)};
        return in;
    };
    auto angled = [](float yaw, float pitch, float roll) {
        face_in in{box_around(500, 500, 0.4, 1024, 1080), head(500, 500, 0.4)};
        in.landmarks.yaw = yaw;
        in.landmarks.pitch = pitch;
        in.landmarks.roll = roll;
        return in;
    };
    const char *angle_error = "[libovra]task_fr_get_flm_angle error";
    struct gate_case {
        const char *name;
        face_in face;
        bool check_angle;
        bool kept;
        const char *message;     // logged by the gate, or null for a silent drop or no drop
        std::array<int, 4> pose; // pitch, yaw, roll and angle scores of a kept face
    } cases[] = {
        {"23 pixels wide", sized(23, 100), true, false, nullptr, {}},
        {"24 pixels wide", sized(24, 100), true, true, nullptr, {100, 100, 100, 100}},
        {"1080 pixels high",
         {{0.3f, 0, 0.7f, 1}, head(512, 540, 0.5)},
         true,
         true,
         nullptr,
         {100, 100, 100, 100}},
        {"1081 pixels high",
         {{0.3f, -1.0f / 1080, 0.7f, 1}, head(512, 540, 0.5)},
         true,
         false,
         nullptr,
         {}},
        {"a width that is not a number", sized(nan, 100), false, false, nullptr, {}},
        {"yaw 20", angled(20, 0, 0), true, true, nullptr, {100, 77, 100, 88}},
        {"yaw 20.01",
         angled(20.01f, 0, 0),
         true,
         false,
         "[libovra]filted by angle 20.01 0.00 0.00.",
         {}},
        {"pitch -20.01",
         angled(5, -20.01f, 3.5f),
         true,
         false,
         "[libovra]filted by angle 5.00 -20.01 3.50.",
         {}},
        {"yaw that is not a number",
         angled(nan, 0, 0),
         true,
         false,
         "[libovra]filted by angle nan 0.00 0.00.",
         {}},
        {"yaw that is not a number, angles not checked",
         angled(nan, 0, 0),
         false,
         true,
         nullptr,
         {100, 0, 100, 50}},
        {"yaw 60, pitch 45, roll -90, angles not checked",
         angled(60, 45, -90),
         false,
         true,
         nullptr,
         {50, 33, 0, 41}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto p = record(f, OVRA_FR_NO_DET, {c.face});
        p.check_angle = c.check_angle;
        logs.take();
        ASSERT_EQ(ovra_proc_task(OVRA_TASK_FR, &p), 0);
        EXPECT_EQ(p.face_num, c.kept ? 1 : 0);
        EXPECT_EQ(p.face_mask, c.kept ? 1 : 0);
        EXPECT_EQ(p.model_version, 7);
        EXPECT_EQ(slot_untouched(0), !c.kept);
        const auto records = logs.take();
        if (c.kept) {
            EXPECT_EQ(scores[0].pitch_score, c.pose[0]);
            EXPECT_EQ(scores[0].yaw_score, c.pose[1]);
            EXPECT_EQ(scores[0].roll_score, c.pose[2]);
            EXPECT_EQ(scores[0].angle_score, c.pose[3]);
            EXPECT_EQ(scores[0].fas_flag, 0);
            EXPECT_NOT_LOGGED(records, logs, angle_error);
        } else if (c.message != nullptr) {
            EXPECT_LOGGED(records, logs, c.message, 0, "task_fr_get_flm_angle");
            EXPECT_LOGGED(records, logs, angle_error, 2, "task_fr_one_face");
        } else {
            // The size gate says nothing.
            if (logs.ready()) {
                for (const auto &r : records)
                    EXPECT_NE(r.func, "task_fr_one_face") << r.text;
            }
        }
    }

    // The back-of-head gate: equal scores pass, a higher back score drops the face.
    for (const float back : {0.5f, 0.51f}) {
        face_in in = angled(0, 0, 0);
        in.landmarks.front_score = 0.5f;
        in.landmarks.back_score = back;
        auto p = record(f, OVRA_FR_NO_DET, {in});
        p.check_angle = 1;
        ASSERT_EQ(ovra_proc_task(OVRA_TASK_FR, &p), 0);
        EXPECT_EQ(p.face_num, back == 0.5f ? 1 : 0) << back;
        const auto records = logs.take();
        if (back != 0.5f) {
            EXPECT_LOGGED(records, logs, "[libovra]filted by back face.", 0,
                          "task_fr_get_flm_angle");
            EXPECT_LOGGED(records, logs, angle_error, 2, "task_fr_one_face");
        }
    }
}

TEST_F(FrTask, PoseGateWindowsTheHeadPoseOfTheKeyPoints)
{
    start(OVRA_TASK_FLAG_FR, {OVRA_NET_FACE_RECOGNITION});
    const test_frame f(1280, 1000);
    // The head model nodded or turned, 1.5 degrees inside or outside the windows of 60 to 110
    // (nod + 90) and -30 to 30 (turn), at a scale where pixel rounding moves the estimate by
    // a tenth of a degree.
    struct pose_case {
        double nod, turn;
        bool check_angle, kept;
    } cases[] = {
        {18.5, 0, true, true},   {21.5, 0, true, false},  {-28.5, 0, true, true},
        {-31.5, 0, true, false}, {0, 28.5, true, true},   {0, 31.5, true, false},
        {0, -28.5, true, true},  {0, -31.5, true, false}, {21.5, 0, false, true},
        {0, -31.5, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "nod " << c.nod << " turn " << c.turn
                                          << (c.check_angle ? "" : ", angles not checked"));
        const face_in in{box_around(640, 500, 1.2, 1280, 1000), head(640, 500, 1.2, c.nod, c.turn)};
        auto p = record(f, OVRA_FR_NO_DET, {in});
        p.check_angle = c.check_angle;
        ASSERT_EQ(ovra_proc_task(OVRA_TASK_FR, &p), 0);
        EXPECT_EQ(p.face_num, c.kept ? 1 : 0);
        const auto records = logs.take();
        if (!c.kept) {
            EXPECT_LOGGED(records, logs, "[libovra]filted by angle calculated.", 0,
                          "task_fr_get_flm_angle");
        }
    }

    // Key points without a direction drop the face whether or not the angles are checked.
    for (const uint8_t check : {0, 1}) {
        face_in in = frontal();
        for (auto &pt : in.landmarks.points)
            pt[0] = 300, pt[1] = 240;
        const test_frame small(640, 480);
        auto p = record(small, OVRA_FR_NO_DET, {in});
        p.check_angle = check;
        ASSERT_EQ(ovra_proc_task(OVRA_TASK_FR, &p), 0);
        EXPECT_EQ(p.face_num, 0);
        const auto records = logs.take();
        EXPECT_LOGGED(records, logs, "[libovra]get head pose failed.", 0, "task_fr_get_pose");
        EXPECT_LOGGED(records, logs, "[libovra]filted by angle calculated.", 0,
                      "task_fr_get_flm_angle");
        EXPECT_LOGGED(records, logs, "[libovra]task_fr_get_flm_angle error", 2, "task_fr_one_face");
    }
}

// ------------------------------------------------------- the recognition input

TEST_F(FrTask, AlignsIntoTheRecognitionInputAsTheBilinearWarpDefines)
{
    struct align_case {
        const char *name;
        uint32_t width, height; // of the recognition input
        uint32_t frame_w, frame_h;
        face_in face;
    } cases[] = {
        {"level eyes at the template's distance",
         112,
         112,
         150,
         120,
         {{0.1f, 0.1f, 0.95f, 0.95f}, {}}},
        {"a turned face, larger than the input",
         112,
         112,
         640,
         480,
         {box_around(300, 240, 0.4, 640, 480), head(300, 240, 0.4, 8, 12)}},
        // Rows of 448 bytes for 110 pixels: the warp keeps to the input's stride.
        {"rows with padding",
         110,
         96,
         640,
         480,
         {box_around(320, 250, 0.3, 640, 480), head(320, 250, 0.3, -5, -10)}},
    };
    const uint16_t level[5][2] = {{100, 80}, {135, 80}, {117, 95}, {105, 105}, {130, 105}};
    std::memcpy(cases[0].face.landmarks.points, level, sizeof level);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ovra_ctx_deinit();
        install_recognition(c.width, c.height);
        start(OVRA_TASK_FLAG_FR, {OVRA_NET_FACE_RECOGNITION});
        script.clear();
        const test_frame f(c.frame_w, c.frame_h);
        auto p = record(f, OVRA_FR_NO_DET, {c.face});
        ASSERT_EQ(ovra_proc_task(OVRA_TASK_FR, &p), 0);
        ASSERT_EQ(p.face_num, 1);
        const auto seen = script.inputs(OVRA_NET_FACE_RECOGNITION);
        ASSERT_EQ(seen.size(), 1u);
        ovra::align::affine g;
        ASSERT_TRUE(ovra::align::inverse_transform(c.face.landmarks.points, c.width, c.height, g));
        EXPECT_TRUE(matches(seen[0], bilinear_reference(f.img(), g, c.width, c.height)));
        if (&c != &cases[0])
            continue;
        // The level face by hand: the eye centre (117.5, 80) moves onto the template's
        // (55.5, 51), so (k, j) samples the frame pixel (k + 62, j + 29) with no fraction.
        // Column 87 would sample the last column (149) and row 90 the last row (119), which
        // have no neighbour to blend with: white.
        for (uint32_t j = 0; j < 112; ++j)
            for (uint32_t k = 0; k < 112; ++k) {
                const uint8_t *px = seen[0].pixels.data() + (std::size_t{j} * 112 + k) * 4;
                if (k >= 87 || j >= 90) {
                    ASSERT_TRUE(is_white(px)) << k << " " << j;
                    continue;
                }
                uint8_t named[4];
                vision_test::encode_pixel(named, k + 62, j + 29);
                ASSERT_EQ(std::memcmp(px, named, 3), 0) << k << " " << j;
            }
    }
}

TEST_F(FrTask, RatesTheAlignedFaceAsPackedRows)
{
    // 112 pixels fill their 448-byte rows; 110 leave 8 bytes behind each row, which
    // ovra_iqa must not take for pixels.
    for (const uint32_t width : {112u, 110u}) {
        SCOPED_TRACE(width);
        ovra_ctx_deinit();
        install_recognition(width, 112);
        start(OVRA_TASK_FLAG_FR, {OVRA_NET_FACE_RECOGNITION});
        script.clear();
        const test_frame f(640, 480);
        face_in in = frontal();
        in.landmarks.yaw = 12;
        in.landmarks.pitch = -6;
        auto p = record(f, OVRA_FR_NO_DET, {in});
        ASSERT_EQ(ovra_proc_task(OVRA_TASK_FR, &p), 0);
        ASSERT_EQ(p.face_num, 1);
        const auto seen = script.inputs(OVRA_NET_FACE_RECOGNITION);
        ASSERT_EQ(seen.size(), 1u);
        uint16_t points[10];
        for (int k = 0; k < 10; ++k)
            points[k] =
                static_cast<uint16_t>(static_cast<float>(k % 2 ? 112 : width) * g_dst_flm_norm[k]);
        const float angles[3] = {12, -6, 0};
        ovra_fr_score want{};
        ASSERT_EQ(ovra_iqa(seen[0].pixels.data(), width, 112, points, angles, &want), 0);
        EXPECT_EQ(scores[0].sharpness_score, want.sharpness_score);
        EXPECT_EQ(scores[0].pose_score, want.pose_score);
        EXPECT_EQ(scores[0].brightness_score, want.brightness_score);
        EXPECT_EQ(scores[0].symmetry_score, want.symmetry_score);
        EXPECT_EQ(scores[0].aspect_score, want.aspect_score);
        EXPECT_EQ(scores[0].quality_score, want.quality_score);
    }
}

TEST_F(FrTask, StoresTheFeatureDividedByItsLength)
{
    start(OVRA_TASK_FLAG_FR, {OVRA_NET_FACE_RECOGNITION});
    const test_frame f(640, 480);
    // 3 and 4 give the length 5; a vector of 512 quarters the length sqrt(32).
    std::vector<float> three_four(feature_floats, 0.0f), quarters(feature_floats, 0.25f);
    three_four[0] = 3;
    three_four[511] = -4;
    for (const auto &[values, length] :
         {std::pair{three_four, 5.0f}, std::pair{quarters, std::sqrt(32.0f)}}) {
        script.on(OVRA_NET_FACE_RECOGNITION, fixed(values));
        for (const uint32_t kind : {OVRA_FR_NO_DET, OVRA_FR_ONLY}) {
            auto p = record(f, kind, {frontal()});
            ASSERT_EQ(ovra_proc_task(OVRA_TASK_FR, &p), 0);
            const auto v = feature(0);
            const auto scale = static_cast<float>(1 / (static_cast<double>(length) + 0.000001));
            for (uint32_t k = 0; k < feature_floats; ++k)
                ASSERT_EQ(v[k], values[k] * scale) << k;
            EXPECT_NEAR(ovra_cmp_face_feature(v.data(), v.data(), feature_bytes), 1.0f, 1e-5f);
        }
    }
}

// A feature whose length is zero or not finite cannot be normalised: the single-precision
// sum of squares of elements of 1e18 overflows, an infinite element gives a length that is
// not finite, a not-a-number element one that is not a number. Such a face is dropped (kind
// 1) or the task fails (kind 2), and the caller's feature slot is left alone.
TEST_F(FrTask, DropsAFeatureThatCannotBeNormalised)
{
    start(OVRA_TASK_FLAG_FR, {OVRA_NET_FACE_RECOGNITION});
    const test_frame f(640, 480);
    const float inf = std::numeric_limits<float>::infinity();
    auto with = [](float first, float rest) {
        std::vector<float> v(feature_floats, rest);
        v[0] = first;
        return v;
    };
    struct length_case {
        const char *name;
        std::vector<float> values;
        const char *message;
    } cases[] = {
        {"all zeros", with(0, 0), "[libovra]face feature of length 0.000000 cannot be normalised."},
        {"elements of 1e18", with(1e18f, 1e18f),
         "[libovra]face feature of length inf cannot be normalised."},
        {"an infinite element", with(inf, 0.5f),
         "[libovra]face feature of length inf cannot be normalised."},
        {"an element that is not a number", with(nan, 0.5f),
         "[libovra]face feature of length nan cannot be normalised."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        script.on(OVRA_NET_FACE_RECOGNITION, fixed(c.values));
        auto one = record(f, OVRA_FR_NO_DET, {frontal()});
        logs.take();
        EXPECT_EQ(ovra_proc_task(OVRA_TASK_FR, &one), 0);
        EXPECT_EQ(one.face_num, 0);
        EXPECT_EQ(one.face_mask, 0);
        EXPECT_TRUE(slot_untouched(0));
        auto records = logs.take();
        EXPECT_LOGGED(records, logs, c.message, 0, "task_fr_one_face");
        EXPECT_LOGGED(records, logs, "[libovra]get face feature failed.", 0, "task_fr_one_face");

        auto whole = record(f, OVRA_FR_ONLY, {});
        EXPECT_EQ(ovra_proc_task(OVRA_TASK_FR, &whole), -1);
        EXPECT_TRUE(slot_untouched(0));
        records = logs.take();
        EXPECT_LOGGED(records, logs, c.message, 0, "task_fr_only_proc");
    }
}

// A recognition or anti-spoofing network whose first output is smaller than what the task
// reads passes the forward pass; the values it does not give are no feature or verdict.
TEST_F(FrTask, DropsAFaceWhoseNetworkGivesTooFewValues)
{
    dir.install(OVRA_NET_FAS, generic(112, 112, 1));
    script.on(OVRA_NET_FAS, fixed({0.9f}));
    const test_frame f(640, 480);
    for (const bool short_feature : {false, true}) {
        SCOPED_TRACE(short_feature ? "511 feature floats" : "1 anti-spoofing float");
        if (short_feature) {
            dir.install(OVRA_NET_FACE_RECOGNITION, generic(112, 112, feature_floats - 1));
            script.on(OVRA_NET_FACE_RECOGNITION, nullptr);
        }
        restart(OVRA_TASK_FLAG_FR, {OVRA_NET_FACE_RECOGNITION, OVRA_NET_FAS});
        auto p = record(f, OVRA_FR_NO_DET, {frontal()});
        p.check_fas = short_feature ? 0 : 1;
        EXPECT_EQ(ovra_proc_task(OVRA_TASK_FR, &p), 0);
        EXPECT_EQ(p.face_num, 0);
        EXPECT_EQ(p.face_mask, 0);
        EXPECT_TRUE(slot_untouched(0));
        auto records = logs.take();
        if (short_feature) {
            EXPECT_LOGGED(records, logs, "[libovra]FR output too short: 511 of 512 floats.", 0,
                          "task_fr_one_face");
            auto whole = record(f, OVRA_FR_ONLY, {});
            EXPECT_EQ(ovra_proc_task(OVRA_TASK_FR, &whole), -1);
            EXPECT_TRUE(slot_untouched(0));
            records = logs.take();
            EXPECT_LOGGED(records, logs, "[libovra]FR output too short: 511 of 512 floats.", 0,
                          "task_fr_only_proc");
        } else {
            EXPECT_LOGGED(records, logs, "[libovra]FAS output too short: 1 of 2 floats.", 0,
                          "task_fr_filte_fas");
        }
    }
}

// ------------------------------------------------------------------------- kind 0

// The canvas kind 0 gives the detector: the frame in the top-left corner of grey.
std::vector<uint8_t> canvas_of(const ovra_img &frame, uint32_t width, uint32_t height)
{
    std::vector<uint8_t> px(std::size_t{width} * height * 4, 128);
    for (uint32_t y = 0; y < frame.height; ++y)
        std::memcpy(px.data() + std::size_t{y} * width * 4,
                    frame.data + std::size_t{y} * frame.stride, std::size_t{frame.width} * 4);
    return px;
}

// Key points of a frontal face in the landmark network's crop.
const vision_test::key_set crop_face = {
    {{0.32f, 0.42f}, {0.68f, 0.42f}, {0.5f, 0.6f}, {0.38f, 0.78f}, {0.62f, 0.78f}}};

TEST_F(FrTask, Kind0PadsTheFrameTo16By9ForTheDetectorAndConvertsTheBoxesBack)
{
    install_chain();
    start(OVRA_TASK_FLAG_FR, {4, 7, 8, 9, 11});
    struct canvas_case {
        const char *name;
        uint32_t width, height, stride;
        uint32_t canvas_w, canvas_h; // 0: no canvas
    } cases[] = {
        {"1280 x 960", 1280, 960, 0, 1706, 960},
        {"1920 x 1080, 16:9 already", 1920, 1080, 0, 0, 0},
        {"640 x 240 with rows of 4096 bytes", 640, 240, 4096, 640, 360},
    };
    // One face in the canvas, reaching into its grey part on the right, and one detection of
    // another class.
    const det face{0.55f, 0.2f, 0.8f, 0.62f, 0.9f, 0}, other{0.1f, 0.1f, 0.3f, 0.3f, 0.8f, 1};
    script.on(OVRA_NET_OBJ_DETECTION, detections({other, face}));
    script.on(OVRA_NET_FACE_LANDMARK, landmarks({crop_face}));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        script.clear();
        const test_frame f(c.width, c.height, c.stride);
        auto p = record(f, OVRA_FR_ALL, {}, 3);
        logs.take();
        ASSERT_EQ(ovra_proc_task(OVRA_TASK_FR, &p), 0);
        ASSERT_EQ(p.face_num, 1);
        EXPECT_EQ(p.face_mask, 1);
        EXPECT_EQ(p.model_version, 7);

        const auto seen = script.inputs(OVRA_NET_OBJ_DETECTION);
        ASSERT_EQ(seen.size(), 1u);
        const uint32_t cw = c.canvas_w ? c.canvas_w : c.width;
        const uint32_t ch = c.canvas_h ? c.canvas_h : c.height;
        auto canvas = canvas_of(f.img(), cw, ch);
        const ovra_img canvas_img{canvas.data(), cw * 4, cw, ch};
        EXPECT_TRUE(seen[0] == vision_test::resized(c.canvas_w ? canvas_img : f.img(), 426, 240));

        // The box back in the frame, clamped to it; the key points in frame pixels.
        const float sx = static_cast<float>(cw) / static_cast<float>(c.width);
        const float sy = static_cast<float>(ch) / static_cast<float>(c.height);
        EXPECT_FLOAT_EQ(bbox[0].xmin, std::min(face.xmin * sx, 1.0f));
        EXPECT_FLOAT_EQ(bbox[0].xmax, std::min(face.xmax * sx, 1.0f));
        EXPECT_FLOAT_EQ(bbox[0].ymin, std::min(face.ymin * sy, 1.0f));
        EXPECT_FLOAT_EQ(bbox[0].ymax, std::min(face.ymax * sy, 1.0f));
        ovra_bbox e, canvas_box{face.xmin, face.ymin, face.xmax, face.ymax};
        bbox_expand(&canvas_box, &e, 0.025f, 0.025f);
        EXPECT_EQ(flm[0].points[2][0], static_cast<uint16_t>((e.xmin + (e.xmax - e.xmin) * 0.5f) *
                                                             static_cast<float>(cw)));
        EXPECT_EQ(flm[0].points[2][1], static_cast<uint16_t>((e.ymin + (e.ymax - e.ymin) * 0.6f) *
                                                             static_cast<float>(ch)));
        EXPECT_FALSE(slot_untouched(0));
    }
}

TEST_F(FrTask, Kind0TakesTheFirstFiveFacesAndLandmarksAtMostFaceNum)
{
    install_chain();
    start(OVRA_TASK_FLAG_FR, {4, 7, 8, 9, 11});
    script.on(OVRA_NET_FACE_LANDMARK, landmarks({crop_face}));
    // Seven faces (model class 0) with one detection of another class among them.
    std::vector<det> dets;
    for (int k = 0; k < 8; ++k)
        dets.push_back({0.05f + 0.11f * static_cast<float>(k), 0.3f,
                        0.15f + 0.11f * static_cast<float>(k), 0.6f, 0.9f, k == 1 ? 1.0f : 0.0f});
    script.on(OVRA_NET_OBJ_DETECTION, detections(dets));
    const test_frame f(1920, 1080);
    struct take_case {
        uint16_t wanted, landmarked;
        std::vector<int> detections; // of the kept faces
    } cases[] = {{2, 2, {0, 2}}, {9, 5, {0, 2, 3, 4, 5}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.wanted);
        script.clear();
        auto p = record(f, OVRA_FR_ALL, {}, c.wanted);
        ASSERT_EQ(ovra_proc_task(OVRA_TASK_FR, &p), 0);
        EXPECT_EQ(script.inputs(OVRA_NET_FACE_LANDMARK).size(), c.landmarked);
        ASSERT_EQ(p.face_num, c.landmarked);
        EXPECT_EQ(p.face_mask, (1 << c.landmarked) - 1);
        for (std::size_t k = 0; k < c.detections.size(); ++k)
            EXPECT_FLOAT_EQ(bbox[k].xmin, dets[c.detections[k]].xmin) << k;
        EXPECT_EQ(script.inputs(OVRA_NET_FACE_RECOGNITION).size(), c.landmarked);
    }

    // Kind 1 looks at five faces of seven.
    auto p = record(
        f, OVRA_FR_NO_DET,
        std::vector<face_in>(7, {box_around(900, 500, 0.5, 1920, 1080), head(900, 500, 0.5)}));
    script.clear();
    ASSERT_EQ(ovra_proc_task(OVRA_TASK_FR, &p), 0);
    EXPECT_EQ(p.face_num, 5);
    EXPECT_EQ(p.face_mask, 0x1f);
    EXPECT_EQ(script.inputs(OVRA_NET_FACE_RECOGNITION).size(), 5u);
    EXPECT_TRUE(slot_untouched(5));
    EXPECT_TRUE(slot_untouched(6));
}

TEST_F(FrTask, Kind0WithoutFacesKeepsTheModelVersion)
{
    install_chain();
    start(OVRA_TASK_FLAG_FR, {4, 7, 8, 9, 11});
    script.on(OVRA_NET_OBJ_DETECTION, detections({{0.1f, 0.1f, 0.5f, 0.5f, 0.9f, 1}}));
    const test_frame f(640, 360);
    auto p = record(f, OVRA_FR_ALL, {}, 2);
    p.face_mask = 0xff;
    ASSERT_EQ(ovra_proc_task(OVRA_TASK_FR, &p), 0);
    EXPECT_EQ(p.face_num, 0);
    EXPECT_EQ(p.face_mask, 0);
    EXPECT_EQ(p.model_version, 99);
    EXPECT_TRUE(script.inputs(OVRA_NET_FACE_LANDMARK).empty());
    EXPECT_TRUE(script.inputs(OVRA_NET_FACE_RECOGNITION).empty());
}

// ------------------------------------------------------------------------- kind 2

TEST_F(FrTask, Kind2TakesAFrameOfTheModelsGeometryAsItIs)
{
    start(OVRA_TASK_FLAG_FR, {OVRA_NET_FACE_RECOGNITION});
    struct only_case {
        const char *name;
        uint32_t width, height;
        bool npu;
        uint32_t flushes; // by the task and the forward pass
        uint32_t allocations;
    } cases[] = {
        // The model's geometry in NPU memory: neither resized nor copied.
        {"112 x 112 in NPU memory", 112, 112, true, 0, 0},
        // In ordinary memory the forward pass copies it into the shared input.
        // (its first use allocates the shared input).
        {"112 x 112 in ordinary memory", 112, 112, false, 1, 1},
        // Any other frame is resized into the shared input and flushed.
        {"200 x 150", 200, 150, false, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const test_frame f(c.width, c.height, 0, c.npu);
        auto p = record(f, OVRA_FR_ONLY, {});
        p.bbox = nullptr;
        p.flm = nullptr;
        p.scores = nullptr;
        p.face_num = 0;
        p.feature_buf.size = feature_bytes;
        script.clear();
        const auto before = vision_test::counters();
        ASSERT_EQ(ovra_proc_task(OVRA_TASK_FR, &p), 0);
        const auto after = vision_test::counters();
        EXPECT_EQ(after.flushes - before.flushes, c.flushes);
        EXPECT_EQ(after.allocations - before.allocations, c.allocations);
        EXPECT_EQ(p.model_version, 7);
        const auto seen = script.inputs(OVRA_NET_FACE_RECOGNITION);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_TRUE(seen[0] == (c.width == 112 ? vision_test::packed(f.img())
                                               : vision_test::resized(f.img(), 112, 112)));
        // The feature of what the network saw, of unit length.
        const auto v = feature(0);
        EXPECT_NEAR(ovra_cmp_face_feature(v.data(), v.data(), feature_bytes), 1.0f, 1e-5f);
        EXPECT_GT(v[0], 0.0f);
    }
}

// ------------------------------------------------------------------- compaction

TEST_F(FrTask, CompactsEveryArrayToTheKeptFaces)
{
    start(OVRA_TASK_FLAG_FR, {OVRA_NET_FACE_RECOGNITION});
    const test_frame f(640, 480);
    face_in dropped = frontal();
    dropped.box.xmax = dropped.box.xmin + 23.0f / 640; // 23 pixels wide
    face_in kept = {box_around(420, 200, 0.25, 640, 480), head(420, 200, 0.25, 5, -8)};
    kept.landmarks.yaw = -8;
    kept.landmarks.pitch = 5;

    // Face 1 alone gives what face 1 behind a dropped face 0 must give at index 0.
    auto alone = record(f, OVRA_FR_NO_DET, {kept});
    with_pictures(alone, 96, 120, 96 * 4 + 32);
    ASSERT_EQ(ovra_proc_task(OVRA_TASK_FR, &alone), 0);
    ASSERT_EQ(alone.face_num, 1);
    const auto want_picture = picture(0, alone);
    const ovra_bbox want_out_box = out_bbox[0];
    const ovra_flm want_out_points = out_flm[0];
    const ovra_fr_score want_scores = scores[0];
    const auto want_feature = feature(0);

    auto p = record(f, OVRA_FR_NO_DET, {dropped, kept});
    with_pictures(p, 96, 120, 96 * 4 + 32);
    ASSERT_EQ(ovra_proc_task(OVRA_TASK_FR, &p), 0);
    ASSERT_EQ(p.face_num, 1);
    EXPECT_EQ(p.face_mask, 1);
    EXPECT_EQ(bbox[0].xmin, kept.box.xmin);
    EXPECT_EQ(bbox[0].ymax, kept.box.ymax);
    EXPECT_EQ(std::memcmp(flm[0].points, kept.landmarks.points, sizeof flm[0].points), 0);
    EXPECT_EQ(flm[0].yaw, -8);
    EXPECT_EQ(std::memcmp(&scores[0], &want_scores, sizeof want_scores), 0);
    EXPECT_EQ(feature(0), want_feature);
    EXPECT_TRUE(slot_untouched(1));
    EXPECT_EQ(picture(0, p), want_picture);
    const auto second = picture(1, p);
    EXPECT_TRUE(
        std::all_of(second.begin(), second.end(), [](uint8_t v) { return v == untouched; }));
    EXPECT_EQ(std::memcmp(&out_bbox[0], &want_out_box, sizeof want_out_box), 0);
    EXPECT_EQ(std::memcmp(out_flm[0].points, want_out_points.points, sizeof want_out_points.points),
              0);
    EXPECT_EQ(out_bbox[1].xmin, -1);
}

// ------------------------------------------------------------------ face pictures

TEST_F(FrTask, FacePicturesShowTheFaceAtItsAspect)
{
    start(OVRA_TASK_FLAG_FR, {OVRA_NET_FACE_RECOGNITION});
    struct picture_case {
        const char *name;
        uint32_t frame_w, frame_h;
        ovra_bbox box;
        uint32_t width, height; // of the picture
        // The frame pixels the content shows, its place and size in the picture.
        uint32_t x0, y0, x1, y1;
        uint32_t left, top, cols, rows;
        ovra_bbox picture_box;
    } cases[] = {
        // The box (0.45, 0.4)-(0.55, 0.6) grows by a fifth to 0.14 x 0.28 (268.8 x 302.4
        // pixels) and is widened to a square: x from 0.42125 to 0.57875.
        {"widened to a square",
         1920,
         1080,
         {0.45f, 0.4f, 0.55f, 0.6f},
         112,
         112,
         808,
         388,
         1111,
         691,
         0,
         0,
         112,
         112,
         {0.1825f, 0.1429f, 0.8175f, 0.8571f}},
        // The box (0, 0.1)-(0.2, 0.9) of 640 x 480 grows to x 0..0.24 and the whole height; a
        // 4:1 picture needs more than the frame's width: the whole frame, 134 columns for
        // 100 rows, zeros beside (133 left, 133 right).
        {"widened to the frame, padded on both sides",
         640,
         480,
         {0.0f, 0.1f, 0.2f, 0.9f},
         400,
         100,
         0,
         0,
         640,
         480,
         133,
         0,
         134,
         100,
         {0.3325f, 0.1f, 0.3995f, 0.9f}},
        // The box (0, 0.3)-(0.3, 0.6) grows to x 0..0.36, y 0.24..0.66: the whole width gives
        // 318 of 400 columns, at a height (0.3339) above the box's (0.3): cut to that height
        // about the box's middle instead of padded.
        {"widened to the frame, cut in height",
         640,
         480,
         {0.0f, 0.3f, 0.3f, 0.6f},
         400,
         100,
         0,
         135,
         640,
         296,
         0,
         0,
         400,
         100,
         {0.0f, 0.0508f, 0.3f, 0.9492f}},
        // The box (0.4, 0)-(0.6, 0.3) grows to x 0.36..0.64, y 0..0.36; a 1:4 picture needs
        // more than the frame's height: 65 of 128 rows, zeros above (31) and below (32).
        {"heightened to the frame, padded above and below",
         1920,
         1080,
         {0.4f, 0.0f, 0.6f, 0.3f},
         32,
         128,
         691,
         0,
         1228,
         1080,
         0,
         31,
         32,
         65,
         {0.1429f, 0.2422f, 0.8571f, 0.3945f}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const test_frame f(c.frame_w, c.frame_h);
        const float fw = static_cast<float>(c.frame_w), fh = static_cast<float>(c.frame_h);
        const float cx = (c.box.xmin + c.box.xmax) / 2 * fw,
                    cy = (c.box.ymin + c.box.ymax) / 2 * fh;
        const double s = (c.box.xmax - c.box.xmin) * fw / 600;
        face_in in{c.box, head(cx, cy, s)};
        // Mouth corners left and right of the region: clamped to the picture's first and
        // last columns.
        in.landmarks.points[3][0] = static_cast<uint16_t>(c.x0 > 20 ? c.x0 - 20 : 0);
        in.landmarks.points[4][0] = static_cast<uint16_t>(std::min(c.x1 + 20, c.frame_w - 1));
        auto p = record(f, OVRA_FR_NO_DET, {in});
        const uint32_t stride = c.width * 4 + 16;
        with_pictures(p, c.width, c.height, stride);
        ASSERT_EQ(ovra_proc_task(OVRA_TASK_FR, &p), 0);
        ASSERT_EQ(p.face_num, 1);

        // The content is the region scaled into its rectangle and the padding is zero: beside
        // it in its rows, or whole rows (with the bytes behind the pixels) above and below.
        // The bytes behind the content's rows are untouched.
        const ovra_img frame = f.img();
        const ovra_img region{frame.data + std::size_t{c.y0} * frame.stride + std::size_t{c.x0} * 4,
                              frame.stride, c.x1 - c.x0, c.y1 - c.y0};
        const auto content = vision_test::resized(region, c.cols, c.rows);
        const auto pic = picture(0, p);
        for (uint32_t y = 0; y < c.height; ++y)
            for (uint32_t x = 0; x < stride / 4; ++x) {
                const uint8_t *px = pic.data() + std::size_t{y} * stride + std::size_t{x} * 4;
                uint8_t want[4] = {untouched, untouched, untouched, untouched};
                if (x < c.width || y < c.top || y >= c.top + c.rows)
                    std::memset(want, 0, 4);
                if (x >= c.left && x < c.left + c.cols && y >= c.top && y < c.top + c.rows)
                    std::memcpy(want,
                                content.pixels.data() +
                                    (std::size_t{y - c.top} * c.cols + (x - c.left)) * 4,
                                4);
                ASSERT_EQ(std::memcmp(px, want, 4), 0) << "(" << x << ", " << y << ")";
            }
        EXPECT_NEAR(out_bbox[0].xmin, c.picture_box.xmin, 2e-4);
        EXPECT_NEAR(out_bbox[0].ymin, c.picture_box.ymin, 2e-4);
        EXPECT_NEAR(out_bbox[0].xmax, c.picture_box.xmax, 2e-4);
        EXPECT_NEAR(out_bbox[0].ymax, c.picture_box.ymax, 2e-4);
        // The nose tip where the region puts it, give or take the truncation.
        const float nx = c.left + (in.landmarks.points[2][0] - static_cast<float>(c.x0)) /
                                      static_cast<float>(c.x1 - c.x0) * c.cols;
        const float ny = c.top + (in.landmarks.points[2][1] - static_cast<float>(c.y0)) /
                                     static_cast<float>(c.y1 - c.y0) * c.rows;
        EXPECT_NEAR(out_flm[0].points[2][0], nx, 1.5);
        EXPECT_NEAR(out_flm[0].points[2][1], ny, 1.5);
        if (c.x0 > 20 && c.left == 0) {
            EXPECT_EQ(out_flm[0].points[3][0], 0); // would be negative
        }
        if (c.x1 + 20 < c.frame_w && c.left == 0) {
            EXPECT_EQ(out_flm[0].points[4][0], c.width - 1); // would be beyond the picture
        }
        // Nothing but the points is written into the picture's landmark record.
        EXPECT_EQ(out_flm[0].yaw, 0);
        EXPECT_EQ(out_flm[0].front_score, 0);
    }
}

TEST_F(FrTask, RefusesPicturesThatCannotBeWritten)
{
    start(OVRA_TASK_FLAG_FR, {OVRA_NET_FACE_RECOGNITION});
    const test_frame f(640, 480);
    const char *invalid = "[libovra]Invalid output face image size.";
    struct bad_case {
        const char *name;
        uint32_t width, height, stride;
        std::vector<std::pair<std::string, const char *>> messages; // text, function
    } cases[] = {
        {"a stride below 4 x width", 100, 100, 399, {{invalid, "task_fr_one_face"}}},
        {"no width", 0, 100, 400, {{invalid, "task_fr_one_face"}}},
        {"no height", 100, 0, 400, {{invalid, "task_fr_one_face"}}},
        {"no stride", 100, 100, 0, {{invalid, "task_fr_one_face"}}},
        // The content would be 600 columns, beyond what the resize writes.
        {"content over 512 columns",
         600,
         600,
         2400,
         {{"[libovra]resize face to output size failed.\n", "task_fr_get_output_img"},
          {"[libovra]get output face image failed.", "task_fr_one_face"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // An area of exactly stride x height bytes: a row of 4 x width bytes in the last one
        // would reach past it.
        auto p = record(f, OVRA_FR_NO_DET, {frontal()});
        with_pictures(p, c.width, c.height, c.stride);
        logs.take();
        ASSERT_EQ(ovra_proc_task(OVRA_TASK_FR, &p), 0);
        EXPECT_EQ(p.face_num, 0);
        EXPECT_TRUE(slot_untouched(0));
        const auto records = logs.take();
        for (const auto &[text, func] : c.messages)
            EXPECT_LOGGED(records, logs, text, 2, func);
    }
}

// ------------------------------------------------------------------ anti-spoofing

TEST_F(FrTask, ASpoofedFaceIsKeptWithoutAFeature)
{
    // The older model: the input of the recognition network's size, the aligned face.
    dir.install(OVRA_NET_FAS, generic(112, 112, 3));
    start(OVRA_TASK_FLAG_FR, {OVRA_NET_FACE_RECOGNITION, OVRA_NET_FAS});
    const test_frame f(640, 480);
    struct fas_case {
        const char *name;
        vision_test::model_outputs outputs;
        bool spoofed;
        const char *message;
    } cases[] = {
        {"output 1 at 0.75", fixed({0.2f, 0.75f, 0.05f}), true,
         "[libovra]fas_netout[1] is 0.750000.\n"},
        {"output 1 at 0.7501", fixed({0.2f, 0.7501f, 0.05f}), false,
         "[libovra]fas_netout[1] is 0.750100.\n"},
        {"output 1 not a number", fixed({0.2f, nan, 0.05f}), true, nullptr},
        {"the network fails", failing(), true, "[libovra]perform fas failed."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        script.on(OVRA_NET_FAS, c.outputs);
        script.clear();
        auto p = record(f, OVRA_FR_NO_DET, {frontal(), frontal()});
        p.check_fas = 1;
        scores[0].fas_flag = 7;
        logs.take();
        ASSERT_EQ(ovra_proc_task(OVRA_TASK_FR, &p), 0);
        EXPECT_EQ(p.face_num, 2);
        EXPECT_EQ(p.face_mask, 3);
        EXPECT_EQ(scores[0].fas_flag, c.spoofed ? 1 : 0);
        EXPECT_EQ(scores[1].fas_flag, c.spoofed ? 1 : 0);
        EXPECT_EQ(slot_untouched(0), c.spoofed);
        EXPECT_EQ(slot_untouched(1), c.spoofed);
        // The network rated the aligned face, the one the recognition network sees.
        const auto fas = script.inputs(OVRA_NET_FAS);
        ASSERT_EQ(fas.size(), 2u);
        const auto fr = script.inputs(OVRA_NET_FACE_RECOGNITION);
        ASSERT_EQ(fr.size(), c.spoofed ? 0u : 2u);
        if (!c.spoofed) {
            EXPECT_TRUE(fas[0] == fr[0]);
        }
        const auto records = logs.take();
        EXPECT_LOGGED(records, logs, "[libovra]old fas model, input is 112 X 112.", 0,
                      "task_fr_one_face");
        if (c.message != nullptr)
            EXPECT_LOGGED(records, logs, c.message, 0, "task_fr_filte_fas");
    }
}

TEST_F(FrTask, TheNewerAntiSpoofingModelRatesAWideCropAndTheFaceIsAlignedAgain)
{
    dir.install(OVRA_NET_FAS, generic(80, 80, 3));
    start(OVRA_TASK_FLAG_FR, {OVRA_NET_FACE_RECOGNITION, OVRA_NET_FAS});
    script.on(OVRA_NET_FAS, fixed({0, 0.9f, 0}));
    const test_frame f(640, 480);
    const face_in in = frontal();

    auto p = record(f, OVRA_FR_NO_DET, {in});
    p.check_fas = 1;
    logs.take();
    ASSERT_EQ(ovra_proc_task(OVRA_TASK_FR, &p), 0);
    ASSERT_EQ(p.face_num, 1);
    EXPECT_EQ(scores[0].fas_flag, 0);
    ovra_bbox wide;
    fas_bbox_expand(&in.box, &wide, 2.7f);
    const ovra_img frame = f.img();
    ovra_img crop;
    crop_image(&frame, &crop, &wide);
    const auto fas = script.inputs(OVRA_NET_FAS);
    ASSERT_EQ(fas.size(), 1u);
    EXPECT_TRUE(fas[0] == vision_test::resized(crop, 80, 80));
    // The aligned face again, not the crop (A bytes aside, which the warp leaves as they are).
    const auto fr = script.inputs(OVRA_NET_FACE_RECOGNITION);
    ASSERT_EQ(fr.size(), 1u);
    ovra::align::affine g;
    ASSERT_TRUE(ovra::align::inverse_transform(in.landmarks.points, 112, 112, g));
    EXPECT_TRUE(matches(fr[0], bilinear_reference(frame, g, 112, 112)));
    const auto records = logs.take();
    EXPECT_LOGGED(records, logs,
                  "[libovra]fas_face.stride is 320, fas_face.width is 80, fas_face.height is 80", 0,
                  "task_fr_one_face");
    char box_text[128];
    std::snprintf(box_text, sizeof box_text, "[libovra]fas_box->xmin ymin xmax ymax is %f,%f,%f,%f",
                  static_cast<double>(wide.xmin), static_cast<double>(wide.ymin),
                  static_cast<double>(wide.xmax), static_cast<double>(wide.ymax));
    EXPECT_LOGGED(records, logs, box_text, 0, "task_fr_one_face");
}

TEST_F(FrTask, AnOlderAntiSpoofingModelThatMovesTheSharedInputStillSeesTheAlignedFace)
{
    // The older model with a batch of two: its input is twice the recognition input, so
    // fetching it moves the shared buffer away from the aligned face.
    dir.install(OVRA_NET_FAS, generic(112, 112, 3, 2));
    start(OVRA_TASK_FLAG_FR, {OVRA_NET_FACE_RECOGNITION, OVRA_NET_FAS});
    script.on(OVRA_NET_FAS, fixed({0, 0.9f, 0}));
    const test_frame f(640, 480);
    const face_in in = frontal();
    auto p = record(f, OVRA_FR_NO_DET, {in});
    p.check_fas = 1;
    ASSERT_EQ(ovra_proc_task(OVRA_TASK_FR, &p), 0);
    ASSERT_EQ(p.face_num, 1);
    EXPECT_EQ(scores[0].fas_flag, 0);
    EXPECT_FALSE(slot_untouched(0));
    const auto fas = script.inputs(OVRA_NET_FAS);
    const auto fr = script.inputs(OVRA_NET_FACE_RECOGNITION);
    ASSERT_EQ(fas.size(), 1u);
    ASSERT_EQ(fr.size(), 1u);
    // The first of the two pictures the network reads is the aligned face, as the
    // recognition network sees it.
    ASSERT_EQ(fas[0].height, 224u);
    EXPECT_EQ(std::vector<uint8_t>(fas[0].pixels.begin(), fas[0].pixels.begin() + 112 * 112 * 4),
              fr[0].pixels);
    ovra::align::affine g;
    ASSERT_TRUE(ovra::align::inverse_transform(in.landmarks.points, 112, 112, g));
    EXPECT_TRUE(matches(fr[0], bilinear_reference(f.img(), g, 112, 112)));
}

// --------------------------------------------------------------- task failures

TEST_F(FrTask, FailsTheTaskWithoutItsModels)
{
    install_chain();
    const test_frame f(640, 360);
    const face_in face = frontal();
    struct failure_case {
        const char *name;
        uint32_t kind;
        std::vector<uint32_t> loaded;
        bool described;
        const char *message;
        int level;
        const char *func;
        uint16_t faces_left = 0; // kinds 0 and 1: face_num and face_mask after the failure
    } cases[] = {
        {"kind 0 without a detector",
         OVRA_FR_ALL,
         {7, 8, 9, 11},
         true,
         "[libovra]od model not load.",
         2,
         "task_fr_all"},
        {"kind 0 without the landmark network",
         OVRA_FR_ALL,
         {4, 7, 9, 11},
         true,
         "[libovra]flm/fr model not load.",
         2,
         "task_fr_all"},
        {"kind 0 without the recognition network",
         OVRA_FR_ALL,
         {4, 7, 8, 9},
         true,
         "[libovra]flm/fr model not load.",
         2,
         "task_fr_all"},
        {"kind 1 without the recognition network",
         OVRA_FR_NO_DET,
         {},
         true,
         "[libovra]fr model not load.",
         0,
         "task_fr_no_det_proc"},
        {"kind 2 without the recognition network",
         OVRA_FR_ONLY,
         {},
         true,
         "[libovra]fr model not load.",
         0,
         "task_fr_only_proc"},
        {"kind 1, the recognition model without a description",
         OVRA_FR_NO_DET,
         {11},
         false,
         "[libovra]Failed to get desc file for fr model.",
         2,
         "task_fr_no_det_proc",
         1}, // the face was worked through and kept before the description was looked for
        {"kind 2, the recognition model without a description",
         OVRA_FR_ONLY,
         {11},
         false,
         "[libovra]Failed to get desc file for fr model.",
         2,
         "task_fr_only_proc"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        install_recognition(112, 112, c.described);
        restart(OVRA_TASK_FLAG_FR, c.loaded);
        auto p = record(f, c.kind, {face});
        p.face_mask = 0x5555;
        EXPECT_EQ(ovra_proc_task(OVRA_TASK_FR, &p), -1);
        EXPECT_EQ(p.model_version, 99);
        if (c.kind != OVRA_FR_ONLY) {
            EXPECT_EQ(p.face_num, c.faces_left);
            EXPECT_EQ(p.face_mask, c.faces_left == 0 ? 0 : 1);
        }
        const auto records = logs.take();
        EXPECT_LOGGED(records, logs, c.message, c.level, c.func);
        if (c.kind == OVRA_FR_ALL && c.level == 2) {
            EXPECT_TRUE(script.inputs(OVRA_NET_OBJ_DETECTION).empty());
        }
    }
}

TEST_F(FrTask, CheckRefusesRecordsItCannotRun)
{
    support::exact_buffer eight(8), px(std::size_t{1080} * 7680), feat(5 * feature_bytes);
    ovra_bbox b[5];
    ovra_flm r[5];
    ovra_fr_score s[5];
    auto make = [&](uint32_t kind, uint32_t w, uint32_t h, uint32_t stride, uint32_t size,
                    void *virt = nullptr) {
        ovra_fr_param p{};
        p.type = kind;
        p.bbox = b;
        p.flm = r;
        p.scores = s;
        p.face_num = 1;
        p.in_buf.buf = {virt != nullptr ? virt : px.data(), 0, size};
        p.in_buf.stride = stride;
        p.in_buf.width = w;
        p.in_buf.height = h;
        p.feature_buf = {feat.data(), 0, feature_bytes};
        return p;
    };
    auto with = [&](uint32_t kind, std::function<void(ovra_fr_param &)> change) {
        auto p = make(kind, 24, 24, 96, 2304);
        change(p);
        return p;
    };
    const char *address = "[libovra]invalid in_buf/feature_buf address.";
    const char *size = "[libovra]invalid fr input image size.";
    const char *arrays = "[libovra]invalid bbox/socres/face_num.";
    struct check_case {
        const char *name;
        ovra_fr_param p;
        const char *message; // null: accepted
    } cases[] = {
        {"24 x 24", make(1, 24, 24, 96, 2304), nullptr},
        {"1920 x 1080", make(0, 1920, 1080, 7680, 1080 * 7680), nullptr},
        {"kind 3", make(3, 24, 24, 96, 2304), "[libovra]invalid fr task type."},
        {"23 wide", make(1, 23, 24, 96, 2304), size},
        {"1921 wide", make(1, 1921, 24, 7684, 24 * 7684), size},
        {"1081 rows", make(1, 24, 1081, 96, 1081 * 96), size},
        {"stride 4 x width - 1", make(1, 24, 24, 95, 2304), size},
        {"one byte short", make(1, 24, 24, 96, 2303), size},
        {"a size that wraps", make(1, 24, 24, 178956971, 8, eight.data()), size},
        {"no frame", with(1, [](auto &p) { p.in_buf.buf.virt = nullptr; }), address},
        {"no feature buffer", with(2, [](auto &p) { p.feature_buf.virt = nullptr; }), address},
        {"kind 2 with 2047 feature bytes", with(2, [](auto &p) { p.feature_buf.size = 2047; }),
         "[libovra]invalid feature buffer len for fr only task."},
        {"kind 2 needs no arrays",
         with(2,
              [](auto &p) {
                  p.bbox = nullptr;
                  p.flm = nullptr;
                  p.scores = nullptr;
                  p.face_num = 0;
              }),
         nullptr},
        {"no boxes", with(0, [](auto &p) { p.bbox = nullptr; }), arrays},
        {"no landmark records", with(1, [](auto &p) { p.flm = nullptr; }), arrays},
        {"no scores", with(1, [](auto &p) { p.scores = nullptr; }), arrays},
        {"no faces", with(0, [](auto &p) { p.face_num = 0; }), arrays},
        {"three faces, two features",
         with(1,
              [](auto &p) {
                  p.face_num = 3;
                  p.feature_buf.size = 3 * feature_bytes - 1;
              }),
         "[libovra]feature buf too small."},
        {"pictures and aux_buf are not checked",
         with(1,
              [](auto &p) {
                  p.face_buf.width = 5;
                  p.face_buf.stride = 1;
                  p.aux_buf.width = 99999;
              }),
         nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        logs.take();
        EXPECT_EQ(task_fr_check(&c.p), c.message == nullptr ? 0 : -1);
        const auto records = logs.take();
        if (c.message != nullptr)
            EXPECT_LOGGED(records, logs, c.message, 0, "task_fr_check");
    }
    logs.take();
    EXPECT_EQ(task_fr_check(nullptr), -1);
    auto records = logs.take();
    EXPECT_LOGGED(records, logs, "[libovra]invalid param.", 0, "task_fr_check");

    // Called directly, the task refuses the same records, under its own name, and a kind it
    // does not know.
    auto short_frame = make(1, 24, 24, 96, 2303);
    auto kind3 = make(3, 24, 24, 96, 2304);
    short_frame.face_mask = 1;
    EXPECT_EQ(task_fr_proc(&short_frame), -1);
    EXPECT_EQ(short_frame.face_num, 0);
    EXPECT_EQ(short_frame.face_mask, 0);
    EXPECT_EQ(task_fr_proc(&kind3), -1);
    EXPECT_EQ(task_fr_proc(nullptr), -1);
    records = logs.take();
    EXPECT_LOGGED(records, logs, size, 0, "task_fr_proc");
    EXPECT_LOGGED(records, logs, "[libovra]unknow fr task type.", 0, "task_fr_proc");
    EXPECT_LOGGED(records, logs, "[libovra]invalid param.", 0, "task_fr_proc");
    task_fr_deinit();

    // A record the engine refuses after its check (the engine is stopped) counts no face.
    auto refused = make(1, 24, 24, 96, 2304);
    refused.face_mask = 1;
    EXPECT_EQ(ovra_proc_task(OVRA_TASK_FR, &refused), -1);
    EXPECT_EQ(refused.face_num, 0);
    EXPECT_EQ(refused.face_mask, 0);

    // Through the ring, the wrapping size is refused before anything reads the 8 bytes.
    start(OVRA_TASK_FLAG_FR, {});
    auto wrapped = make(1, 24, 24, 178956971, 8, eight.data());
    EXPECT_EQ(ovra_proc_task(OVRA_TASK_FR, &wrapped), -1);
}

TEST_F(FrTask, SharesTheHeadPoseModelWithTheLandmarkTask)
{
    EXPECT_EQ(task_fr_init(), 0);
    EXPECT_EQ(task_fr_init(), 0);
    task_fr_deinit();
    task_fr_deinit();
    auto records = logs.take();
    EXPECT_LOGGED(records, logs, "[libovra]task fr ctx already inited.", 0, "task_fr_init");
    EXPECT_LOGGED(records, logs, "[libovra]task fr ctx already deinited.", 0, "task_fr_deinit");

    // The landmark task's deinit takes the model from this task too: the next task prepares
    // it again rather than dropping every face at the pose gate.
    start(OVRA_TASK_FLAG_FR | OVRA_TASK_FLAG_FLM, {OVRA_NET_FACE_RECOGNITION});
    const test_frame f(640, 480);
    ovra_fr_param p = record(f, OVRA_FR_NO_DET, {frontal()});
    ASSERT_EQ(ovra_proc_task(OVRA_TASK_FR, &p), 0);
    EXPECT_EQ(p.face_num, 1);
    ovra_ctx_deinit();
    ASSERT_EQ(network_ctx_init(), 0);
    ASSERT_EQ(network_load(OVRA_NET_FACE_RECOGNITION), 0);
    ASSERT_EQ(task_fr_init(), 0);
    ASSERT_EQ(task_flm_deinit(), 0);
    p = record(f, OVRA_FR_NO_DET, {frontal()});
    EXPECT_EQ(task_fr_proc(&p), 0);
    EXPECT_EQ(p.face_num, 1);
    task_fr_deinit();
    network_ctx_deinit();
}

} // namespace
