// NEON kernel of the padding: a canvas row as 16-byte copies of the source row followed by
// 16-byte grey stores. The last vector of each part overlaps the one before it instead of
// finishing byte by byte.
#include "ovra/image/kernels.h"

#include <arm_neon.h>

namespace ovra::image {

namespace {

constexpr std::uint32_t lane = 16;

void copy(const std::uint8_t *src, std::uint32_t n, std::uint8_t *dst)
{
    if (n < lane) {
        __builtin_memcpy(dst, src, n);
        return;
    }
    for (std::uint32_t k = 0; k + lane <= n; k += lane)
        vst1q_u8(dst + k, vld1q_u8(src + k));
    vst1q_u8(dst + n - lane, vld1q_u8(src + n - lane));
}

void fill(std::uint8_t *dst, std::uint32_t n)
{
    if (n < lane) {
        __builtin_memset(dst, 128, n);
        return;
    }
    const uint8x16_t grey = vdupq_n_u8(128);
    for (std::uint32_t k = 0; k + lane <= n; k += lane)
        vst1q_u8(dst + k, grey);
    vst1q_u8(dst + n - lane, grey);
}

} // namespace

void pad_row_neon(const std::uint8_t *src, std::uint32_t n, std::uint8_t *dst, std::uint32_t total)
{
    copy(src, n, dst);
    fill(dst + n, total - n);
}

} // namespace ovra::image
