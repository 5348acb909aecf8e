// SSE4.1 kernel of the grey conversion: eight pixels per step. pmaddubsw multiplies the
// pixel bytes by the signed weights (38, 75, 15, 0) and adds pairs, and the two pair sums
// of a pixel are added in 16 bits: 38 R + 75 G + 15 B is at most 32640, so nothing
// saturates.
#include "ovra/image/kernels.h"

#include <smmintrin.h>

namespace ovra::image {

void grey_row_sse41(const std::uint8_t *rgba, std::uint32_t n, std::uint8_t *grey)
{
    const __m128i w = _mm_setr_epi8(38, 75, 15, 0, 38, 75, 15, 0, 38, 75, 15, 0, 38, 75, 15, 0);
    std::uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i m0 =
            _mm_maddubs_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(rgba + i * 4)), w);
        const __m128i m1 = _mm_maddubs_epi16(
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(rgba + i * 4 + 16)), w);
        const __m128i s = _mm_srli_epi16(_mm_hadd_epi16(m0, m1), 7);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(grey + i), _mm_packus_epi16(s, s));
    }
    for (; i < n; ++i) {
        const std::uint8_t *p = rgba + i * 4;
        grey[i] = static_cast<std::uint8_t>((38 * p[0] + 75 * p[1] + 15 * p[2]) >> 7);
    }
}

} // namespace ovra::image
