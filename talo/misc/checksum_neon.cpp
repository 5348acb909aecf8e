// The NEON path of the Internet checksum (32-bit ARM). VPADAL.U16 adds each pair of
// neighbouring 16-bit words into a 32-bit lane in one instruction; a lane gains at most
// 2 * 65535 per step, so 32-bit lanes are widened to 64 bits before 32768 steps.
//
// The bytes after the last whole vector are summed by one more step over the 16 bytes that
// end at the data's last whole word, with the bytes already summed masked to zero; an odd
// last byte is added on its own, and data shorter than one vector is summed a word at a time.
//
// Built with -mfpu=neon, and called only when the kernel reports NEON: nothing here may be
// shared with other files (no inline function or template of a common header).

#include "talo/misc/checksum_wide.h"

#if defined(__arm__) && defined(__ARM_NEON)

#include <arm_neon.h>
#include <sys/auxv.h>

namespace talo::csum {

namespace {

// 16 zero bytes, then 16 bytes of ones: the vector at tail_mask + k keeps its last k bytes.
alignas(16) constexpr uint8_t tail_mask[32] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};

// Data shorter than one vector: its words one at a time (host order, little-endian), an
// odd last byte as a word of its own.
uint64_t short_sum(const uint8_t *p, std::size_t n)
{
    uint64_t sum = 0;
    for (; n >= 2; n -= 2, p += 2)
        sum += p[0] | unsigned{p[1]} << 8;
    return n != 0 ? sum + *p : sum;
}

} // namespace

uint64_t sum_neon(const uint8_t *p, std::size_t n)
{
    if (n < neon_block)
        return short_sum(p, n);
    // Steps of four vectors per chunk; with the single-vector steps and the tail's at its end
    // no lane takes more than 32004 steps, below the 32768 that fit.
    constexpr std::size_t max_steps = 32000;
    const uint8_t *const words_end = p + (n & ~std::size_t{1});
    uint64x2_t total = vdupq_n_u64(0);
    for (;;) {
        const auto left = static_cast<std::size_t>(words_end - p);
        const bool last = left <= max_steps * 64;
        const uint8_t *const end = p + (last ? left - left % neon_block : max_steps * 64);
        uint32x4_t a0 = vdupq_n_u32(0), a1 = a0, a2 = a0, a3 = a0;
        for (; end - p >= 64; p += 64) {
            a0 = vpadalq_u16(a0, vreinterpretq_u16_u8(vld1q_u8(p)));
            a1 = vpadalq_u16(a1, vreinterpretq_u16_u8(vld1q_u8(p + 16)));
            a2 = vpadalq_u16(a2, vreinterpretq_u16_u8(vld1q_u8(p + 32)));
            a3 = vpadalq_u16(a3, vreinterpretq_u16_u8(vld1q_u8(p + 48)));
        }
        for (; p < end; p += neon_block)
            a0 = vpadalq_u16(a0, vreinterpretq_u16_u8(vld1q_u8(p)));
        if (last && p != words_end) {
            const uint8x16_t keep = vld1q_u8(tail_mask + (words_end - p));
            const uint8x16_t tail = vandq_u8(vld1q_u8(words_end - neon_block), keep);
            a1 = vpadalq_u16(a1, vreinterpretq_u16_u8(tail));
        }
        total = vpadalq_u32(total, a0);
        total = vpadalq_u32(total, a1);
        total = vpadalq_u32(total, a2);
        total = vpadalq_u32(total, a3);
        if (last)
            break;
    }
    const uint64_t odd = (n & 1) != 0 ? *words_end : 0;
    return vgetq_lane_u64(total, 0) + vgetq_lane_u64(total, 1) + odd;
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
