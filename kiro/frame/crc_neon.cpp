// The frame CRC by folding with NEON vmull.p8 (32-bit ARM), which multiplies eight pairs of
// bytes without carries. The blocks are 64 bytes, laid from the end of the data: the bytes
// before the first whole block go through the table loop. Byte t of a block, moved D bits
// on, is congruent to the byte times K_t = x^(8 (63 - t) + D) mod P, a product of degree
// below 40: four vmull.p8 per eight bytes, one for each byte of the K_t, and the XOR of all
// of them over the block is a 40-bit polynomial congruent to the block moved D bits on.
// With D = 512 it goes into the last five bytes of the next block; the last block is moved by
// D = 32 instead, which is its CRC but for one more step of the table on the top byte.
//
// The K_t are stored as 32-bit words, so one four-way de-interleaving load gives the four
// byte planes of eight of them.
//
// This file is built with -mfpu=neon for 32-bit ARM; the default armhf target has no NEON,
// so nothing here may be shared with other files (no inline function or template of a common
// header, which the linker could pick from this file for all of them), and the CRC calls it
// only when the kernel reports NEON.

#include "kiro/frame/crc_paths.h"

#if defined(__arm__) && defined(__ARM_NEON)

#include <arm_neon.h>
#include <sys/auxv.h>

namespace kiro::frame {

namespace {

constexpr std::size_t block = 64;

struct block_constants {
    std::uint32_t k[block];
};

constexpr block_constants make_constants(unsigned distance_bits)
{
    block_constants c{};
    for (unsigned t = 0; t < block; ++t)
        c.k[t] = crc_xpow_mod(8 * (block - 1 - t) + distance_bits);
    return c;
}

constexpr block_constants onto_next = make_constants(8 * block);
constexpr block_constants to_crc = make_constants(32);

struct data_block {
    uint8x16_t q0, q1, q2, q3;
};

__attribute__((always_inline)) inline data_block load_block(const std::uint8_t *p)
{
    return {vld1q_u8(p), vld1q_u8(p + 16), vld1q_u8(p + 32), vld1q_u8(p + 48)};
}

__attribute__((always_inline)) inline void store_block(std::uint8_t *p, const data_block &b)
{
    vst1q_u8(p, b.q0);
    vst1q_u8(p + 16, b.q1);
    vst1q_u8(p + 32, b.q2);
    vst1q_u8(p + 48, b.q3);
}

// The products of the eight bytes x with the four byte planes of eight constants, added
// into sum (or starting it).
struct products {
    uint16x8_t p0, p1, p2, p3;
};

__attribute__((always_inline)) inline products multiply(uint8x8_t x, const std::uint32_t *k)
{
    const uint8x8x4_t c = vld4_u8(reinterpret_cast<const std::uint8_t *>(k));
    const poly8x8_t px = vreinterpret_p8_u8(x);
    return {vreinterpretq_u16_p16(vmull_p8(px, vreinterpret_p8_u8(c.val[0]))),
            vreinterpretq_u16_p16(vmull_p8(px, vreinterpret_p8_u8(c.val[1]))),
            vreinterpretq_u16_p16(vmull_p8(px, vreinterpret_p8_u8(c.val[2]))),
            vreinterpretq_u16_p16(vmull_p8(px, vreinterpret_p8_u8(c.val[3])))};
}

__attribute__((always_inline)) inline void add(products &sum, uint8x8_t x, const std::uint32_t *k)
{
    const products more = multiply(x, k);
    sum.p0 = veorq_u16(sum.p0, more.p0);
    sum.p1 = veorq_u16(sum.p1, more.p1);
    sum.p2 = veorq_u16(sum.p2, more.p2);
    sum.p3 = veorq_u16(sum.p3, more.p3);
}

// The block moved on by the constants' distance, as a polynomial of degree below 40: its low
// 32 bits in lane 0, the rest in lane 1. Always inlined and written out: a call or a loop
// would take the block out of the registers, even in size-optimised builds.
__attribute__((always_inline)) inline uint32x2_t fold(const data_block &b, const block_constants &c)
{
    const std::uint32_t *k = c.k;
    products sum = multiply(vget_low_u8(b.q0), k);
    add(sum, vget_high_u8(b.q0), k + 8);
    add(sum, vget_low_u8(b.q1), k + 16);
    add(sum, vget_high_u8(b.q1), k + 24);
    add(sum, vget_low_u8(b.q2), k + 32);
    add(sum, vget_high_u8(b.q2), k + 40);
    add(sum, vget_low_u8(b.q3), k + 48);
    add(sum, vget_high_u8(b.q3), k + 56);
    // Plane j's products weigh x^(8 j): the lanes' sums of planes 0 and 1, and of 2 and 3,
    // as 24-bit terms, then the two together as 40-bit ones.
    const uint16x4_t g0 = veor_u16(vget_low_u16(sum.p0), vget_high_u16(sum.p0));
    const uint16x4_t g1 = veor_u16(vget_low_u16(sum.p1), vget_high_u16(sum.p1));
    const uint16x4_t g2 = veor_u16(vget_low_u16(sum.p2), vget_high_u16(sum.p2));
    const uint16x4_t g3 = veor_u16(vget_low_u16(sum.p3), vget_high_u16(sum.p3));
    const uint32x4_t low = veorq_u32(vmovl_u16(g0), vshll_n_u16(g1, 8));
    const uint32x4_t high = veorq_u32(vmovl_u16(g2), vshll_n_u16(g3, 8));
    const uint32x2_t low2 = veor_u32(vget_low_u32(low), vget_high_u32(low));
    const uint32x2_t high2 = veor_u32(vget_low_u32(high), vget_high_u32(high));
    const uint32x4_t terms =
        vreinterpretq_u32_u64(veorq_u64(vmovl_u32(low2), vshll_n_u32(high2, 16)));
    return veor_u32(vget_low_u32(terms), vget_high_u32(terms));
}

template <bool copy>
std::uint32_t fold_all(std::uint32_t running, std::uint8_t *dst, const std::uint8_t *p,
                       std::size_t n)
{
    if (n < block)
        return copy ? crc_copy_sliced(running, dst, p, n) : crc_update_sliced(running, p, n);
    const std::size_t head = n % block;
    running = copy ? crc_copy_sliced(running, dst, p, head) : crc_update_sliced(running, p, head);
    std::size_t at = head;

    data_block b = load_block(p + at);
    if constexpr (copy)
        store_block(dst + at, b);
    // The running value goes onto the block's first four bytes, most significant first.
    b.q0 = veorq_u8(
        b.q0, vreinterpretq_u8_u32(vsetq_lane_u32(__builtin_bswap32(running), vdupq_n_u32(0), 0)));
    for (at += block; at < n; at += block) {
        const uint32x2_t carried = fold(b, onto_next);
        b = load_block(p + at);
        if constexpr (copy)
            store_block(dst + at, b);
        // The 40-bit polynomial into the last five bytes, its lowest byte last.
        b.q3 = vcombine_u8(vget_low_u8(b.q3),
                           veor_u8(vget_high_u8(b.q3), vrev64_u8(vreinterpret_u8_u32(carried))));
    }
    const uint32x2_t r = fold(b, to_crc);
    return crc_byte_table.entry[vget_lane_u32(r, 1)] ^ vget_lane_u32(r, 0);
}

} // namespace

std::uint32_t crc_update_neon(std::uint32_t running, const std::uint8_t *data, std::size_t size)
{
    return fold_all<false>(running, nullptr, data, size);
}

std::uint32_t crc_copy_neon(std::uint32_t running, std::uint8_t *dst, const std::uint8_t *src,
                            std::size_t size)
{
    return fold_all<true>(running, dst, src, size);
}

bool neon_supported()
{
    return (getauxval(AT_HWCAP) & HWCAP_ARM_NEON) != 0;
}

} // namespace kiro::frame

#else

namespace kiro::frame {

std::uint32_t crc_update_neon(std::uint32_t running, const std::uint8_t *data, std::size_t size)
{
    return crc_update_sliced(running, data, size);
}

std::uint32_t crc_copy_neon(std::uint32_t running, std::uint8_t *dst, const std::uint8_t *src,
                            std::size_t size)
{
    return crc_copy_sliced(running, dst, src, size);
}

bool neon_supported()
{
    return false;
}

} // namespace kiro::frame

#endif
