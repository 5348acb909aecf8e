// The face landmark task through ovra_proc_task on the build's NPU: key points, the
// angle merge and frame points against values worked out by hand, the aligned image pixel
// by pixel on a frame whose pixels name their coordinates, dropped faces and compaction,
// the shared input, the end-of-task copy and the check.
#include "vision_support.h"

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using engine_test::host_model;
using vision_test::at_pixels;
using vision_test::decode_pixel;
using vision_test::floats;
using vision_test::invoke_script;
using vision_test::is_white;
using vision_test::key_set;
using vision_test::landmarks;
using vision_test::test_frame;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

std::string generic(uint32_t side, uint32_t outputs)
{
    return host_model(side, side, R"([{"shape": [1, )" + std::to_string(outputs) + "]}]");
}

class FlmTask : public vision_test::vision_engine {
protected:
    void SetUp() override { install(64, 112, 64); }

    // The three networks with square inputs of these sides.
    void install(uint32_t fcls, uint32_t flm, uint32_t fang)
    {
        dir.install(OVRA_NET_FCLS, generic(fcls, 2));
        dir.install(OVRA_NET_FACE_LANDMARK, generic(flm, 196));
        dir.install(OVRA_NET_FANGLE, generic(fang, 3));
    }
    void start_all() { start(OVRA_TASK_FLAG_FLM, {7, 8, 9}); }

    // A record over the frame for these boxes, without aligned images or copy.
    ovra_flm_param record(const test_frame &f, std::vector<ovra_bbox> boxes)
    {
        bbox = std::move(boxes);
        flm.assign(bbox.size(), ovra_flm{});
        ovra_flm_param p{};
        p.bbox = bbox.data();
        p.flm = flm.data();
        p.face_num = static_cast<uint16_t>(bbox.size());
        p.in_buf = f.frame();
        return p;
    }

    std::vector<ovra_bbox> bbox;
    std::vector<ovra_flm> flm;
    invoke_script script;
};

// ------------------------------------------------------------- key points and angles

TEST_F(FlmTask, KeyPointsAnglesAndFramePointsOfCraftedLandmarks)
{
    start_all();
    // The box (0.3, 0.2, 0.7, 0.8) of a 410 x 310 frame grows by 2.5 % on each side to
    // (0.29, 0.185, 0.71, 0.815): a crop at (118, 57) of 173 x 195 pixels.
    const test_frame f(410, 310);
    // Face 0: the head pose model turned by 20 degrees about its vertical axis (scale 0.3,
    // nose at crop pixel (85, 90)); face 1: nodded by 20 degrees; face 2: key points beyond
    // the crop, clamped to its edges.
    const key_set yawed =
        at_pixels({{{8, 39}, {135, 39}, {85, 90}, {30, 135}, {114, 135}}}, 173, 195);
    const key_set nodded =
        at_pixels({{{18, 28}, {152, 28}, {85, 90}, {40, 119}, {130, 119}}}, 173, 195);
    key_set beyond = yawed;
    beyond[2] = {-0.5f, 1.5f};
    beyond[3] = {1.25f, nan};
    script.on(7, floats({{0.8f, 0.2f}, {0.1f, 0.9f}, {0.5f, 0.5f}}));
    script.on(8, landmarks({yawed, nodded, beyond}));
    script.on(9, floats({{10, -30, 7.5f}, {-35, 5, -3}, {0, 0, 0}}));
    const ovra_bbox box{0.3f, 0.2f, 0.7f, 0.8f};
    auto p = record(f, {box, box, box});
    ASSERT_EQ(ovra_proc_task(OVRA_TASK_FLM, &p), 0);
    ASSERT_EQ(p.face_num, 3);

    // Frame points: (e.xmin + (e.xmax - e.xmin) * x) * 410 and likewise in y, truncated;
    // the nose of face 0, for example, at 118.90 + (85.5 / 173) * 0.42 * 410 = 204.005.
    const uint16_t frame_points[3][5][2] = {
        {{127, 96}, {253, 96}, {204, 147}, {149, 193}, {232, 193}},
        {{137, 85}, {270, 85}, {204, 147}, {159, 177}, {248, 177}},
        {{127, 96}, {253, 96}, {118, 252}, {291, 57}, {232, 193}},
    };
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 5; ++k) {
            EXPECT_EQ(flm[i].points[k][0], frame_points[i][k][0]) << i << " " << k;
            EXPECT_EQ(flm[i].points[k][1], frame_points[i][k][1]) << i << " " << k;
        }

    // The face class network's outputs: 0 is the front score, 1 the back score.
    EXPECT_EQ(flm[0].front_score, 0.8f);
    EXPECT_EQ(flm[0].back_score, 0.2f);
    EXPECT_EQ(flm[1].front_score, 0.1f);
    EXPECT_EQ(flm[1].back_score, 0.9f);

    // Face 0: the head pose's turn (about 20) beats the network's yaw 10, the network's
    // pitch -30 beats the head pose's (about 0); roll is the network's.
    EXPECT_NEAR(flm[0].yaw, 20, 1);
    EXPECT_EQ(flm[0].pitch, -30);
    EXPECT_EQ(flm[0].roll, 7.5f);
    // Face 1: the network's yaw -35 beats the head pose's (about 0), the head pose's nod
    // (about 110, so a pitch of about 20) beats the network's 5.
    EXPECT_EQ(flm[1].yaw, -35);
    EXPECT_NEAR(flm[1].pitch, 20, 1);
    EXPECT_EQ(flm[1].roll, -3);
    // The boxes stay as they were.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(bbox[i].xmin, 0.3f);
}

TEST_F(FlmTask, AHeadPoseThatCannotBeEstimatedLeavesTheNetworksAngles)
{
    start_all();
    const test_frame f(64, 64);
    // Five key points on one pixel: the head pose has no direction to estimate.
    key_set one_point;
    one_point.fill({0.5f, 0.5f});
    script.on(8, landmarks({one_point}));
    script.on(9, floats({{1.5f, -2, 0.25f}}));
    auto p = record(f, {{0.1f, 0.1f, 0.9f, 0.9f}});
    ASSERT_EQ(ovra_proc_task(OVRA_TASK_FLM, &p), 0);
    ASSERT_EQ(p.face_num, 1);
    EXPECT_EQ(flm[0].yaw, 1.5f);
    EXPECT_EQ(flm[0].pitch, -2);
    EXPECT_EQ(flm[0].roll, 0.25f);
}

// -------------------------------------------------------------------------- alignment

// Where aligned pixel (k, j) samples the frame, or nothing for a white pixel.
using sample_at = std::function<std::optional<std::pair<int, int>>(int k, int j)>;

std::optional<std::pair<int, int>> inside(int x, int y, int width, int height)
{
    if (x < 0 || y < 0 || x >= width || y >= height)
        return std::nullopt;
    return std::pair{x, y};
}

// An aligned image against the sample positions worked out for it.
::testing::AssertionResult aligned_as(const uint8_t *image, uint32_t width, uint32_t height,
                                      const sample_at &expected)
{
    for (uint32_t j = 0; j < height; ++j)
        for (uint32_t k = 0; k < width; ++k) {
            const uint8_t *px = image + (std::size_t{j} * width + k) * 4;
            const auto want = expected(static_cast<int>(k), static_cast<int>(j));
            uint32_t x = 0, y = 0;
            if (!want) {
                if (!is_white(px))
                    return ::testing::AssertionFailure() << "(" << k << ", " << j << ") not white";
            } else if (!decode_pixel(px, x, y) || static_cast<int>(x) != want->first ||
                       static_cast<int>(y) != want->second) {
                return ::testing::AssertionFailure()
                       << "(" << k << ", " << j << ") holds (" << x << ", " << y << "), not ("
                       << want->first << ", " << want->second << ")";
            }
        }
    return ::testing::AssertionSuccess();
}

// Aligned images of 112 x 112 pixels. The template is then, in pixels, eyes (38, 51) and
// (73, 51), nose (56, 71), mouth corners (41, 92) and (70, 92): eye centre (55.5, 51),
// eye distance 35, face centre (55.5, 71.5), left eye to right mouth corner (32, 41).
constexpr uint32_t side = 112;

struct align_case {
    const char *name;
    uint32_t width, height; // of the frame
    std::array<std::array<int, 2>, 5> points;
    sample_at expected;
};

const align_case align_cases[] = {
    // Eyes 35 apart on a level line: the eye centre (117.5, 80) moves onto (55.5, 51), so
    // (k, j) samples (k + 62, j + 29). Column 87 takes the frame's last column 149, column
    // 88 would sample column 150 and is white, as are the rows that would sample row 120.
    {"level eyes at the template's distance",
     150,
     120,
     {{{100, 80}, {135, 80}, {117, 95}, {105, 105}, {130, 105}}},
     [](int k, int j) { return inside(k + 62, j + 29, 150, 120); }},
    // Eyes on the frame's top row: the centre (37.5, 0) must still move onto (55.5, 51).
    {"eyes on row 0",
     150,
     120,
     {{{20, 0}, {55, 0}, {37, 15}, {25, 30}, {50, 30}}},
     [](int k, int j) { return inside(k - 18, j - 51, 150, 120); }},
    // The eye line points down the frame (a quarter turn): (k, j) samples (150 - j, k + 2).
    {"eye line turned a quarter",
     200,
     100,
     {{{100, 40}, {100, 75}, {85, 57}, {70, 45}, {70, 70}}},
     [](int k, int j) { return inside(150 - j, k + 2, 200, 100); }},
    // The mouth corners (76, 142) and (164, 142) would land at row 122, below 80 % of the
    // image (row 89): the fallback scales by the diagonal (64, 82), twice the template's
    // (32, 41), about the face centres (120, 101) and (55.5, 71.5). Sample positions are
    // 2k + 9.5 and 2j - 41.5, rounded half away from zero.
    {"mouth below 80 %: the fallback",
     200,
     160,
     {{{100, 60}, {140, 60}, {120, 100}, {76, 142}, {164, 142}}},
     [](int k, int j) {
         const int y = 2 * j - 41;
         return y < 0 ? std::nullopt : inside(2 * k + 10, y, 200, 160);
     }},
};

TEST_F(FlmTask, AlignsFacesPixelByPixel)
{
    start_all();
    for (const auto &c : align_cases) {
        SCOPED_TRACE(c.name);
        const test_frame f(c.width, c.height);
        // A box over the whole frame: the crop is the frame, key points are frame pixels.
        script.on(8, landmarks({at_pixels(c.points, c.width, c.height)}));
        auto p = record(f, {{0.01f, 0.01f, 0.99f, 0.99f}});
        support::exact_buffer out(side * side * 4);
        p.align_buf.buf = {out.data(), 0, static_cast<uint32_t>(out.size())};
        p.align_buf.stride = side * 4;
        p.align_buf.width = side;
        p.align_buf.height = side;
        ASSERT_EQ(ovra_proc_task(OVRA_TASK_FLM, &p), 0);
        ASSERT_EQ(p.face_num, 1);
        for (int k = 0; k < 5; ++k) {
            EXPECT_EQ(flm[0].points[k][0], c.points[k][0]);
            EXPECT_EQ(flm[0].points[k][1], c.points[k][1]);
        }
        EXPECT_TRUE(aligned_as(out.data(), side, side, c.expected));
    }
}

TEST_F(FlmTask, DropsAFailingFaceAndCompactsTheKeptOnesAndTheirImages)
{
    start_all();
    const auto &level = align_cases[0];
    const test_frame f(level.width, level.height);
    // Face 0's face class invoke fails; face 1 is the level face.
    auto calls = std::make_shared<int>(0);
    script.on(7, [calls](const ovra_img &, test_npu::output *, uint32_t) {
        return (*calls)++ == 0 ? 1 : 0;
    });
    script.on(8, landmarks({at_pixels(level.points, level.width, level.height)}));
    const ovra_bbox face1{0, 0, 1, 1};
    auto p = record(f, {{0.2f, 0.2f, 0.6f, 0.6f}, face1});
    // Images 112 x 112 spaced 64 bytes wider than their rows.
    constexpr uint32_t stride = side * 4 + 64, slot = stride * side;
    support::exact_buffer out(2 * slot);
    std::memset(out.data(), 0x11, out.size());
    p.align_buf.buf = {out.data(), 0, static_cast<uint32_t>(out.size())};
    p.align_buf.stride = stride;
    p.align_buf.width = side;
    p.align_buf.height = side;
    ASSERT_EQ(ovra_proc_task(OVRA_TASK_FLM, &p), 0);
    EXPECT_EQ(p.face_num, 1);
    EXPECT_EQ(bbox[0].xmin, face1.xmin);
    EXPECT_EQ(bbox[0].ymax, face1.ymax);
    EXPECT_EQ(flm[0].points[0][0], 100);
    EXPECT_EQ(flm[0].points[4][1], 105);
    // Face 1's image is the first, rows packed; the rest of the area is untouched.
    EXPECT_TRUE(aligned_as(out.data(), side, side, level.expected));
    for (std::size_t b = std::size_t{side} * side * 4; b < out.size(); ++b)
        ASSERT_EQ(out.data()[b], 0x11) << "byte " << b;
    const auto records = logs.take();
    EXPECT_LOGGED(records, logs, "[libovra]FCLS forward failed.", 0, "task_flm_correct_one_face");
}

TEST_F(FlmTask, DropsFacesThatCannotBeProcessed)
{
    const key_set good = at_pixels({{{20, 20}, {40, 20}, {30, 30}, {22, 40}, {38, 40}}}, 64, 64);
    key_set same_eyes = good;
    same_eyes[1] = same_eyes[0];
    const ovra_bbox whole{0, 0, 1, 1};
    struct drop_case {
        const char *name;
        std::vector<uint32_t> loaded;
        ovra_bbox box;
        key_set keys;
        bool fail_landmarks;
        std::string message;
    } cases[] = {
        {"angle network not loaded",
         {7, 8},
         whole,
         good,
         false,
         "[libovra]get angle network input desc failed."},
        {"face class network not loaded",
         {8, 9},
         whole,
         good,
         false,
         "[libovra]get fcls network input desc failed."},
        {"landmark invoke fails", {7, 8, 9}, whole, good, true, "[libovra]FLM forward failed."},
        {"inverted box",
         {7, 8, 9},
         {0.6f, 0.1f, 0.4f, 0.9f},
         good,
         false,
         "[libovra]invalid face bbox."},
        {"box that is not a number",
         {7, 8, 9},
         {nan, 0.1f, 0.5f, 0.9f},
         good,
         false,
         "[libovra]invalid face bbox."},
        {"box of no pixels",
         {7, 8, 9},
         {0.5f, 0.1f, 0.5f, 0.9f},
         good,
         false,
         "[libovra]resize face to facle class input size failed."},
        {"both eyes on one pixel",
         {7, 8, 9},
         whole,
         same_eyes,
         false,
         "[libovra]face correct failed."},
    };
    const test_frame f(64, 64);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        restart(OVRA_TASK_FLAG_FLM, c.loaded);
        script.on(8, c.fail_landmarks
                         ? vision_test::model_outputs(
                               [](const ovra_img &, test_npu::output *, uint32_t) { return 1; })
                         : landmarks({c.keys}));
        auto p = record(f, {c.box});
        support::exact_buffer out(side * side * 4);
        p.align_buf.buf = {out.data(), 0, static_cast<uint32_t>(out.size())};
        p.align_buf.stride = side * 4;
        p.align_buf.width = side;
        p.align_buf.height = side;
        EXPECT_EQ(ovra_proc_task(OVRA_TASK_FLM, &p), 0); // every face failed: still 0
        EXPECT_EQ(p.face_num, 0);
        const auto records = logs.take();
        EXPECT_LOGGED(records, logs, c.message, 0, "task_flm_correct_one_face");
    }
}

// A network whose first output is smaller than what the task reads of it passes the forward
// pass; the values it does not give would be whatever the output held before.
TEST_F(FlmTask, DropsAFaceWhoseNetworkGivesTooFewValues)
{
    struct short_case {
        uint32_t id;
        uint32_t outputs;
        const char *message;
    } cases[] = {
        {OVRA_NET_FCLS, 1, "[libovra]FCLS output too short: 1 of 2 floats."},
        {OVRA_NET_FACE_LANDMARK, 195, "[libovra]FLM output too short: 195 of 196 floats."},
        {OVRA_NET_FANGLE, 2, "[libovra]FANG output too short: 2 of 3 floats."},
    };
    const test_frame f(64, 64);
    const key_set good = at_pixels({{{20, 20}, {40, 20}, {30, 30}, {22, 40}, {38, 40}}}, 64, 64);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        install(64, 112, 64);
        dir.install(c.id, generic(64, c.outputs));
        restart(OVRA_TASK_FLAG_FLM, {7, 8, 9});
        if (c.id != OVRA_NET_FACE_LANDMARK)
            script.on(8, landmarks({good}));
        auto p = record(f, {{0, 0, 1, 1}});
        EXPECT_EQ(ovra_proc_task(OVRA_TASK_FLM, &p), 0);
        EXPECT_EQ(p.face_num, 0);
        const auto records = logs.take();
        EXPECT_LOGGED(records, logs, c.message, 0, "task_flm_correct_one_face");
        script.on(8, nullptr);
    }
}

// ------------------------------------------------------------------- the shared input

TEST_F(FlmTask, ResizesTheCropOncePerFaceWhenTheNetworksShareTheirGeometry)
{
    const test_frame f(200, 160);
    const std::vector<ovra_bbox> boxes = {{0.1f, 0.1f, 0.5f, 0.6f}, {0.5f, 0.2f, 0.9f, 0.9f}};
    struct geometry_case {
        const char *name;
        uint32_t fcls, flm, fang;
        uint32_t flushes_per_face;
    } cases[] = {
        {"all 64 x 64", 64, 64, 64, 1},
        {"landmarks 112 x 112 between two of 64 x 64", 64, 112, 64, 3},
        {"angles share the landmarks' geometry", 64, 112, 112, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ovra_ctx_deinit();
        install(c.fcls, c.flm, c.fang);
        start_all();
        script.clear();
        auto p = record(f, boxes);
        const auto before = vision_test::counters().flushes;
        ASSERT_EQ(ovra_proc_task(OVRA_TASK_FLM, &p), 0);
        EXPECT_EQ(p.face_num, 2);
        EXPECT_EQ(vision_test::counters().flushes - before, 2 * c.flushes_per_face);
        // Every network saw the face's crop at its own size.
        const uint32_t sides[3] = {c.fcls, c.flm, c.fang};
        for (int n = 0; n < 3; ++n) {
            const auto seen = script.inputs(7 + n);
            ASSERT_EQ(seen.size(), 2u);
            for (int face = 0; face < 2; ++face) {
                ovra_bbox e;
                bbox_expand(&boxes[face], &e, 0.025f, 0.025f);
                const ovra_img frame = f.img();
                ovra_img crop;
                crop_image(&frame, &crop, &e);
                EXPECT_TRUE(seen[face] == vision_test::resized(crop, sides[n], sides[n]))
                    << "network " << 7 + n << " face " << face;
            }
        }
    }
}

// ------------------------------------------------------------------------------ copy

TEST_F(FlmTask, CopiesAtTheEndOfTheTaskWhenThereIsASource)
{
    start_all();
    const test_frame f(64, 64);
    support::exact_buffer src(100), dst(120);
    for (std::size_t i = 0; i < src.size(); ++i)
        src.data()[i] = static_cast<uint8_t>(i + 1);
    struct copy_case {
        const char *name;
        bool source, destination, failing_face;
        uint16_t faces;
        bool copied;
    } cases[] = {
        {"copied", true, true, false, 1, true},
        {"copied after every face failed", true, true, true, 1, true},
        {"no destination", true, false, false, 1, false},
        {"no source", false, true, false, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(dst.data(), 0, dst.size());
        auto p = record(f, {c.failing_face ? ovra_bbox{0.6f, 0, 0.4f, 1} : ovra_bbox{0, 0, 1, 1}});
        p.copy_src.buf = {c.source ? src.data() : nullptr, 0, static_cast<uint32_t>(src.size())};
        p.copy_dst.buf = {c.destination ? dst.data() : nullptr, 0, 0};
        ASSERT_EQ(ovra_proc_task(OVRA_TASK_FLM, &p), 0);
        EXPECT_EQ(p.face_num, c.failing_face ? 0 : 1);
        for (std::size_t i = 0; i < dst.size(); ++i)
            ASSERT_EQ(dst.data()[i], c.copied && i < src.size() ? src.data()[i] : 0) << i;
    }

    // Called directly with no face: nothing runs and nothing is copied.
    ovra_ctx_deinit();
    std::memset(dst.data(), 0, dst.size());
    auto p = record(f, {});
    p.copy_src.buf = {src.data(), 0, static_cast<uint32_t>(src.size())};
    p.copy_dst.buf = {dst.data(), 0, 0};
    EXPECT_EQ(task_flm_proc(&p), 0);
    EXPECT_EQ(dst.data()[0], 0);
    EXPECT_EQ(task_flm_deinit(), 0);
}

// ------------------------------------------------------------------------------ check

TEST_F(FlmTask, CheckRefusesRecordsItCannotRun)
{
    support::exact_buffer eight(8), px(std::size_t{1080} * 7680);
    ovra_bbox b[1];
    ovra_flm r[1];
    auto make = [&](uint32_t w, uint32_t h, uint32_t stride, uint32_t size, void *virt = nullptr) {
        ovra_flm_param p{};
        p.bbox = b;
        p.flm = r;
        p.face_num = 1;
        p.in_buf.buf = {virt != nullptr ? virt : px.data(), 0, size};
        p.in_buf.stride = stride;
        p.in_buf.width = w;
        p.in_buf.height = h;
        return p;
    };
    auto with = [&](std::function<void(ovra_flm_param &)> change) {
        auto p = make(24, 24, 96, 2304);
        change(p);
        return p;
    };
    const char *io = "[libovra]invalid io buffer.";
    const char *size = "[libovra]invalid flm input image size.";
    struct check_case {
        const char *name;
        ovra_flm_param p;
        const char *message; // null: accepted
    } cases[] = {
        {"24 x 24", make(24, 24, 96, 2304), nullptr},
        {"1920 x 1080", make(1920, 1080, 7680, 1080 * 7680), nullptr},
        {"23 wide", make(23, 24, 96, 2304), size},
        {"1921 rows", make(24, 1921, 96, 1921 * 96), size},
        {"stride 4 x width - 1", make(24, 24, 95, 2304), size},
        {"one byte short", make(24, 24, 96, 2303), size},
        {"a size that wraps", make(24, 24, 178956971, 8, eight.data()), size},
        {"no boxes", with([](auto &p) { p.bbox = nullptr; }), io},
        {"no records", with([](auto &p) { p.flm = nullptr; }), io},
        {"no faces", with([](auto &p) { p.face_num = 0; }), io},
        {"no frame", with([](auto &p) { p.in_buf.buf.virt = nullptr; }), io},
        {"aligned rows that overlap", with([&](auto &p) {
             p.align_buf.buf.virt = px.data();
             p.align_buf.width = 112;
             p.align_buf.stride = 447;
         }),
         io},
        {"no aligned images: their geometry is not read", with([](auto &p) {
             p.align_buf.width = 112;
             p.align_buf.stride = 1;
         }),
         nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        logs.take();
        EXPECT_EQ(task_flm_check(&c.p), c.message == nullptr ? 0 : -1);
        const auto records = logs.take();
        if (c.message != nullptr)
            EXPECT_LOGGED(records, logs, c.message, 0, "task_flm_check");
    }
    EXPECT_EQ(task_flm_check(nullptr), -1);

    // Called directly, the task refuses what would make it read a null frame.
    auto direct = make(24, 24, 96, 2304);
    direct.in_buf.buf.virt = nullptr;
    logs.take();
    EXPECT_EQ(task_flm_proc(&direct), -1);
    EXPECT_EQ(direct.face_num, 0) << "no face is kept by a task that failed";
    EXPECT_EQ(task_flm_proc(nullptr), -1);
    const auto records = logs.take();
    EXPECT_LOGGED(records, logs, "[libovra]invalid io buffer.", 0, "task_flm_proc");
    EXPECT_LOGGED(records, logs, "[libovra]invalid param.", 0, "task_flm_proc");
    EXPECT_EQ(task_flm_deinit(), 0);

    // A record the engine refuses after its check (the engine is stopped) counts no face.
    auto refused = make(24, 24, 96, 2304);
    EXPECT_EQ(ovra_proc_task(OVRA_TASK_FLM, &refused), -1);
    EXPECT_EQ(refused.face_num, 0);

    // Through the ring, the wrapping size is refused before anything reads the 8 bytes.
    start_all();
    auto wrapped = make(24, 24, 178956971, 8, eight.data());
    EXPECT_EQ(ovra_proc_task(OVRA_TASK_FLM, &wrapped), -1);
}

} // namespace
