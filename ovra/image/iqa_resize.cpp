// The quality assessment's own resize of the grey cut-out to 40 x 40: bilinear in 11-bit
// fixed point, the source positions of each axis accumulated once in float.
#include "ovra/image/image_quality.h"
#include "ovra/log.h"

#include <array>
#include <cmath>
#include <cstring>

namespace ovra::image {

namespace {

constexpr int side = iqa_side;

// Per destination index on one axis: the source sample and, where it is interpolated, the
// weight of the next sample (11 fraction bits).
struct axis_plan {
    std::array<std::int32_t, side> index;
    std::array<std::int32_t, side> weight;
    std::array<bool, side> interpolated;
};

// Indices below `first` repeat the first sample and above `last` the last one; those in
// between are interpolated, the first at (first + 0.5) * s - 0.5, each next one s further.
axis_plan plan_axis(std::int32_t n)
{
    const auto s = static_cast<float>(n / 40.0);
    const double sd = s;
    std::int32_t first = 0, last = side - 1;
    if (s < 1.0f) {
        first = static_cast<std::int32_t>(std::ceil(0.5 / sd - 0.5));
        last = static_cast<std::int32_t>(std::ceil((n - 1 + 0.5) / sd - 0.5 - 1));
    }
    axis_plan p{};
    auto pos = static_cast<float>((first + 0.5) * sd - 0.5);
    for (int j = 0; j < side; ++j) {
        if (j < first) {
            p.index[j] = 0;
        } else if (j > last) {
            p.index[j] = n - 1;
        } else {
            const auto i = static_cast<std::int32_t>(pos);
            p.index[j] = i < 0 ? 0 : (i < n ? i : n - 1); // float drift never leaves the axis
            p.weight[j] = static_cast<std::int32_t>((pos - static_cast<float>(i)) * 2048.0f);
            p.interpolated[j] = true;
            pos += s;
        }
    }
    return p;
}

// The sample after i; on the last sample its weight is 0 and it is never behind the
// cut-out's end.
std::int32_t next(std::int32_t i, std::int32_t n)
{
    return i + 1 < n ? i + 1 : n - 1;
}

std::int32_t blend(std::int32_t a, std::int32_t b, std::int32_t w)
{
    return a + (((b - a) * w) >> 11);
}

} // namespace

int ovra_img_resize_interlinear_fast(const std::uint8_t *src, std::int32_t cw, std::int32_t ch,
                                     std::uint8_t *dst)
{
    if (cw < 1 || ch < 1) {
        OVRA_LOG(2, "[libovra]Error! InterLinearFast: wrong input!\n");
        return -1;
    }
    if (cw == side && ch == side) {
        std::memcpy(dst, src, side * side);
        return 0;
    }
    const axis_plan px = plan_axis(cw);
    const axis_plan py = plan_axis(ch);
    for (int y = 0; y < side; ++y) {
        std::uint8_t *out = dst + y * side;
        const std::int32_t r = py.index[y];
        const std::uint8_t *upper = src + static_cast<std::ptrdiff_t>(r) * cw;
        if (!py.interpolated[y]) {
            // A border row: interpolated along the row only.
            for (int x = 0; x < side; ++x) {
                const std::int32_t i = px.index[x];
                out[x] = static_cast<std::uint8_t>(
                    px.interpolated[x] ? blend(upper[i], upper[next(i, cw)], px.weight[x])
                                       : upper[i]);
            }
            continue;
        }
        const std::uint8_t *lower = src + static_cast<std::ptrdiff_t>(next(r, ch)) * cw;
        const std::int32_t wy = py.weight[y];
        for (int x = 0; x < side; ++x) {
            const std::int32_t i = px.index[x];
            if (!px.interpolated[x]) {
                // A border column of an interpolated row: down the column only.
                out[x] = static_cast<std::uint8_t>(blend(upper[i], lower[i], wy));
                continue;
            }
            const std::int32_t i1 = next(i, cw), wx = px.weight[x];
            const std::int32_t t = upper[i] * 2048 + wx * (upper[i1] - upper[i]);
            const std::int32_t u = lower[i] * 2048 + wx * (lower[i1] - lower[i]);
            out[x] = static_cast<std::uint8_t>((t + ((wy * (u - t)) >> 11)) >> 11);
        }
    }
    return 0;
}

} // namespace ovra::image
