// AVX2 kernel of the grey conversion: sixteen pixels per step, as the SSE4.1 kernel does
// eight (38 R + 75 G + 15 B is at most 32640, so nothing saturates).
#include "ovra/image/kernels.h"

#include <immintrin.h>

namespace ovra::image {

void grey_row_avx2(const std::uint8_t *rgba, std::uint32_t n, std::uint8_t *grey)
{
    const __m256i w = _mm256_setr_epi8(38, 75, 15, 0, 38, 75, 15, 0, 38, 75, 15, 0, 38, 75, 15, 0,
                                       38, 75, 15, 0, 38, 75, 15, 0, 38, 75, 15, 0, 38, 75, 15, 0);
    // hadd and packus work per 128-bit half: the four-pixel groups come out as 0, 2, 1, 3.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    std::uint32_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i m0 = _mm256_maddubs_epi16(
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(rgba + i * 4)), w);
        const __m256i m1 = _mm256_maddubs_epi16(
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(rgba + i * 4 + 32)), w);
        const __m256i s = _mm256_srli_epi16(_mm256_hadd_epi16(m0, m1), 7);
        const __m256i packed =
            _mm256_permutevar8x32_epi32(_mm256_packus_epi16(s, _mm256_setzero_si256()), order);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(grey + i), _mm256_castsi256_si128(packed));
    }
    for (; i < n; ++i) {
        const std::uint8_t *p = rgba + i * 4;
        grey[i] = static_cast<std::uint8_t>((38 * p[0] + 75 * p[1] + 15 * p[2]) >> 7);
    }
}

} // namespace ovra::image
