// NEON kernels of the alignment warps: four columns a step. ARMv7's NEON has no double
// lanes, so each position is summed in scalar double arithmetic, as the scalar kernel sums
// it, and its rounding to float lands in a float lane. From there on only integer lanes
// and NEON's fixed-point conversion (which scales by a power of two and truncates, exactly)
// are used, no float arithmetic: NEON's flushes subnormals to zero, and the compiler
// leaves float lane comparisons to the scalar unit.
#include "ovra/tasks/face_align_kernels.h"

#include <arm_neon.h>

static_assert(sizeof(void *) == 4, "pixel addresses are kept in 32-bit lanes");

#define ALWAYS_INLINE inline __attribute__((always_inline))

namespace ovra::align {

namespace {

constexpr std::uint32_t white = 0xFFFFFFFFu;

ALWAYS_INLINE float position(const double *g, double r, double c)
{
    return static_cast<float>(*g + r + c - 0.5);
}

// (float)(g[i] + r + c - 0.5) for columns i to i + 3.
ALWAYS_INLINE float32x4_t positions(const double *g, double r, double c)
{
    return float32x4_t{position(g, r, c), position(g + 1, r, c), position(g + 2, r, c),
                       position(g + 3, r, c)};
}

ALWAYS_INLINE const std::uint8_t *address(std::uint32_t a)
{
    return reinterpret_cast<const std::uint8_t *>(static_cast<std::uintptr_t>(a));
}

// Nearest neighbour: q = trunc(2 v), saturated (positions are finite). roundf(v) lies in 0
// to limit - 1 exactly when 0 <= q < 2 limit - 1, that is -0.5 < v < limit - 0.5, and is then
// (q + 1) / 2: for v >= 0 that is floor((floor(2 v) + 1) / 2) = floor(v + 0.5), and for v in
// (-0.5, 0), where roundf gives -0, q is 0 and so is the result.
ALWAYS_INLINE int32x4_t doubled(float32x4_t v)
{
    return vcvtq_n_s32_f32(v, 1);
}

ALWAYS_INLINE uint32x4_t rounded(int32x4_t q)
{
    return vshrq_n_u32(vreinterpretq_u32_s32(vaddq_s32(q, vdupq_n_s32(1))), 1);
}

// Unsigned, so that a negative q lies above every limit; 0 for an empty frame.
ALWAYS_INLINE uint32x4_t doubled_limit(std::uint32_t limit)
{
    return vdupq_n_u32(limit > 0 ? 2 * limit - 1 : 0);
}

// Bilinear: a position v has its neighbours in the frame when 0 <= v < limit - 1. Positions
// are finite and never -0 (a sum ending with - 0.5 is +0 when it cancels, and at least 2^-54
// in magnitude otherwise), so for the bits of v read as an unsigned integer that is
// bits(v) < bits(limit - 1): positive floats order as their bits, negative ones have the top
// bit set. No position has neighbours in a frame narrower than two pixels.
ALWAYS_INLINE uint32x4_t end_bits(std::uint32_t limit)
{
    return limit >= 2 ? vreinterpretq_u32_f32(vdupq_n_f32(static_cast<float>(limit - 1)))
                      : vdupq_n_u32(0);
}

ALWAYS_INLINE uint32x4_t before(float32x4_t v, uint32x4_t end)
{
    return vcltq_u32(vreinterpretq_u32_f32(v), end);
}

// The weights of four pixels: 2048 - wy and wy as 16-bit lanes, 2048 - wx and wx as pairs of
// 32-bit lanes (pixels 0 and 1, then 2 and 3).
struct weights {
    uint16x4_t iy, wy;
    uint32x2_t ix[2], wx[2];
};

// (((2048 - wx) a + wx b) (2048 - wy) + ((2048 - wx) c + wx d) wy) >> 16 for R, G, B and
// an unused A of pixel L of four, whose samples a and b are at p and c and d a row below;
// the sum is formed column by column (a with c, b with d), the same integer.
template <int L>
ALWAYS_INLINE uint16x4_t pixel_sums(const std::uint8_t *p, std::size_t row, const weights &w)
{
    const uint16x8_t ab = vmovl_u8(vld1_u8(p)), cd = vmovl_u8(vld1_u8(p + row));
    const uint32x4_t left =
        vmlal_lane_u16(vmull_lane_u16(vget_low_u16(ab), w.iy, L), vget_low_u16(cd), w.wy, L);
    const uint32x4_t right =
        vmlal_lane_u16(vmull_lane_u16(vget_high_u16(ab), w.iy, L), vget_high_u16(cd), w.wy, L);
    const uint32x4_t sums =
        vmlaq_lane_u32(vmulq_lane_u32(left, w.ix[L / 2], L % 2), right, w.wx[L / 2], L % 2);
    return vshrn_n_u32(sums, 16);
}

} // namespace

void nearest_span_neon(const warp_source &src, const warp_span &s, std::uint8_t *out)
{
    const uint32x4_t x_limit = doubled_limit(src.width), y_limit = doubled_limit(src.height);
    const auto stride = static_cast<std::uint32_t>(src.stride);
    const uint32x4_t base = vdupq_n_u32(reinterpret_cast<std::uintptr_t>(src.pixels));
    const uint32x4_t white_at = vdupq_n_u32(reinterpret_cast<std::uintptr_t>(&white));
    std::uint32_t i = 0;
    for (; i + 4 <= s.n; i += 4) {
        const int32x4_t qx = doubled(positions(s.gx + i, s.rx, s.cx));
        const int32x4_t qy = doubled(positions(s.gy + i, s.ry, s.cy));
        const uint32x4_t in = vandq_u32(vcltq_u32(vreinterpretq_u32_s32(qx), x_limit),
                                        vcltq_u32(vreinterpretq_u32_s32(qy), y_limit));
        const uint32x4_t at = vmlaq_n_u32(vshlq_n_u32(rounded(qx), 2), rounded(qy), stride);
        // Columns outside copy the white word instead.
        const uint32x4_t from = vbslq_u32(in, vaddq_u32(base, at), white_at);
        std::uint8_t *dst = out + i * 4;
        __builtin_memcpy(dst, address(vgetq_lane_u32(from, 0)), 4);
        __builtin_memcpy(dst + 4, address(vgetq_lane_u32(from, 1)), 4);
        __builtin_memcpy(dst + 8, address(vgetq_lane_u32(from, 2)), 4);
        __builtin_memcpy(dst + 12, address(vgetq_lane_u32(from, 3)), 4);
    }
    if (i < s.n) {
        const warp_span rest{s.gx + i, s.gy + i, s.rx, s.ry, s.cx, s.cy, s.n - i};
        nearest_span_scalar(src, rest, out + i * 4);
    }
}

void bilinear_span_neon(const warp_source &src, const warp_span &s, std::uint8_t *out)
{
    const uint32x4_t x_end = end_bits(src.width), y_end = end_bits(src.height);
    const auto stride = static_cast<std::uint32_t>(src.stride);
    const uint32x4_t base = vdupq_n_u32(reinterpret_cast<std::uintptr_t>(src.pixels));
    const uint32x4_t fraction = vdupq_n_u32(4095), one = vdupq_n_u32(1), full = vdupq_n_u32(2048);
    const uint8x16_t alpha = vreinterpretq_u8_u32(vdupq_n_u32(0xFF000000u));
    const std::size_t row = src.stride;
    std::uint32_t i = 0;
    for (; i + 4 <= s.n; i += 4) {
        std::uint8_t *dst = out + i * 4;
        const float32x4_t fx = positions(s.gx + i, s.rx, s.cx);
        const float32x4_t fy = positions(s.gy + i, s.ry, s.cy);
        const uint32x4_t in = vandq_u32(before(fx, x_end), before(fy, y_end));
        const uint32x2_t halves_max = vpmax_u32(vget_low_u32(in), vget_high_u32(in));
        if (vget_lane_u32(vpmax_u32(halves_max, halves_max), 0) == 0) {
            vst1q_u32(reinterpret_cast<std::uint32_t *>(dst), vdupq_n_u32(white));
            continue;
        }
        const uint32x2_t halves_min = vpmin_u32(vget_low_u32(in), vget_high_u32(in));
        if (vget_lane_u32(vpmin_u32(halves_min, halves_min), 0) == 0) {
            // At the frame's edge: the columns outside must not be read.
            const warp_span edge{s.gx + i, s.gy + i, s.rx, s.ry, s.cx, s.cy, 4};
            bilinear_span_scalar(src, edge, dst);
            continue;
        }
        // v with 12 fraction bits, truncated (v < 2^19): the pixel is its top bits, and
        // roundf(frac(v) * 2048) is the 12 fraction bits plus one, halved.
        const uint32x4_t qx = vcvtq_n_u32_f32(fx, 12), qy = vcvtq_n_u32_f32(fy, 12);
        const uint32x4_t x0 = vshrq_n_u32(qx, 12), y0 = vshrq_n_u32(qy, 12);
        const uint32x4_t wx = vshrq_n_u32(vaddq_u32(vandq_u32(qx, fraction), one), 1);
        const uint32x4_t wy = vshrq_n_u32(vaddq_u32(vandq_u32(qy, fraction), one), 1);
        const uint32x4_t ix = vsubq_u32(full, wx);
        const weights w{vmovn_u32(vsubq_u32(full, wy)),
                        vmovn_u32(wy),
                        {vget_low_u32(ix), vget_high_u32(ix)},
                        {vget_low_u32(wx), vget_high_u32(wx)}};
        const uint32x4_t at = vaddq_u32(base, vmlaq_n_u32(vshlq_n_u32(x0, 2), y0, stride));
        const uint16x4_t p0 = pixel_sums<0>(address(vgetq_lane_u32(at, 0)), row, w);
        const uint16x4_t p1 = pixel_sums<1>(address(vgetq_lane_u32(at, 1)), row, w);
        const uint16x4_t p2 = pixel_sums<2>(address(vgetq_lane_u32(at, 2)), row, w);
        const uint16x4_t p3 = pixel_sums<3>(address(vgetq_lane_u32(at, 3)), row, w);
        // The remaining 6 bits of the shift by 22.
        const uint8x16_t rgb =
            vcombine_u8(vshrn_n_u16(vcombine_u16(p0, p1), 6), vshrn_n_u16(vcombine_u16(p2, p3), 6));
        vst1q_u8(dst, vbslq_u8(alpha, vld1q_u8(dst), rgb));
    }
    if (i < s.n) {
        const warp_span rest{s.gx + i, s.gy + i, s.rx, s.ry, s.cx, s.cy, s.n - i};
        bilinear_span_scalar(src, rest, out + i * 4);
    }
}

} // namespace ovra::align
