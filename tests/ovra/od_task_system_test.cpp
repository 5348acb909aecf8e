// The object detection task through ovra_proc_task on the build's NPU: the input
// path, the threshold and limits, the class tables, clamping, thumbnails and the check.
#include "vision_support.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using engine_test::detector_outputs;
using engine_test::host_model;
using vision_test::decode_pixel;
using vision_test::det;
using vision_test::detections;
using vision_test::invoke_script;
using vision_test::test_frame;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// A detector of network id with a 426 x 240 input and rows detections of room.
std::string detector(uint32_t rows = 10)
{
    return host_model(240, 426, detector_outputs(rows));
}

class OdTask : public vision_test::vision_engine {
protected:
    void SetUp() override { dir.install(OVRA_NET_OBJ_DETECTION, detector()); }

    // A record for the frame with room for capacity results.
    ovra_od_param record(const test_frame &f, uint16_t capacity, uint32_t net = 4)
    {
        results.assign(capacity + 1, ovra_od_result{-7, -7, -7, -7, -7, -7, -7});
        ovra_od_param p{};
        p.net_id = net;
        p.score_thresh = 0.5f;
        p.results = results.data();
        p.num = capacity;
        p.frame = f.frame();
        return p;
    }

    std::vector<ovra_od_result> results;
    invoke_script script;
};

// ------------------------------------------------------------------------------ input

TEST_F(OdTask, TakesAFrameOfTheModelsGeometryAsItIsAndResizesAnyOtherOnce)
{
    start(OVRA_TASK_FLAG_OD, {4});
    script.on(4, detections({{0.1f, 0.2f, 0.3f, 0.4f, 0.9f, 0}}));

    // 426 x 240 with the NPU's row pitch (1712 bytes) and a physical address: no copy, no
    // resize, no shared input buffer.
    const test_frame exact(426, 240, 1712, true);
    auto p = record(exact, 4);
    auto before = vision_test::counters();
    ASSERT_EQ(ovra_proc_task(OVRA_TASK_OD, &p), 0);
    auto after = vision_test::counters();
    EXPECT_EQ(after.flushes, before.flushes);
    EXPECT_EQ(after.allocations, before.allocations);
    auto seen = script.inputs(4);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0] == vision_test::packed(exact.img()));
    EXPECT_EQ(p.num, 1);

    // Any other frame is resized straight into the shared input and flushed: the NPU reads
    // the resized frame, not the stale buffer.
    script.clear();
    const test_frame other(640, 360);
    p = record(other, 4);
    before = vision_test::counters();
    ASSERT_EQ(ovra_proc_task(OVRA_TASK_OD, &p), 0);
    after = vision_test::counters();
    EXPECT_EQ(after.flushes, before.flushes + 1);
    seen = script.inputs(4);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0] == vision_test::resized(other.img(), 426, 240));
    EXPECT_EQ(p.num, 1);
    EXPECT_FLOAT_EQ(results[0].xmin, 0.1f);
    EXPECT_FLOAT_EQ(results[0].ymax, 0.4f);
    EXPECT_FLOAT_EQ(results[0].score, 0.9f);
    EXPECT_EQ(results[0].class_id, 2);
}

// ------------------------------------------------------------------ threshold and limits

TEST_F(OdTask, StopsAtTheFirstScoreBelowTheThresholdAndCountsDroppedDetectionsInTheLimit)
{
    start(OVRA_TASK_FLAG_OD, {4});
    const test_frame f(64, 48);
    // Model class index 0 gives engine class 2, index 1 class 0, index 2 nothing (network
    // 4's built-in row).
    struct limit_case {
        const char *name;
        std::vector<det> dets;
        uint16_t capacity;
        std::vector<float> scores; // of the results, in order
    } cases[] = {
        {"stop at 0.3",
         {{0, 0, 1, 1, 0.9f, 0},
          {0, 0, 1, 1, 0.8f, 1},
          {0, 0, 1, 1, 0.3f, 0},
          {0, 0, 1, 1, 0.7f, 0}},
         10,
         {0.9f, 0.8f}},
        {"a score equal to the threshold is reported", {{0, 0, 1, 1, 0.5f, 0}}, 10, {0.5f}},
        {"a score that is not a number stops",
         {{0, 0, 1, 1, 0.9f, 0}, {0, 0, 1, 1, nan, 0}, {0, 0, 1, 1, 0.8f, 0}},
         10,
         {0.9f}},
        {"an unmapped first detection uses the only place",
         {{0, 0, 1, 1, 0.9f, 2}, {0, 0, 1, 1, 0.8f, 0}},
         1,
         {}},
        {"the next place takes the second",
         {{0, 0, 1, 1, 0.9f, 2}, {0, 0, 1, 1, 0.8f, 0}},
         2,
         {0.8f}},
        {"capacity below the detections",
         {{0, 0, 1, 1, 0.9f, 0}, {0, 0, 1, 1, 0.8f, 0}, {0, 0, 1, 1, 0.7f, 0}},
         2,
         {0.9f, 0.8f}},
        {"no detections", {}, 10, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        script.on(4, detections(c.dets));
        auto p = record(f, c.capacity);
        p.thumb_num = 5;
        ASSERT_EQ(ovra_proc_task(OVRA_TASK_OD, &p), 0);
        ASSERT_EQ(p.num, c.scores.size());
        EXPECT_EQ(p.thumb_num, 0); // no thumbnail area
        for (size_t i = 0; i < c.scores.size(); ++i)
            EXPECT_EQ(results[i].score, c.scores[i]) << i;
        EXPECT_EQ(results[c.scores.size()].score, -7); // nothing written past the results
    }
}

TEST_F(OdTask, TakesAtMostFiftyDetectionsAndNoneForANegativeOrMissingCount)
{
    // A box tensor of 70 rows: the model may report more detections than the task's 50.
    dir.install(OVRA_NET_OBJ_DETECTION, detector(70));
    start(OVRA_TASK_FLAG_OD, {4});
    const test_frame f(64, 48);
    const std::vector<det> many(70, det{0.1f, 0.1f, 0.2f, 0.2f, 0.9f, 1});
    struct count_case {
        const char *name;
        float count;
        uint16_t results;
    } cases[] = {
        {"100 reported", 100, 50}, {"-3 reported", -3, 0},    {"NaN reported", nan, 0},
        {"0 reported", 0, 0},      {"7.9 reported", 7.9f, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        script.on(4, detections(many, c.count));
        auto p = record(f, 60);
        ASSERT_EQ(ovra_proc_task(OVRA_TASK_OD, &p), 0);
        EXPECT_EQ(p.num, c.results);
        EXPECT_EQ(results[c.results].score, -7);
    }
}

// ------------------------------------------------------------------------- classes

TEST_F(OdTask, MapsClassesByTheBuiltInTableOrTheDescriptionsClassMap)
{
    // Class values 1, 2, 3 and 6 (indices 0, 1, 2, 5).
    const std::vector<det> dets = {
        {0, 0, 1, 1, 0.9f, 0}, {0, 0, 1, 1, 0.9f, 1}, {0, 0, 1, 1, 0.9f, 2}, {0, 0, 1, 1, 0.9f, 5}};
    const test_frame f(64, 48);
    auto classes_of = [&](uint32_t net) {
        auto p = record(f, 10, net);
        EXPECT_EQ(ovra_proc_task(OVRA_TASK_OD, &p), 0);
        std::vector<int32_t> classes;
        for (uint16_t i = 0; i < p.num; ++i)
            classes.push_back(results[i].class_id);
        return classes;
    };
    // A generic network (7) whose floats read as two detections of class value 1.
    dir.install(OVRA_NET_FCLS, host_model(64, 64,
                                          R"([{"shape": [1, 12], "values": [0, 0, 1, 1, 0.9, 1,
                                                               0, 0, 1, 1, 0.8, 2]}])"));
    dir.install(OVRA_NET_MOT, host_model(320, 320, detector_outputs(10)));

    // Networks 0 and 4 share their built-in row: 1 gives class 2, 2 gives class 0.
    start(OVRA_TASK_FLAG_OD, {0, 4, 7});
    script.on(0, detections(dets));
    script.on(4, detections(dets));
    EXPECT_EQ(classes_of(4), (std::vector<int32_t>{2, 0}));
    EXPECT_EQ(classes_of(0), (std::vector<int32_t>{2, 0}));
    // A network without a built-in row and without a class map: nothing maps.
    EXPECT_EQ(classes_of(7), std::vector<int32_t>{});

    // The class map [(1, 2), (2, 0)] gives network 4 the same classes; a map names classes
    // for any network.
    dir.describe(4, R"({"input_width": 426, "input_height": 240,
                        "class_labels": [1, 2], "class_ids": [2, 0]})");
    dir.describe(7, R"({"input_width": 64, "input_height": 64,
                        "class_labels": [2], "class_ids": [5]})");
    restart(OVRA_TASK_FLAG_OD, {4, 7});
    script.on(4, detections(dets));
    EXPECT_EQ(classes_of(4), (std::vector<int32_t>{2, 0}));
    EXPECT_EQ(classes_of(7), std::vector<int32_t>{5});
}

// ------------------------------------------------------------------------ clamping

TEST_F(OdTask, ClampsEachCornerToTheFrameAndNotANumberToZero)
{
    start(OVRA_TASK_FLAG_OD, {4});
    const test_frame f(64, 48);
    script.on(4, detections({{-0.02f, 0.1f, 1.03f, 0.9f, 0.9f, 1},
                             {nan, nan, 0.5f, nan, 0.9f, 1},
                             {0.6f, 0, 0.4f, 1, 0.9f, 1}}));
    auto p = record(f, 10);
    ASSERT_EQ(ovra_proc_task(OVRA_TASK_OD, &p), 0);
    ASSERT_EQ(p.num, 3);
    const float expected[3][4] = {{0, 0.1f, 1, 0.9f}, {0, 0, 0.5f, 0}, {0.6f, 0, 0.4f, 1}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(results[i].xmin, expected[i][0]) << i;
        EXPECT_EQ(results[i].ymin, expected[i][1]) << i;
        EXPECT_EQ(results[i].xmax, expected[i][2]) << i;
        EXPECT_EQ(results[i].ymax, expected[i][3]) << i;
        EXPECT_EQ(results[i].class_id, 0) << i;
        EXPECT_EQ(results[i].reserved, -7) << i; // the seventh field is not written
    }
}

// ----------------------------------------------------------------------- thumbnails

TEST_F(OdTask, CutsFaceThumbnailsIntoTheCallersAreaWithinItsSize)
{
    start(OVRA_TASK_FLAG_OD, {4});
    const test_frame f(64, 48);
    // Thumbnails of 16 x 12 pixels, rows 72 bytes apart.
    constexpr uint32_t tw = 16, th = 12, ts = 72, slot = ts * th;
    const det centre{0.25f, 0.25f, 0.75f, 0.75f, 0.9f, 0}; // frame (16..48, 12..36), a face
    const det corner{0, 0, 0.5f, 0.5f, 0.8f, 0};           // frame (0..32, 0..24), a face
    const det person{0, 0, 1, 1, 0.85f, 1};                // class 0: no thumbnail
    const det inverted{0.6f, 0, 0.4f, 1, 0.8f, 0};         // a face of no pixels
    const det right_edge{1, 0, 1, 1, 0.8f, 0};             // zero width at column 64
    struct thumb_case {
        const char *name;
        std::vector<det> dets;
        uint16_t wanted;
        uint32_t area, stride, width, height;
        std::vector<int> thumbs; // per thumbnail written: which detection of centre/corner
    } cases[] = {
        {"two of three faces", {centre, person, corner, centre}, 2, 3 * slot, ts, tw, th, {0, 1}},
        {"the area holds one and a half",
         {centre, corner, centre},
         3,
         slot + slot / 2,
         ts,
         tw,
         th,
         {0}},
        {"no pixels, no thumbnail, the next face takes the slot",
         {inverted, right_edge, corner},
         3,
         3 * slot,
         ts,
         tw,
         th,
         {1}},
        {"rows that overlap", {centre}, 1, 3 * slot, tw * 4 - 1, tw, th, {}},
        {"no rows", {centre}, 1, 3 * slot, ts, tw, 0, {}},
        {"none wanted", {centre}, 0, 3 * slot, ts, tw, th, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        script.on(4, detections(c.dets));
        support::exact_buffer area(c.area);
        std::memset(area.data(), 0x11, area.size());
        auto p = record(f, 10);
        p.thumb.buf = {area.data(), 0, c.area};
        p.thumb.stride = c.stride;
        p.thumb.width = c.width;
        p.thumb.height = c.height;
        p.thumb_num = c.wanted;
        ASSERT_EQ(ovra_proc_task(OVRA_TASK_OD, &p), 0);
        EXPECT_EQ(p.num, c.dets.size()); // every result kept, thumbnail or not
        ASSERT_EQ(p.thumb_num, c.thumbs.size());
        for (size_t t = 0; t < c.thumbs.size(); ++t) {
            // Nearest neighbour halves the crop: thumbnail pixel (j, i) is frame pixel
            // (x0 + 2j, y0 + 2i).
            const uint32_t x0 = c.thumbs[t] == 0 ? 16 : 0, y0 = c.thumbs[t] == 0 ? 12 : 0;
            for (uint32_t i = 0; i < th; ++i) {
                for (uint32_t j = 0; j < tw; ++j) {
                    uint32_t x = 0, y = 0;
                    const uint8_t *px = area.data() + t * slot + i * ts + j * 4;
                    ASSERT_TRUE(decode_pixel(px, x, y)) << t << " " << j << "," << i;
                    ASSERT_EQ(x, x0 + 2 * j);
                    ASSERT_EQ(y, y0 + 2 * i);
                }
                // The row padding is left alone.
                EXPECT_EQ(area.data()[t * slot + i * ts + tw * 4], 0x11);
            }
        }
        for (size_t b = c.thumbs.size() * slot; b < area.size(); ++b)
            ASSERT_EQ(area.data()[b], 0x11) << "byte " << b << " past the thumbnails";
    }
    // No area at all.
    script.on(4, detections({centre}));
    auto p = record(f, 10);
    p.thumb_num = 3;
    ASSERT_EQ(ovra_proc_task(OVRA_TASK_OD, &p), 0);
    EXPECT_EQ(p.num, 1);
    EXPECT_EQ(p.thumb_num, 0);
}

// ------------------------------------------------------------------- check, failures

TEST_F(OdTask, CheckRefusesRecordsItCannotRunIncludingSizesThatWrapIn32Bits)
{
    start(OVRA_TASK_FLAG_OD, {4});
    support::exact_buffer big(std::size_t{1080} * 7680);
    support::exact_buffer eight(8);
    ovra_od_result r[1];
    auto make = [&](uint32_t w, uint32_t h, uint32_t stride, uint32_t size, void *px = nullptr) {
        ovra_od_param p{};
        p.net_id = 4;
        p.results = r;
        p.num = 1;
        p.frame.buf = {px != nullptr ? px : big.data(), 0, size};
        p.frame.stride = stride;
        p.frame.width = w;
        p.frame.height = h;
        return p;
    };
    const char *io = "[libovra]invalid io buffer.";
    const char *size = "[libovra]invalid od input image size.";
    struct check_case {
        const char *name;
        ovra_od_param p;
        const char *message; // null: accepted
    } cases[] = {
        {"1920 x 1080", make(1920, 1080, 7680, 1080 * 7680), nullptr},
        {"24 x 24", make(24, 24, 96, 24 * 96), nullptr},
        {"1921 wide", make(1921, 1080, 7684, 1080 * 7684), size},
        {"23 rows", make(1920, 23, 7680, 23 * 7680), size},
        {"stride 4 x width - 1", make(1920, 1080, 7679, 1080 * 7680), size},
        {"one byte short", make(1920, 1080, 7680, 1080 * 7680 - 1), size},
        // 24 x 178956971 is 2^32 + 8: eight bytes would pass a 32-bit product.
        {"a size that wraps", make(24, 24, 178956971, 8, eight.data()), size},
        {"no results",
         [&] {
             auto p = make(24, 24, 96, 2304);
             p.results = nullptr;
             return p;
         }(),
         io},
        {"num 0",
         [&] {
             auto p = make(24, 24, 96, 2304);
             p.num = 0;
             return p;
         }(),
         io},
        {"no frame",
         [&] {
             auto p = make(24, 24, 96, 2304);
             p.frame.buf.virt = nullptr;
             return p;
         }(),
         io},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        logs.take();
        EXPECT_EQ(task_od_check(&c.p), c.message == nullptr ? 0 : -1);
        auto records = logs.take();
        if (c.message != nullptr)
            EXPECT_LOGGED(records, logs, c.message, 0, "task_od_check");
    }
    EXPECT_EQ(task_od_check(nullptr), -1);
    auto records = logs.take();
    EXPECT_LOGGED(records, logs, "[libovra]invalid param.", 0, "task_od_check");

    // Through the ring: the wrapping size is refused before anything reads the 8 bytes.
    auto wrapped = make(24, 24, 178956971, 8, eight.data());
    EXPECT_EQ(ovra_proc_task(OVRA_TASK_OD, &wrapped), -1);
    records = logs.take();
    EXPECT_LOGGED(records, logs, "[libovra]invalid task param.", 0, "task_add");
}

TEST_F(OdTask, FailsForADetectorThatIsNotLoadedOrThatFails)
{
    dir.install(OVRA_NET_MOT, host_model(320, 320, detector_outputs(10), R"(, "fail": "invoke")"));
    start(0, {0});
    const test_frame f(64, 48);
    struct failure_case {
        const char *name;
        uint32_t net;
        std::string message;
    } cases[] = {
        {"not loaded", 4, "[libovra]get od network 4 input desc failed."},
        {"invoke fails", 0, "[libovra]od forward failed."},
    };
    // A failure leaves no count of results behind: the capacity the caller gave is gone.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto p = record(f, 4, c.net);
        p.thumb_num = 3;
        EXPECT_EQ(ovra_proc_task(OVRA_TASK_OD, &p), -1);
        EXPECT_EQ(p.num, 0);
        EXPECT_EQ(p.thumb_num, 0);
        const auto records = logs.take();
        EXPECT_LOGGED(records, logs, c.message, 0, "task_od_proc");
    }

    // Refused before it runs, once the check has accepted it: no count either.
    ovra_ctx_deinit();
    auto refused = record(f, 4);
    refused.thumb_num = 2;
    EXPECT_EQ(ovra_proc_task(OVRA_TASK_OD, &refused), -1);
    EXPECT_EQ(refused.num, 0);
    EXPECT_EQ(refused.thumb_num, 0);

    // Called directly (as the face recognition task does), with nothing the check refused.
    EXPECT_EQ(task_od_proc(nullptr), -1);
    auto p = record(f, 4);
    p.frame.buf.virt = nullptr;
    EXPECT_EQ(task_od_proc(&p), -1);
    EXPECT_EQ(p.num, 0);
    task_od_deinit();
}

} // namespace
