// ovra_iqa: how good a face picture is for recognition, from a 40 x 40 grey version of the
// part around its landmarks. Sharpness is the edge strength around the eyes, nose and
// mouth; the other scores rate pose, brightness, left-right balance and aspect.
#include "base/alloc.h"
#include "ovra/image/image_quality.h"
#include "ovra/image/kernels.h"
#include "ovra/log.h"

#include <ovra.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <memory>

namespace ovra::image {

namespace {

constexpr int side = iqa_side;
constexpr int edge = side - 1;

// The weights of the mixed pose score and the span of the aspect score, as differences of
// doubles: neither is the decimal it stands for.
constexpr double second_pose_weight = 1.0 - 0.9;
constexpr double aspect_span = 1.6 - 1.15;
static_assert(second_pose_weight == 0.09999999999999998);
static_assert(aspect_span == 0.4500000000000002);

struct point {
    std::int64_t x, y;
};

point landmark(const std::uint16_t *lm, int k)
{
    return {lm[2 * k], lm[2 * k + 1]};
}

// The rectangle around the landmarks, 10 pixels beyond the eyes and mouth corners, within
// the picture. Empty when the landmarks lie outside it.
struct cutout {
    std::int64_t left, top, cols, rows;
};

cutout cutout_of(const std::uint16_t *lm, std::uint32_t width, std::uint32_t height)
{
    const point p0 = landmark(lm, 0), p1 = landmark(lm, 1), p3 = landmark(lm, 3),
                p4 = landmark(lm, 4);
    const std::int64_t left = std::max<std::int64_t>(std::min(p0.x, p3.x) - 10, 0);
    const std::int64_t top = std::max<std::int64_t>(std::min(p0.y, p1.y) - 10, 0);
    const std::int64_t right = std::min<std::int64_t>(std::max(p1.x, p4.x) + 10, width - 1ll);
    const std::int64_t bottom = std::min<std::int64_t>(std::max(p3.y, p4.y) + 10, height - 1ll);
    return {left, top, right - left + 1, bottom - top + 1};
}

struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};

// Inclusive bounds in the 40 x 40 face; empty when a "from" exceeds its "to".
struct region {
    int x0, x1, y0, y1;
};

// The vertical extent shared by the eye and mouth regions: 5 above the point, 10 rows.
void eye_rows(float y, region &r)
{
    const float c = std::max(y - 5.0f, 0.0f);
    r.y0 = static_cast<int>(c);
    r.y1 = region_end(c, 10.0f, 30.0f);
}

// Eyes, nose and mouth, from the landmarks mapped into the 40 x 40 grid.
std::array<region, 4> regions_of(const std::uint16_t *lm, const cutout &cut)
{
    const float fx = 40.0f / static_cast<float>(cut.cols);
    const float fy = 40.0f / static_cast<float>(cut.rows);
    float x[5], y[5];
    for (int k = 0; k < 5; ++k) {
        const point p = landmark(lm, k);
        x[k] = static_cast<float>(p.x - cut.left) * fx;
        y[k] = static_cast<float>(p.y - cut.top) * fy;
    }
    const std::int64_t mouth_y = (landmark(lm, 3).y + landmark(lm, 4).y) / 2;
    const float ym = static_cast<float>(mouth_y - cut.top) * fy;

    std::array<region, 4> r{};
    const float a = std::max(x[0] - 2.0f - 7.0f, 0.0f); // first eye
    r[0].x0 = static_cast<int>(a);
    r[0].x1 = region_end(a, 15.0f, 25.0f);
    eye_rows(y[0], r[0]);

    const float b = std::min(x[1] + 2.0f + 7.0f, 39.0f); // second eye
    r[1].x0 = b <= 15.0f ? 0 : static_cast<int>(b - 15.0f);
    r[1].x1 = static_cast<int>(b);
    eye_rows(y[1], r[1]);

    const float n = std::max(x[2] - 7.0f, 0.0f); // nose
    r[2].x0 = static_cast<int>(n);
    r[2].x1 = region_end(n, 15.0f, 25.0f);
    const float c = std::max(y[2] - 15.0f, 0.0f);
    r[2].y0 = static_cast<int>(c);
    r[2].y1 = region_end(c, 20.0f, 20.0f);

    r[3].x0 = static_cast<int>(x[3]); // mouth
    r[3].x1 = static_cast<int>(std::min(x[4], 39.0f));
    eye_rows(ym, r[3]);
    return r;
}

// Sobel magnitudes summed over the union of the regions, each capped at 255.
struct edge_sums {
    std::uint32_t pixels, sx, sy;
};

edge_sums edges_in(const std::uint8_t *face, const std::array<region, 4> &regions)
{
    std::array<bool, side * side> in{};
    for (const region &r : regions) {
        for (int y = std::max(r.y0, 0); y <= std::min(r.y1, edge); ++y) {
            for (int x = std::max(r.x0, 0); x <= std::min(r.x1, edge); ++x)
                in[y * side + x] = true;
        }
    }
    const auto p = [face](int x, int y) { return int{face[y * side + x]}; };
    edge_sums s{};
    for (int y = 0; y < side; ++y) {
        const int up = std::max(y - 1, 0), down = std::min(y + 1, edge);
        for (int x = 0; x < side; ++x) {
            if (!in[y * side + x])
                continue;
            const int l = std::max(x - 1, 0), r = std::min(x + 1, edge);
            const int gx = std::abs((p(r, up) + 2 * p(r, y) + p(r, down)) -
                                    (p(l, up) + 2 * p(l, y) + p(l, down)));
            const int gy = std::abs((p(l, down) + 2 * p(x, down) + p(r, down)) -
                                    (p(l, up) + 2 * p(x, up) + p(r, up)));
            s.sx += static_cast<std::uint32_t>(std::min(gx, 255));
            s.sy += static_cast<std::uint32_t>(std::min(gy, 255));
            ++s.pixels;
        }
    }
    return s;
}

int sharpness_score(const edge_sums &e, int mean)
{
    const std::uint32_t per_pixel = std::min(e.sx, e.sy) / e.pixels;
    const std::uint32_t score = per_pixel * 100 / static_cast<std::uint32_t>(mean / 5 + 40);
    return static_cast<int>(std::min<std::uint32_t>(score, 100));
}

// The sum of n samples: in 32-bit pieces of up to 2^24 samples, which no piece overflows,
// since 64-bit additions cost two or more instructions each on the camera's CPU.
std::uint64_t sum_of(const std::uint8_t *p, std::size_t n)
{
    constexpr std::size_t piece = std::size_t{1} << 24;
    std::uint64_t sum = 0;
    while (n > 0) {
        const std::size_t m = std::min(n, piece);
        std::uint32_t part = 0;
        for (std::size_t i = 0; i < m; ++i)
            part += p[i];
        sum += part;
        p += m;
        n -= m;
    }
    return sum;
}

int mean_of(const std::uint8_t *cut, std::size_t n)
{
    return static_cast<int>(sum_of(cut, n) / n);
}

// Whole degrees of an angle, saturated well past the point where its score is 0 (so that
// huge or NaN angles cannot overflow the conversion).
int whole_degrees(float angle)
{
    const float a = std::fabs(angle);
    return a < 1000.0f ? static_cast<int>(a) : 1000;
}

} // namespace

int region_end(float from, float span, float full)
{
    if (from >= full)
        return edge;
    return std::min(static_cast<int>(from + span), edge);
}

int brightness_score(int mean)
{
    const int d = mean - 120;
    const float range = d < 0 ? -120.0f : 135.0f;
    return static_cast<int>((1.0f - static_cast<float>(d) / range) * 100.0f);
}

int pose_score(float yaw, float pitch)
{
    const double a0 = whole_degrees(yaw), a1 = whole_degrees(pitch);
    const double s0 = 100 - 1.25 * a0 - 0.025 * (a0 * a0);
    const double s1 = 100 - 1.1429 * a1 - 0.1429 * (a1 * a1);
    const int i0 = s0 > 0 ? static_cast<int>(s0) : 0;
    const int i1 = s1 > 0 ? static_cast<int>(s1) : 0;
    return static_cast<int>(0.9 * std::min(i0, i1) + second_pose_weight * std::max(i0, i1));
}

int aspect_score(std::uint32_t width, std::uint32_t height)
{
    const float q = static_cast<float>(height) / static_cast<float>(width);
    if (!(q >= 0.7 && q <= 1.6))
        return 0;
    return static_cast<int>((1 - std::fabs(q - 1.15) / aspect_span) * 100);
}

// Left half against right half: sample m of the first half of the cut-out goes with row
// r = 2m / cw, to the left sum at m + cw * r / 2 and to the right sum at
// m + cw * (r + 1) / 2. For an even width that pairs column j of each row's left half with
// column j of its right half; for an odd one the halves share the middle column. The
// samples of one r, m from ceil(cw r / 2) on, are contiguous on both sides, so they are
// summed a run at a time.
int symmetry_score(const std::uint8_t *cut, std::uint32_t cw, std::uint32_t ch)
{
    const std::uint64_t half = std::uint64_t{cw} * ch / 2;
    std::uint64_t left = 0, right = 0;
    for (std::uint64_t r = 0;; ++r) {
        const std::uint64_t from = (cw * r + 1) / 2;
        if (from >= half)
            break;
        const std::uint64_t to = std::min((cw * (r + 1) + 1) / 2, half);
        const auto n = static_cast<std::size_t>(to - from);
        left += sum_of(cut + from + cw * r / 2, n);
        right += sum_of(cut + from + cw * (r + 1) / 2, n);
    }
    const std::uint64_t k = (right > left ? right - left : left - right) / half;
    if (k > 128)
        return 0;
    return static_cast<int>((1.0f - static_cast<float>(k) / 128.0f) * 100.0f);
}

int quality_score(int sharpness, int pose, int brightness, int symmetry, int aspect)
{
    const int lo = std::min(sharpness, pose), hi = std::max(sharpness, pose);
    const int t =
        static_cast<int>(0.6 * lo + 0.2 * hi + 0.05 * aspect + 0.05 * symmetry + 0.1 * brightness);
    const int worst = std::min(lo, brightness);
    return worst <= 30 ? (t + worst) / 2 : t;
}

std::uint8_t iqa_with(const kernels &k, const std::uint8_t *pixels, std::uint32_t width,
                      std::uint32_t height, const std::uint16_t *landmarks, const float *angles,
                      ovra_fr_score *result)
{
    constexpr std::uint8_t failed = 255;
    const cutout cut = cutout_of(landmarks, width, height);
    if (cut.cols < 1 || cut.rows < 1) {
        OVRA_LOG_AS("ovra_img_resize_interlinear_fast", 2,
                    "[libovra]Error! InterLinearFast: wrong input!\n");
        return failed;
    }
    // A single pixel has no edges, halves or mean worth rating.
    if (cut.cols == 1 && cut.rows == 1)
        return failed;
    const auto cols = static_cast<std::uint32_t>(cut.cols);
    const auto rows = static_cast<std::uint32_t>(cut.rows);
    const std::uint64_t samples = std::uint64_t{cols} * rows;
    if (samples > SIZE_MAX)
        return failed;
    const std::unique_ptr<std::uint8_t[], free_deleter> grey(
        static_cast<std::uint8_t *>(base::alloc::malloc(static_cast<std::size_t>(samples))));
    if (!grey)
        return failed;

    // Only the cut-out is ever looked at, so only it is converted, straight into place.
    for (std::uint32_t y = 0; y < rows; ++y) {
        const std::size_t at = (static_cast<std::size_t>(cut.top) + y) * width + cut.left;
        k.grey_row(pixels + at * 4, cols, grey.get() + std::size_t{y} * cols);
    }
    const int mean = mean_of(grey.get(), static_cast<std::size_t>(samples));

    std::uint8_t face[side * side];
    ovra_img_resize_interlinear_fast(grey.get(), cut.cols, cut.rows, face);
    const edge_sums edges = edges_in(face, regions_of(landmarks, cut));
    if (edges.pixels == 0)
        return failed; // no region holds a pixel: nothing to measure sharpness on

    const int sharpness = sharpness_score(edges, mean);
    const int pose = pose_score(angles[0], angles[1]);
    const int brightness = brightness_score(mean);
    const int symmetry = symmetry_score(grey.get(), cols, rows);
    const int aspect = aspect_score(width, height);
    result->sharpness_score = static_cast<std::uint8_t>(sharpness);
    result->pose_score = static_cast<std::uint8_t>(pose);
    result->brightness_score = static_cast<std::uint8_t>(brightness);
    result->symmetry_score = static_cast<std::uint8_t>(symmetry);
    result->aspect_score = static_cast<std::uint8_t>(aspect);
    result->quality_score =
        static_cast<std::uint8_t>(quality_score(sharpness, pose, brightness, symmetry, aspect));
    return 0;
}

} // namespace ovra::image

extern "C" uint8_t ovra_iqa(const uint8_t *pixels, uint32_t width, uint32_t height,
                            const uint16_t *landmarks, const float *angles, ovra_fr_score *result)
{
    if (pixels == nullptr || landmarks == nullptr || angles == nullptr || result == nullptr) {
        OVRA_LOG(2, "[libovra]Input is NULL!!\n");
        return 255;
    }
    return ovra::image::iqa_with(ovra::image::best_kernels(), pixels, width, height, landmarks,
                                 angles, result);
}
