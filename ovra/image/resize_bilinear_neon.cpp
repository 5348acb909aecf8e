// NEON kernels of the bilinear resize: two destination pixels (eight 16-bit samples) per
// vector. Every product of a 7-bit fraction and a sample difference fits 16 bits
// (127 * 255), so a 16-bit multiply and an arithmetic shift give the exact results.
#include "ovra/image/kernels.h"

#include <arm_neon.h>

namespace ovra::image {

namespace {

// a + ((f * (b - a)) >> 7) on eight samples.
int16x8_t lerp(int16x8_t a, int16x8_t b, int16x8_t f)
{
    return vaddq_s16(a, vshrq_n_s16(vmulq_s16(vsubq_s16(b, a), f), 7));
}

int16x8_t widen(uint32x2_t pixels)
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
