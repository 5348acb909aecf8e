// SSE4.1 kernel of the padding: a canvas row as 16-byte copies of the source row followed by
// 16-byte grey stores. The last vector of each part overlaps the one before it instead of
// finishing byte by byte.
#include "ovra/image/kernels.h"

#include <smmintrin.h>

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
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + k),
                         _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + k)));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + n - lane),
                     _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + n - lane)));
}

void fill(std::uint8_t *dst, std::uint32_t n)
{
    if (n < lane) {
        __builtin_memset(dst, 128, n);
        return;
    }
    const __m128i grey = _mm_set1_epi8(static_cast<char>(128));
    for (std::uint32_t k = 0; k + lane <= n; k += lane)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + k), grey);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + n - lane), grey);
}

} // namespace

void pad_row_sse41(const std::uint8_t *src, std::uint32_t n, std::uint8_t *dst, std::uint32_t total)
{
    copy(src, n, dst);
    fill(dst + n, total - n);
}

} // namespace ovra::image
