// The host NPU's detection stage against its reference in Python
// (scripts/modelconv/detection.py) on made-up network outputs that keep many overlapping
// boxes, ties and more faces than the stage may keep; and the TFLite layout it writes.
#include "ovra/platform/host/adapter.h"
#include "ovra/platform/host/detection_stage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using ovra::host::detection;

std::string source_root()
{
    const std::string here = __FILE__;
    return here.substr(0, here.rfind("/tests/ovra/"));
}

std::string adapter_path()
{
    return source_root() + "/examples/models/blazeface_256.adapter.json";
}

ovra::host::adapter blazeface()
{
    ovra::host::adapter a;
    std::string why;
    EXPECT_TRUE(ovra::host::read_adapter(adapter_path().c_str(), a, why)) << why;
    return a;
}

// Why the reference cannot run here, or empty.
std::string python_missing()
{
    static const std::string why =
        std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0
            ? ""
            : "/usr/bin/python3 with numpy is not installed (scripts/bootstrap --models)";
    return why;
}

void write_floats(const std::string &path, const std::vector<float> &v)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(v.data()), static_cast<std::streamsize>(v.size() * 4));
}

// The reference's detections (xmin, ymin, xmax, ymax, score per row), mapped from the
// letterbox square of a width x height picture and normalised to the picture.
std::vector<std::array<double, 5>> reference(const std::vector<float> &logits,
                                             const std::vector<float> &regressors, uint32_t width,
                                             uint32_t height)
{
    char dir[] = "/tmp/ovra_detection_XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    write_floats(d + "/logits", logits);
    write_floats(d + "/regressors", regressors);
    const std::string script =
        "import json, sys\n"
        "import numpy as np\n"
        "sys.path.insert(0, '" +
        source_root() +
        "/scripts')\n"
        "from modelconv import detection\n"
        "adapter = json.load(open('" +
        adapter_path() +
        "'))\n"
        "stage = detection.Detector(adapter)\n"
        "logits = np.fromfile('" +
        d +
        "/logits', np.float32)\n"
        "regressors = np.fromfile('" +
        d +
        "/regressors', np.float32)\n"
        "w, h = " +
        std::to_string(width) + ", " + std::to_string(height) +
        "\n"
        "side = max(w, h)\n"
        "frame = ((side - w) // 2, (side - h) // 2, side)\n"
        "for box, score, _ in stage.run(logits, regressors):\n"
        "    b = detection.unletterbox(box.reshape(2, 2), frame).reshape(-1) / [w, h, w, h]\n"
        "    print(' '.join(repr(float(v)) for v in list(b) + [score]))\n";
    std::ofstream(d + "/reference.py") << script;
    std::vector<std::array<double, 5>> rows;
    std::FILE *p = popen(("/usr/bin/python3 -B " + d + "/reference.py").c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::array<double, 5> r{};
    while (p != nullptr &&
           std::fscanf(p, "%lf %lf %lf %lf %lf", &r[0], &r[1], &r[2], &r[3], &r[4]) == 5)
        rows.push_back(r);
    EXPECT_EQ(p != nullptr ? pclose(p) : -1, 0) << "the reference failed";
    std::system(("rm -rf " + d).c_str());
    return rows;
}

// Outputs of the 896 anchors with boxes of 10 to 60 pixels near their anchors, so that
// many overlap; quantised logits give ties.
void made_up(uint32_t seed, bool ties, std::vector<float> &logits, std::vector<float> &regressors)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> logit(-0.5f, 2.0f), offset(0.0f, 8.0f);
    std::uniform_real_distribution<float> size(10.0f, 60.0f);
    logits.resize(896);
    regressors.resize(896 * 16);
    for (size_t i = 0; i < 896; ++i) {
        logits[i] = ties ? std::round(logit(rng) * 2) / 2 : logit(rng);
        float *r = &regressors[i * 16];
        r[0] = offset(rng);
        r[1] = offset(rng);
        r[2] = size(rng);
        r[3] = size(rng);
        for (int k = 4; k < 16; ++k)
            r[k] = offset(rng);
    }
}

TEST(HostDetectionStage, KeepsTheBoxesOfItsReference)
{
    if (!python_missing().empty())
        GTEST_SKIP() << python_missing();
    const auto a = blazeface();
    ASSERT_EQ(a.stage, ovra::host::output_stage::detection);
    const auto anchors = ovra::host::anchor_centres(a.detection);
    struct test_case {
        uint32_t seed;
        bool ties;
        uint32_t width, height; // the picture letterboxed into the network's square
    };
    for (const test_case &c : {test_case{1, false, 256, 256}, test_case{2, true, 256, 256},
                               test_case{3, false, 256, 144}, test_case{4, true, 180, 320}}) {
        SCOPED_TRACE("seed " + std::to_string(c.seed));
        std::vector<float> logits, regressors;
        made_up(c.seed, c.ties, logits, regressors);
        const auto kept = ovra::host::detect(a.detection, anchors, 256, 256, logits, regressors);
        std::vector<float> boxes(4 * 60), classes(60), scores(60), count(1);
        ovra::host::write_detections(kept, ovra::host::picture_map_of(a.input, c.width, c.height),
                                     a.detection.class_index, {boxes, classes, scores, count});

        const auto want = reference(logits, regressors, c.width, c.height);
        // The stage keeps at most max_detections of the many that overlap little.
        ASSERT_EQ(want.size(), a.detection.max_detections);
        ASSERT_EQ(count[0], static_cast<float>(want.size()));
        for (size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE("detection " + std::to_string(i));
            // ymin, xmin, ymax, xmax
            EXPECT_NEAR(boxes[4 * i], want[i][1], 1e-6);
            EXPECT_NEAR(boxes[4 * i + 1], want[i][0], 1e-6);
            EXPECT_NEAR(boxes[4 * i + 2], want[i][3], 1e-6);
            EXPECT_NEAR(boxes[4 * i + 3], want[i][2], 1e-6);
            EXPECT_NEAR(scores[i], want[i][4], 1e-6);
            EXPECT_EQ(classes[i], 0.0f);
        }
        for (size_t i = want.size(); i < 60; ++i)
            EXPECT_EQ(scores[i], 0.0f) << "row " << i << " beyond the count";
    }
}

TEST(HostDetectionStage, DecodesOffsetsClampsLogitsAndSuppressesOverlaps)
{
    const auto a = blazeface();
    auto d = a.detection;
    const auto anchors = ovra::host::anchor_centres(d);
    ASSERT_EQ(anchors.size(), 896u);
    // Cells go along the row first, the anchors of a cell are neighbours.
    EXPECT_EQ(anchors[0], (std::array<double, 2>{1.0 / 32, 1.0 / 32}));
    EXPECT_EQ(anchors[2], (std::array<double, 2>{3.0 / 32, 1.0 / 32}));
    EXPECT_EQ(anchors[32], (std::array<double, 2>{1.0 / 32, 3.0 / 32}));
    EXPECT_EQ(anchors[512], (std::array<double, 2>{1.0 / 16, 1.0 / 16}));

    std::vector<float> logits(896, -1000.0f), regressors(896 * 16, 0.0f);
    auto put = [&](size_t i, float logit, float cx, float cy, float w, float h) {
        logits[i] = logit;
        float *r = &regressors[i * 16];
        r[0] = cx;
        r[1] = cy;
        r[2] = w;
        r[3] = h;
    };
    put(0, 1000.0f, 12.8f, 0.0f, 25.6f, 25.6f); // clamped to 100: score 1
    put(1, 2.0f, 12.8f, 2.0f, 25.6f, 25.6f);    // overlaps anchor 0's box: suppressed
    put(600, 0.0f, 0.0f, 0.0f, 51.2f, 25.6f);   // score exactly 0.5 reaches the threshold
    put(700, -0.01f, 0.0f, 0.0f, 10.0f, 10.0f); // just below it
    put(800, NAN, 0.0f, 0.0f, 10.0f, 10.0f);    // never reaches it
    const auto kept = ovra::host::detect(d, anchors, 256, 256, logits, regressors);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_DOUBLE_EQ(kept[0].score, 1.0 / (1.0 + std::exp(-100.0)));
    EXPECT_NEAR(kept[0].xmin, 1.0 / 32 + 0.05 - 0.05, 1e-7);
    EXPECT_NEAR(kept[0].xmax, 1.0 / 32 + 0.05 + 0.05, 1e-7);
    EXPECT_NEAR(kept[0].ymin, 1.0 / 32 - 0.05, 1e-7);
    EXPECT_DOUBLE_EQ(kept[1].score, 0.5);

    // A box tensor of one row takes the best; the count says one.
    std::vector<float> boxes(4, 9.0f), classes(1, 9.0f), scores(1, 9.0f), count(1, 9.0f);
    ovra::host::write_detections(kept, {}, 7, {boxes, classes, scores, count});
    EXPECT_EQ(count[0], 1.0f);
    EXPECT_EQ(classes[0], 7.0f);
    EXPECT_FLOAT_EQ(boxes[0], static_cast<float>(kept[0].ymin));
    EXPECT_FLOAT_EQ(boxes[1], static_cast<float>(kept[0].xmin));

    // Nothing above the threshold: every tensor zero.
    std::fill(logits.begin(), logits.end(), -5.0f);
    ovra::host::write_detections(ovra::host::detect(d, anchors, 256, 256, logits, regressors), {},
                                 0, {boxes, classes, scores, count});
    EXPECT_EQ(count[0], 0.0f);
    EXPECT_EQ(scores[0], 0.0f);
    EXPECT_EQ(boxes[0], 0.0f);
}

} // namespace
