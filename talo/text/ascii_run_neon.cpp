// The rest of a long ASCII run with NEON (32-bit ARM): 16 bytes a step, tested together for
// a byte that is 0 or from 0x80 (b | (b - 1) has its top bit set exactly for those), then
// words and bytes as the plain form.
//
// This file is built with -mfpu=neon for 32-bit ARM; the default armhf target has no NEON,
// so nothing here may be shared with other files (no inline function or template of a common
// header, which the linker could pick from this file for all of them), and the converters
// call it only when the kernel reports NEON.
#include "talo/text/ascii_run.h"

#if defined(__arm__) && defined(__ARM_NEON)

#include <arm_neon.h>
#include <sys/auxv.h>

namespace talo::charset {

std::size_t ascii_bulk_neon(std::uint8_t *dst, const std::uint8_t *src, std::size_t max)
{
    std::size_t n = 0;
    const uint8x16_t one = vdupq_n_u8(1);
    for (; max - n >= 16; n += 16) {
        const uint8x16_t v = vld1q_u8(src + n);
        const uint8x16_t marks = vorrq_u8(v, vsubq_u8(v, one));
        const uint8x8_t half = vorr_u8(vget_low_u8(marks), vget_high_u8(marks));
        const uint32x2_t words = vreinterpret_u32_u8(half);
        if (((vget_lane_u32(words, 0) | vget_lane_u32(words, 1)) & 0x80808080u) != 0)
            break;
        vst1q_u8(dst + n, v);
    }
    for (; max - n >= 4; n += 4) {
        std::uint32_t w;
        __builtin_memcpy(&w, src + n, sizeof w);
        if (((w | (w - 0x01010101u)) & 0x80808080u) != 0)
            break;
        __builtin_memcpy(dst + n, &w, sizeof w);
    }
    for (; n < max; ++n) {
        const std::uint8_t b = src[n];
        if (b == 0 || b >= 0x80)
            break;
        dst[n] = b;
    }
    return n;
}

bool neon_supported()
{
    return (getauxval(AT_HWCAP) & HWCAP_ARM_NEON) != 0;
}

} // namespace talo::charset

#else

namespace talo::charset {

std::size_t ascii_bulk_neon(std::uint8_t *dst, const std::uint8_t *src, std::size_t max)
{
    return ascii_bulk_plain(dst, src, max);
}

bool neon_supported()
{
    return false;
}

} // namespace talo::charset

#endif
