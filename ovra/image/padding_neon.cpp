// NEON kernel of the padding: a canvas row as 64-byte copies of the source row followed by
// 128-byte grey stores, each a pair of four-register loads and stores (32 bytes in one
// instruction), which no intrinsic spells, so the two loops are written out. What is left
// of each part, below a block, goes in 16-byte vectors whose last one overlaps the one before
// it instead of finishing byte by byte.
#include "ovra/image/kernels.h"

#include <arm_neon.h>

namespace ovra::image {

namespace {

constexpr std::uint32_t lane = 16;
constexpr std::uint32_t copy_block = 64;
constexpr std::uint32_t fill_block = 128;

// The part below a block: 16-byte vectors, the last one ending at n.
void copy_tail(const std::uint8_t *src, std::uint32_t n, std::uint8_t *dst)
{
    if (n < lane) {
        __builtin_memcpy(dst, src, n);
        return;
    }
    for (std::uint32_t k = 0; k + lane < n; k += lane)
        vst1q_u8(dst + k, vld1q_u8(src + k));
    vst1q_u8(dst + n - lane, vld1q_u8(src + n - lane));
}

void fill_tail(std::uint8_t *dst, std::uint32_t n)
{
    if (n < lane) {
        __builtin_memset(dst, 128, n);
        return;
    }
    const uint8x16_t grey = vdupq_n_u8(128);
    for (std::uint32_t k = 0; k + lane < n; k += lane)
        vst1q_u8(dst + k, grey);
    vst1q_u8(dst + n - lane, grey);
}

void copy(const std::uint8_t *src, std::uint32_t n, std::uint8_t *dst)
{
    std::uint32_t blocks = n / copy_block;
    if (blocks != 0) {
        asm volatile("1:\n\t"
                     "vld1.8 {d0-d3}, [%[src]]!\n\t"
                     "vld1.8 {d4-d7}, [%[src]]!\n\t"
                     "subs %[blocks], %[blocks], #1\n\t"
                     "vst1.8 {d0-d3}, [%[dst]]!\n\t"
                     "vst1.8 {d4-d7}, [%[dst]]!\n\t"
                     "bne 1b"
                     : [src] "+r"(src), [dst] "+r"(dst), [blocks] "+r"(blocks)
                     :
                     : "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "cc", "memory");
    }
    copy_tail(src, n % copy_block, dst);
}

void fill(std::uint8_t *dst, std::uint32_t n)
{
    std::uint32_t blocks = n / fill_block;
    if (blocks != 0) {
        asm volatile("vmov.i8 q0, #128\n\t"
                     "vmov.i8 q1, #128\n"
                     "1:\n\t"
                     "vst1.8 {d0-d3}, [%[dst]]!\n\t"
                     "vst1.8 {d0-d3}, [%[dst]]!\n\t"
                     "subs %[blocks], %[blocks], #1\n\t"
                     "vst1.8 {d0-d3}, [%[dst]]!\n\t"
                     "vst1.8 {d0-d3}, [%[dst]]!\n\t"
                     "bne 1b"
                     : [dst] "+r"(dst), [blocks] "+r"(blocks)
                     :
                     : "d0", "d1", "d2", "d3", "cc", "memory");
    }
    fill_tail(dst, n % fill_block);
}

} // namespace

void pad_row_neon(const std::uint8_t *src, std::uint32_t n, std::uint8_t *dst, std::uint32_t total)
{
    copy(src, n, dst);
    fill(dst + n, total - n);
}

} // namespace ovra::image
