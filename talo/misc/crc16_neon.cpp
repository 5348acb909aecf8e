// CRC-16/ARC folding with NEON vmull.p8 (32-bit ARM). The fold constants are 16-bit, so
// each byte of a block is multiplied by its own constant x^(8 * (15 - t) + D) mod P: two
// vmull.p8 per eight bytes give the low and high byte products, whose XOR over the block is
// a 24-bit polynomial congruent to the block moved D bits on. It goes into the last three
// bytes of the block D bits further. Four blocks are folded side by side (64 bytes a step)
// so the multiplies of one wait for nothing of another.
//
// This file is built with -mfpu=neon for 32-bit ARM; the default armhf target has no NEON,
// so nothing here may be shared with other files (no inline function or template of a common
// header, which the linker could pick from this file for all of them)
// and crc16() calls it only when the kernel reports NEON.

#include "talo/misc/crc16_fold.h"

#if defined(__arm__) && defined(__ARM_NEON)

#include <arm_neon.h>
#include <sys/auxv.h>

namespace talo::crc {

namespace {

constexpr std::size_t stride = 64; // four blocks

// Per byte t of a block: the constant x^(8 * (15 - t) + D - 1) mod P (one factor x less,
// because a product of reflected bytes comes out one place up) in the 16-bit reflected
// order; low[t] and high[t] are its two bytes.
struct byte_constants {
    uint8_t low[16];
    uint8_t high[16];
};

constexpr byte_constants make_constants(unsigned distance_bits)
{
    byte_constants c{{}, {}};
    for (unsigned t = 0; t < 16; ++t) {
        const uint16_t k = reflect16(xpow_mod(8 * (15 - t) + distance_bits - 1));
        c.low[t] = static_cast<uint8_t>(k & 0xFF);
        c.high[t] = static_cast<uint8_t>(k >> 8);
    }
    return c;
}

constexpr byte_constants stride_constants = make_constants(8 * stride);
constexpr byte_constants block_constants = make_constants(128);

struct folder {
    poly8x8_t low0, low1, high0, high1;

    explicit folder(const byte_constants &c)
        : low0(vreinterpret_p8_u8(vld1_u8(c.low))), low1(vreinterpret_p8_u8(vld1_u8(c.low + 8))),
          high0(vreinterpret_p8_u8(vld1_u8(c.high))), high1(vreinterpret_p8_u8(vld1_u8(c.high + 8)))
    {
    }

    // x moved on by the folder's distance, as a polynomial in the last three bytes. Always
    // inlined: a call would take the lanes out of the registers, even in size-optimised
    // builds.
    __attribute__((always_inline)) uint8x16_t operator()(uint8x16_t x) const
    {
        const poly8x8_t x0 = vreinterpret_p8_u8(vget_low_u8(x));
        const poly8x8_t x1 = vreinterpret_p8_u8(vget_high_u8(x));
        const uint16x8_t lo = veorq_u16(vreinterpretq_u16_p16(vmull_p8(x0, low0)),
                                        vreinterpretq_u16_p16(vmull_p8(x1, low1)));
        const uint16x8_t hi = veorq_u16(vreinterpretq_u16_p16(vmull_p8(x0, high0)),
                                        vreinterpretq_u16_p16(vmull_p8(x1, high1)));
        const uint16x4_t lo4 = veor_u16(vget_low_u16(lo), vget_high_u16(lo));
        const uint16x4_t hi4 = veor_u16(vget_low_u16(hi), vget_high_u16(hi));
        // The high byte's products weigh 2^8 more: 24-bit terms in 32-bit lanes.
        const uint32x4_t terms = veorq_u32(vmovl_u16(lo4), vshll_n_u16(hi4, 8));
        const uint32x2_t half = veor_u32(vget_low_u32(terms), vget_high_u32(terms));
        const uint32x2_t sum = veor_u32(half, vrev64_u32(half));
        // Bytes 0..2 of the sum become bytes 13..15 of a block, the rest zero.
        return vextq_u8(vdupq_n_u8(0), vreinterpretq_u8_u32(vcombine_u32(sum, sum)), 3);
    }
};

} // namespace

uint16_t crc16_neon(uint16_t crc, const uint8_t *p, std::size_t n)
{
    if (n < 2 * stride)
        return crc16_sliced(crc, p, n);

    uint8x16_t x0 = vld1q_u8(p), x1 = vld1q_u8(p + 16), x2 = vld1q_u8(p + 32),
               x3 = vld1q_u8(p + 48);
    // The CRC so far goes onto the first two bytes (x^15 in bit 0).
    const uint16_t head = static_cast<uint16_t>((p[0] | (p[1] << 8)) ^ crc);
    x0 = vsetq_lane_u8(static_cast<uint8_t>(head & 0xFF), x0, 0);
    x0 = vsetq_lane_u8(static_cast<uint8_t>(head >> 8), x0, 1);
    p += stride;
    n -= stride;

    const folder by_stride(stride_constants);
    for (; n >= stride; n -= stride, p += stride) {
        x0 = veorq_u8(by_stride(x0), vld1q_u8(p));
        x1 = veorq_u8(by_stride(x1), vld1q_u8(p + 16));
        x2 = veorq_u8(by_stride(x2), vld1q_u8(p + 32));
        x3 = veorq_u8(by_stride(x3), vld1q_u8(p + 48));
    }

    const folder by_block(block_constants);
    uint8x16_t acc = veorq_u8(by_block(x0), x1);
    acc = veorq_u8(by_block(acc), x2);
    acc = veorq_u8(by_block(acc), x3);
    for (; n >= 16; n -= 16, p += 16)
        acc = veorq_u8(by_block(acc), vld1q_u8(p));

    uint8_t last[16];
    vst1q_u8(last, acc);
    return crc16_sliced(crc16_sliced(0, last, sizeof last), p, n);
}

bool neon_supported()
{
    return (getauxval(AT_HWCAP) & HWCAP_ARM_NEON) != 0;
}

} // namespace talo::crc

#else

namespace talo::crc {

uint16_t crc16_neon(uint16_t crc, const uint8_t *p, std::size_t n)
{
    return crc16_sliced(crc, p, n);
}

bool neon_supported()
{
    return false;
}

} // namespace talo::crc

#endif
