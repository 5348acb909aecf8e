// The NEON path of the Internet checksum (32-bit ARM). VPADAL.U16 adds each pair of
// neighbouring 16-bit words into a 32-bit lane in one instruction; a lane gains at most
// 2 * 65535 per step, so 32-bit lanes are widened to 64 bits before 32768 steps.
//
// Built with -mfpu=neon, and called only when the kernel reports NEON: nothing here may be
// shared with other files (no inline function or template of a common header).

#include "talo/misc/checksum_wide.h"

#if defined(__arm__) && defined(__ARM_NEON)

#include <arm_neon.h>
#include <sys/auxv.h>

namespace talo::csum {

uint64_t sum_neon(const uint8_t *p, std::size_t n)
{
    // Steps of four vectors per chunk; with the single-vector steps at its end no lane takes
    // more than 32003 steps, below the 32768 that fit.
    constexpr std::size_t max_steps = 32000;
    uint64x2_t total = vdupq_n_u64(0);
    while (n > 0) {
        const std::size_t chunk = n < max_steps * 64 ? n : max_steps * 64;
        const uint8_t *end = p + chunk;
        uint32x4_t a0 = vdupq_n_u32(0), a1 = a0, a2 = a0, a3 = a0;
        for (; end - p >= 64; p += 64) {
            a0 = vpadalq_u16(a0, vreinterpretq_u16_u8(vld1q_u8(p)));
            a1 = vpadalq_u16(a1, vreinterpretq_u16_u8(vld1q_u8(p + 16)));
            a2 = vpadalq_u16(a2, vreinterpretq_u16_u8(vld1q_u8(p + 32)));
            a3 = vpadalq_u16(a3, vreinterpretq_u16_u8(vld1q_u8(p + 48)));
        }
        for (; p < end; p += 16)
            a0 = vpadalq_u16(a0, vreinterpretq_u16_u8(vld1q_u8(p)));
        total = vpadalq_u32(total, a0);
        total = vpadalq_u32(total, a1);
        total = vpadalq_u32(total, a2);
        total = vpadalq_u32(total, a3);
        n -= chunk;
    }
    return vgetq_lane_u64(total, 0) + vgetq_lane_u64(total, 1);
}

bool neon_usable()
{
    return (getauxval(AT_HWCAP) & HWCAP_ARM_NEON) != 0;
}

} // namespace talo::csum

#else

namespace talo::csum {

uint64_t sum_neon(const uint8_t *, std::size_t)
{
    return 0;
}

bool neon_usable()
{
    return false;
}

} // namespace talo::csum

#endif
