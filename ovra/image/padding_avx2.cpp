// AVX2 kernel of the padding: a canvas row as 32-byte copies of the source row followed by
// 32-byte grey stores. The last vector of each part overlaps the one before it instead of
// finishing byte by byte.
#include "ovra/image/kernels.h"

#include <immintrin.h>

namespace ovra::image {

namespace {

constexpr std::uint32_t lane = 32;

void copy(const std::uint8_t *src, std::uint32_t n, std::uint8_t *dst)
{
    if (n < lane) {
        __builtin_memcpy(dst, src, n);
        return;
    }
    for (std::uint32_t k = 0; k + lane <= n; k += lane)
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + k),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + k)));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + n - lane),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + n - lane)));
}

void fill(std::uint8_t *dst, std::uint32_t n)
{
    if (n < lane) {
        __builtin_memset(dst, 128, n);
        return;
    }
    const __m256i grey = _mm256_set1_epi8(static_cast<char>(128));
    for (std::uint32_t k = 0; k + lane <= n; k += lane)
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + k), grey);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + n - lane), grey);
}

} // namespace

void pad_row_avx2(const std::uint8_t *src, std::uint32_t n, std::uint8_t *dst, std::uint32_t total)
{
    copy(src, n, dst);
    fill(dst + n, total - n);
}

} // namespace ovra::image
