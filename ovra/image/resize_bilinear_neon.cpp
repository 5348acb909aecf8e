// NEON kernels of the bilinear resize: two destination pixels (eight 16-bit samples) per
// vector. Every product of a 7-bit fraction and a sample difference fits 16 bits
// (127 * 255), so a 16-bit multiply and an arithmetic shift give the exact results.
#include "ovra/image/kernels.h"

#include <arm_neon.h>

namespace ovra::image {

namespace {

// a + ((f * (b - a)) >> 7) on eight samples.
inline __attribute__((always_inline)) int16x8_t lerp(int16x8_t a, int16x8_t b, int16x8_t f)
{
    return vaddq_s16(a, vshrq_n_s16(vmulq_s16(vsubq_s16(b, a), f), 7));
}

inline __attribute__((always_inline)) int16x8_t widen(uint32x2_t pixels)
{
    return vreinterpretq_s16_u16(vmovl_u8(vreinterpret_u8_u32(pixels)));
}

uint8x16_t alpha_mask()
{
    return vreinterpretq_u8_u32(vdupq_n_u32(0xff000000u));
}

} // namespace

void bl_hline_neon(const std::uint8_t *row, const std::uint32_t *xofs, const std::uint16_t *xfrac,
                   std::uint32_t inner, std::uint32_t width, std::int16_t *out)
{
    std::uint32_t i = 0;
    for (; i + 2 <= inner; i += 2) {
        // The 8 bytes at each offset are the pixel and its right neighbour.
        const uint8x8_t p0 = vld1_u8(row + xofs[i]);
        const uint8x8_t p1 = vld1_u8(row + xofs[i + 1]);
        const uint32x2x2_t ab = vuzp_u32(vreinterpret_u32_u8(p0), vreinterpret_u32_u8(p1));
        const int16x8_t f = vcombine_s16(vdup_n_s16(static_cast<std::int16_t>(xfrac[i])),
                                         vdup_n_s16(static_cast<std::int16_t>(xfrac[i + 1])));
        vst1q_s16(out + i * 4, lerp(widen(ab.val[0]), widen(ab.val[1]), f));
    }
    for (; i < inner; ++i) {
        const std::uint8_t *p = row + xofs[i];
        const std::int32_t fx = xfrac[i];
        for (int c = 0; c < 4; ++c)
            out[i * 4 + c] = static_cast<std::int16_t>(p[c] + ((fx * (p[c + 4] - p[c])) >> 7));
    }
    for (; i < width; ++i) {
        for (int c = 0; c < 4; ++c)
            out[i * 4 + c] = row[xofs[i] + c];
    }
}

namespace {

#define ALWAYS_INLINE inline __attribute__((always_inline))

// The blends of the fused row in their other form: a + ((f (b - a)) >> 7) is
// ((128 - f) a + f b) >> 7 (a plus the floor of f (b - a) / 128 is the floor of the sum over
// 128), whose products of bytes are one widening multiply and one widening multiply-add,
// and whose sums, at most 128 * 255, narrow back to bytes with one shift.
ALWAYS_INLINE uint8x8_t blend(uint8x8_t a, uint8x8_t b, uint8x8_t wa, uint8x8_t wb)
{
    return vshrn_n_u16(vmlal_u8(vmull_u8(a, wa), b, wb), 7);
}

// The horizontal step for two columns whose source pixels and right neighbours are the 8
// bytes p and q, with the weights spread over the samples of the two pixels.
ALWAYS_INLINE uint8x8_t hblend2(uint8x8_t p, uint8x8_t q, uint8x8_t wa, uint8x8_t wb)
{
    const uint32x2x2_t ab = vtrn_u32(vreinterpret_u32_u8(p), vreinterpret_u32_u8(q));
    return blend(vreinterpret_u8_u32(ab.val[0]), vreinterpret_u8_u32(ab.val[1]), wa, wb);
}

// The fractions of four columns, spread over their pixels' samples (two columns to a
// vector), and their complements to 128.
struct weights4 {
    uint8x8_t f01, f23, w01, w23;
};

ALWAYS_INLINE weights4 spread4(const std::uint8_t *spread, uint8x16_t full)
{
    const uint8x16_t f = vld1q_u8(spread);
    const uint8x16_t w = vsubq_u8(full, f);
    return {vget_low_u8(f), vget_high_u8(f), vget_low_u8(w), vget_high_u8(w)};
}

} // namespace

// Four columns a step: their 8-byte source pairs are gathered from both rows (column i < inner
// has its right neighbour within the row) and blended two columns to a vector.
void bl_row_neon(const std::uint8_t *upper, const std::uint8_t *lower, const bl_columns &cols,
                 std::int16_t fy, std::uint8_t *out)
{
    const std::uint32_t inner = cols.inner, width = cols.width;
    const std::uint32_t *xofs = cols.xofs;
    const std::uint16_t *xfrac = cols.xfrac;
    const std::uint8_t *spread = cols.spread;
    const uint8x16_t alpha = alpha_mask();
    const uint8x16_t full = vdupq_n_u8(128);
    std::uint32_t i = 0;
    if (fy == 0) {
        for (; i + 4 <= inner; i += 4) {
            const weights4 w = spread4(spread + i * 4, full);
            const uint8x8_t t01 =
                hblend2(vld1_u8(upper + xofs[i]), vld1_u8(upper + xofs[i + 1]), w.w01, w.f01);
            const uint8x8_t t23 =
                hblend2(vld1_u8(upper + xofs[i + 2]), vld1_u8(upper + xofs[i + 3]), w.w23, w.f23);
            vst1q_u8(out + i * 4, vorrq_u8(vcombine_u8(t01, t23), alpha));
        }
    } else {
        const uint8x8_t vf = vdup_n_u8(static_cast<std::uint8_t>(fy));
        const uint8x8_t vw = vdup_n_u8(static_cast<std::uint8_t>(128 - fy));
        for (; i + 4 <= inner; i += 4) {
            const weights4 w = spread4(spread + i * 4, full);
            const std::uint32_t o0 = xofs[i], o1 = xofs[i + 1], o2 = xofs[i + 2], o3 = xofs[i + 3];
            const uint8x8_t t01 = hblend2(vld1_u8(upper + o0), vld1_u8(upper + o1), w.w01, w.f01);
            const uint8x8_t t23 = hblend2(vld1_u8(upper + o2), vld1_u8(upper + o3), w.w23, w.f23);
            const uint8x8_t b01 = hblend2(vld1_u8(lower + o0), vld1_u8(lower + o1), w.w01, w.f01);
            const uint8x8_t b23 = hblend2(vld1_u8(lower + o2), vld1_u8(lower + o3), w.w23, w.f23);
            const uint8x16_t v = vcombine_u8(blend(t01, b01, vw, vf), blend(t23, b23, vw, vf));
            vst1q_u8(out + i * 4, vorrq_u8(v, alpha));
        }
    }
    for (; i < width; ++i) {
        const std::uint32_t off = xofs[i];
        const std::uint32_t right = i < inner ? off + 4 : off;
        const std::int32_t fx = i < inner ? xfrac[i] : 0;
        for (int c = 0; c < 3; ++c) {
            const std::int32_t a = upper[off + c], b = upper[right + c];
            const std::int32_t top = a + ((fx * (b - a)) >> 7);
            std::int32_t value = top;
            if (fy != 0) {
                const std::int32_t cc = lower[off + c], d = lower[right + c];
                const std::int32_t bottom = cc + ((fx * (d - cc)) >> 7);
                value = top + ((fy * (bottom - top)) >> 7);
            }
            out[i * 4 + c] = static_cast<std::uint8_t>(value);
        }
        out[i * 4 + 3] = 255;
    }
}

void bl_vline_neon(const std::int16_t *top, const std::int16_t *bottom, std::int16_t fy,
                   std::uint32_t width, std::uint8_t *out)
{
    const int16x8_t f = vdupq_n_s16(fy);
    std::uint32_t i = 0;
    for (; i + 4 <= width; i += 4) {
        const std::uint32_t n = i * 4;
        const int16x8_t r0 = lerp(vld1q_s16(top + n), vld1q_s16(bottom + n), f);
        const int16x8_t r1 = lerp(vld1q_s16(top + n + 8), vld1q_s16(bottom + n + 8), f);
        vst1q_u8(out + n, vorrq_u8(vcombine_u8(vqmovun_s16(r0), vqmovun_s16(r1)), alpha_mask()));
    }
    for (; i < width; ++i) {
        for (std::uint32_t c = i * 4; c < i * 4 + 3; ++c)
            out[c] = static_cast<std::uint8_t>(top[c] + ((fy * (bottom[c] - top[c])) >> 7));
        out[i * 4 + 3] = 255;
    }
}

void bl_pack_neon(const std::int16_t *top, std::uint32_t width, std::uint8_t *out)
{
    std::uint32_t i = 0;
    for (; i + 4 <= width; i += 4) {
        const std::uint32_t n = i * 4;
        const uint8x16_t v =
            vcombine_u8(vqmovun_s16(vld1q_s16(top + n)), vqmovun_s16(vld1q_s16(top + n + 8)));
        vst1q_u8(out + n, vorrq_u8(v, alpha_mask()));
    }
    for (; i < width; ++i) {
        for (std::uint32_t c = i * 4; c < i * 4 + 3; ++c)
            out[c] = static_cast<std::uint8_t>(top[c]);
        out[i * 4 + 3] = 255;
    }
}

} // namespace ovra::image
