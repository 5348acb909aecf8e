// Face image quality: the scores of crafted faces, the 40 x 40 resize, the score formulas
// with their float and double subtleties, and the cases with nothing to measure.
#include "ovra/image/image_quality.h"

#include <ovra.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

namespace {

using ovra::image::iqa_side;

// A packed R, G, B, A picture whose grey level at (x, y) is grey(x, y) (R = G = B).
std::vector<std::uint8_t> picture(std::uint32_t w, std::uint32_t h,
                                  const std::function<int(int, int)> &grey)
{
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t *p = &px[(std::size_t{y} * w + x) * 4];
            p[0] = p[1] = p[2] = static_cast<std::uint8_t>(grey(x, y));
            p[3] = 0;
        }
    }
    return px;
}

// Landmarks whose cut-out is columns and rows 10 to 49 of a 60 x 60 picture: 40 x 40, so
// it is analysed without resampling.
const std::uint16_t exact_cut[10] = {20, 20, 39, 20, 30, 30, 22, 39, 37, 39};

ovra_fr_score marked_record()
{
    ovra_fr_score s;
    std::memset(&s, 0xab, sizeof s);
    return s;
}

void expect_untouched(const ovra_fr_score &s)
{
    const auto *b = reinterpret_cast<const std::uint8_t *>(&s);
    for (std::size_t i = 0; i < sizeof s; ++i)
        EXPECT_EQ(b[i], 0xab) << "byte " << i;
}

TEST(OvraIqa, RatesAPlaneOfKnownGradients)
{
    // In the cut-out the grey level is 2x + 3y: every Sobel gx is 4 * 4 = 16 and every gy
    // 4 * 6 = 24 inside the regions (which keep off the border), the mean is 97, so
    // sharpness = 16 * 100 / (97 / 5 + 40) = 27; brightness (1 - 23 / 120) * 100 = 80; the
    // right half is 40 brighter than the left: symmetry (1 - 40 / 128) * 100 = 68; a square
    // picture has aspect 66; yaw 20 gives pose 68; quality (44.5 + 27) / 2, since
    // sharpness is 30 or below.
    const auto px = picture(60, 60, [](int x, int y) { return 2 * (x - 10) + 3 * (y - 10); });
    const float angles[3] = {20.0f, 0.0f, 55.0f};
    ovra_fr_score s = marked_record();
    ASSERT_EQ(ovra_iqa(px.data(), 60, 60, exact_cut, angles, &s), 0);
    EXPECT_EQ(s.sharpness_score, 27);
    EXPECT_EQ(s.pose_score, 68);
    EXPECT_EQ(s.brightness_score, 80);
    EXPECT_EQ(s.symmetry_score, 68);
    EXPECT_EQ(s.aspect_score, 66);
    EXPECT_EQ(s.quality_score, 35);
    // Bytes 0 to 4 and 11 belong to the other steps of recognition.
    const auto *b = reinterpret_cast<const std::uint8_t *>(&s);
    for (int i : {0, 1, 2, 3, 4, 11})
        EXPECT_EQ(b[i], 0xab) << "byte " << i;
}

TEST(OvraIqa, UniformGreyHasNoEdgesAndPerfectBalance)
{
    // The picture the recognition input would be, 112 x 112 with the template landmarks.
    const std::uint16_t lm[10] = {38, 51, 73, 51, 56, 71, 41, 92, 70, 92};
    const auto px = picture(112, 112, [](int, int) { return 120; });
    const float angles[2] = {0.0f, 0.0f};
    ovra_fr_score s = marked_record();
    ASSERT_EQ(ovra_iqa(px.data(), 112, 112, lm, angles, &s), 0);
    EXPECT_EQ(s.sharpness_score, 0);
    EXPECT_EQ(s.symmetry_score, 100);
    EXPECT_EQ(s.brightness_score, 100);
    EXPECT_EQ(s.pose_score, 100);
    EXPECT_EQ(s.aspect_score, 66);
    EXPECT_EQ(s.quality_score, (38 + 0) / 2); // t = 20 + 3.3 + 5 + 10
}

TEST(OvraIqa, StrongEdgesInADarkFaceAreFullySharp)
{
    const auto px = picture(60, 60, [](int x, int y) { return ((x / 2 + y / 2) % 2) * 90; });
    const float angles[2] = {0.0f, 0.0f};
    ovra_fr_score s = marked_record();
    ASSERT_EQ(ovra_iqa(px.data(), 60, 60, exact_cut, angles, &s), 0);
    EXPECT_EQ(s.sharpness_score, 100);
}

TEST(OvraIqa, OneColumnAndOneRowCutOutsAreAnalysed)
{
    const std::uint16_t lm[10] = {0, 20, 0, 20, 0, 30, 0, 40, 0, 40};
    const float angles[2] = {0.0f, 0.0f};
    const auto column = picture(1, 60, [](int, int y) { return 100 + y; });
    ovra_fr_score s = marked_record();
    ASSERT_EQ(ovra_iqa(column.data(), 1, 60, lm, angles, &s), 0);
    EXPECT_EQ(s.symmetry_score, 100); // both halves are the one column
    EXPECT_EQ(s.aspect_score, 0);

    const std::uint16_t flat[10] = {20, 0, 40, 0, 30, 0, 20, 0, 40, 0};
    const auto row = picture(60, 1, [](int x, int) { return 60 + x; });
    s = marked_record();
    ASSERT_EQ(ovra_iqa(row.data(), 60, 1, flat, angles, &s), 0);
    EXPECT_EQ(s.sharpness_score, 0); // a row repeated down has no vertical edge
}

// What cannot be measured fails with 255 and leaves the whole record as it was.
TEST(OvraIqa, RefusesWhatHasNothingToMeasure)
{
    const auto px = picture(120, 120, [](int x, int) { return x; });
    const float angles[2] = {0.0f, 0.0f};
    struct tc {
        const char *why;
        std::uint32_t w, h;
        std::uint16_t lm[10];
    } cases[] = {
        {"landmarks beyond the right edge",
         120,
         120,
         {130, 20, 140, 20, 135, 30, 130, 40, 140, 40}},
        {"landmarks below the bottom", 120, 120, {20, 135, 40, 135, 30, 140, 20, 145, 40, 145}},
        {"a picture of no width", 0, 120, {20, 20, 40, 20, 30, 30, 20, 40, 40, 40}},
        {"a single pixel", 1, 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        // Eyes swapped far apart and mouth corners crossed: all four regions fall outside
        // the 40 x 40 grid or are inverted.
        {"regions without a pixel", 120, 120, {100, 30, 0, 30, 70, 50, 50, 70, 45, 70}},
    };
    for (const tc &c : cases) {
        ovra_fr_score s = marked_record();
        EXPECT_EQ(ovra_iqa(px.data(), c.w, c.h, c.lm, angles, &s), 255) << c.why;
        SCOPED_TRACE(c.why);
        expect_untouched(s);
    }
    ovra_fr_score s = marked_record();
    EXPECT_EQ(ovra_iqa(nullptr, 60, 60, exact_cut, angles, &s), 255);
    EXPECT_EQ(ovra_iqa(px.data(), 60, 60, nullptr, angles, &s), 255);
    EXPECT_EQ(ovra_iqa(px.data(), 60, 60, exact_cut, nullptr, &s), 255);
    EXPECT_EQ(ovra_iqa(px.data(), 60, 60, exact_cut, angles, nullptr), 255);
    expect_untouched(s);
}

std::vector<std::uint8_t> resized(const std::vector<std::uint8_t> &cut, int cw, int ch)
{
    std::vector<std::uint8_t> out(iqa_side * iqa_side, 0);
    EXPECT_EQ(ovra::image::ovra_img_resize_interlinear_fast(cut.data(), cw, ch, out.data()), 0);
    return out;
}

std::vector<std::uint8_t> plane(int cw, int ch, const std::function<int(int, int)> &v)
{
    std::vector<std::uint8_t> p(static_cast<std::size_t>(cw) * ch);
    for (int y = 0; y < ch; ++y) {
        for (int x = 0; x < cw; ++x)
            p[static_cast<std::size_t>(y) * cw + x] = static_cast<std::uint8_t>(v(x, y));
    }
    return p;
}

TEST(IqaResize, DownscalesAtHalfPixelPositions)
{
    // 80 wide: s = 2, column i samples 2i + 0.5 (weight 1024): 3 * 2i + (1024 * 3 >> 11).
    const auto out = resized(plane(80, 40, [](int x, int) { return 3 * x; }), 80, 40);
    for (int i = 0; i < iqa_side; ++i)
        EXPECT_EQ(out[5 * iqa_side + i], 6 * i + 1) << i;
}

TEST(IqaResize, UpscalesWithRepeatedBorders)
{
    // 20 wide: s = 0.5, first = 1, last = 38. Column 0 repeats source 0, column 39 source 19;
    // column j in between samples 0.25 + (j - 1) / 2.
    const auto out = resized(plane(20, 40, [](int x, int) { return 10 * x; }), 20, 40);
    const int row = 7 * iqa_side;
    EXPECT_EQ(out[row + 0], 0);
    EXPECT_EQ(out[row + 1], 2);  // 0.25: 10 * 512 >> 11
    EXPECT_EQ(out[row + 2], 7);  // 0.75: 10 * 1536 >> 11
    EXPECT_EQ(out[row + 3], 12); // 1.25
    EXPECT_EQ(out[row + 38], 187);
    EXPECT_EQ(out[row + 39], 190);
}

TEST(IqaResize, KeepsElevenFractionBitsBetweenTheTwoDirections)
{
    // At (0.75, 0.75) between 0, 1 / 1, 2 the exact value is 1.5: both directions at once
    // give 1, where two one-direction steps would lose the fraction and give 0. A border
    // column of an interpolated row blends down the column only.
    const auto out = resized(plane(20, 20, [](int x, int y) { return x + y; }), 20, 20);
    EXPECT_EQ(out[2 * iqa_side + 2], 1);
    EXPECT_EQ(out[2 * iqa_side + 0], 0);
    EXPECT_EQ(out[0 * iqa_side + 2], 0);
    EXPECT_EQ(out[39 * iqa_side + 39], 38);
}

TEST(IqaResize, CopiesAFortyByFortyCutOutAndRefusesAnEmptyOne)
{
    std::mt19937 rng(13);
    const auto cut = plane(40, 40, [&rng](int, int) { return static_cast<int>(rng() & 255); });
    EXPECT_EQ(resized(cut, 40, 40), cut);
    std::uint8_t out[iqa_side * iqa_side];
    EXPECT_EQ(ovra::image::ovra_img_resize_interlinear_fast(cut.data(), 0, 40, out), -1);
    EXPECT_EQ(ovra::image::ovra_img_resize_interlinear_fast(cut.data(), 40, 0, out), -1);
}

TEST(IqaRegions, ABoundThatRoundsUpToFortyStaysInTheGrid)
{
    const float below_25 = std::nextafter(25.0f, 0.0f);
    ASSERT_EQ(below_25 + 15.0f, 40.0f); // float rounding
    EXPECT_EQ(ovra::image::region_end(below_25, 15.0f, 25.0f), 39);
    EXPECT_EQ(ovra::image::region_end(25.0f, 15.0f, 25.0f), 39);
    EXPECT_EQ(ovra::image::region_end(10.9f, 15.0f, 25.0f), 25);
}

TEST(IqaScores, Pose)
{
    struct tc {
        float yaw, pitch;
        int score;
    } cases[] = {
        {0, 0, 100},
        {20, 0, 68}, // 0.9 * 65 + 0.1 * 100
        {-20, 0, 68},
        {20.9f, -0.5f, 68}, // whole degrees
        {0, 10, 76},
        // One angle too large: its part is 0, the other still weighs 0.1 (just below).
        {43, 0, 9},
        {0, 23, 9},
        {1e30f, 0, 9},
        {std::numeric_limits<float>::quiet_NaN(), 0, 9},
        {60, 30, 0},
    };
    for (const tc &c : cases)
        EXPECT_EQ(ovra::image::pose_score(c.yaw, c.pitch), c.score) << c.yaw << " " << c.pitch;
}

TEST(IqaScores, AspectComparesTheFloatRatioWithDoubles)
{
    struct tc {
        std::uint32_t w, h;
        int score;
    } cases[] = {
        {100, 100, 66}, {100, 115, 99}, // the float nearest 1.15 lies below the double 1.15
        {100, 160, 0},                  // the float nearest 1.6 lies above the double 1.6
        {100, 70, 0},                   // the float nearest 0.7 lies below the double 0.7
        {100, 150, 22}, {100, 80, 22},
    };
    for (const tc &c : cases)
        EXPECT_EQ(ovra::image::aspect_score(c.w, c.h), c.score) << c.w << "x" << c.h;
}

TEST(IqaScores, BrightnessSymmetryAndQuality)
{
    EXPECT_EQ(ovra::image::brightness_score(120), 100);
    EXPECT_EQ(ovra::image::brightness_score(0), 0);
    EXPECT_EQ(ovra::image::brightness_score(255), 0);
    EXPECT_EQ(ovra::image::brightness_score(60), 50);
    EXPECT_EQ(ovra::image::brightness_score(200), 40);

    // An odd width pairs samples across the middle: (10, 50), (50, 90), (20, 100), so the
    // right exceeds the left by 160 over 3 pairs, k = 53.
    const std::uint8_t cut[] = {10, 50, 90, 20, 60, 100};
    EXPECT_EQ(ovra::image::symmetry_score(cut, 3, 2), 58);
    const std::uint8_t far[] = {0, 200, 0, 200};
    EXPECT_EQ(ovra::image::symmetry_score(far, 2, 2), 0); // k = 200 is beyond 128

    // Above 30 everywhere: the weighted sum alone (78.5); one measure at 20 with a sum of
    // 60 gives (60 + 20) / 2.
    EXPECT_EQ(ovra::image::quality_score(80, 90, 70, 60, 50), 78);
    EXPECT_EQ(ovra::image::quality_score(70, 70, 20, 20, 20), 40);
}

// The left-right balance as the algorithm states it, sample by sample.
int symmetry_by_samples(const std::uint8_t *cut, std::uint32_t cw, std::uint32_t ch)
{
    const std::uint64_t half = std::uint64_t{cw} * ch / 2;
    std::uint64_t left = 0, right = 0;
    for (std::uint64_t m = 0; m < half; ++m) {
        const std::uint64_t r = 2 * m / cw;
        left += cut[m + cw * r / 2];
        right += cut[m + cw * (r + 1) / 2];
    }
    const std::uint64_t k = (right > left ? right - left : left - right) / half;
    return k > 128 ? 0 : static_cast<int>((1.0f - static_cast<float>(k) / 128.0f) * 100.0f);
}

TEST(IqaScores, SymmetrySumsRunsAsTheSamplesWouldBeSummed)
{
    // Random widths, odd and even, and samples skewed to one side so that a sample taken
    // from the wrong half changes the score.
    std::mt19937 rng(7);
    for (int n = 0; n < 400; ++n) {
        const std::uint32_t cw = 1 + rng() % 130, ch = 1 + rng() % 130;
        if (cw * ch < 2)
            continue;
        std::vector<std::uint8_t> cut(std::size_t{cw} * ch);
        for (std::size_t i = 0; i < cut.size(); ++i)
            cut[i] = static_cast<std::uint8_t>(rng() % (i % cw < cw / 2 ? 90 : 256));
        ASSERT_EQ(ovra::image::symmetry_score(cut.data(), cw, ch),
                  symmetry_by_samples(cut.data(), cw, ch))
            << cw << "x" << ch;
    }
}

} // namespace
