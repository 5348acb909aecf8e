// AVX2 kernel of the nearest-neighbour resize, eight destination pixels per step. Where
// each four neighbouring destination pixels come from within eight source pixels (sizes
// down to about half) they are a 32-byte load and a lane permutation. Columns further apart
// are copied one by one: a gather is no faster than single loads on every CPU that has it,
// and on some it is much slower.
#include "ovra/image/kernels.h"

#include <immintrin.h>

namespace ovra::image {

namespace {

// Four destination pixels from the 32 bytes at xofs[0]: lanes 0 to 3 of the result.
__m256i four_near(const std::uint8_t *row, const std::uint32_t *xofs)
{
    const std::uint32_t base = xofs[0];
    const __m256i at = _mm256_castsi128_si256(
        _mm_srli_epi32(_mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(xofs)),
                                     _mm_set1_epi32(static_cast<int>(base))),
                       2));
    return _mm256_permutevar8x32_epi32(
        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row + base)), at);
}

} // namespace

void nn_row_avx2(const std::uint8_t *row, std::size_t row_bytes, const std::uint32_t *xofs,
                 std::uint32_t width, std::uint8_t *out)
{
    // The columns are evenly spread: when they are on average more than two source pixels
    // apart no group is near, and the row is copied pixel by pixel.
    std::uint32_t j = 0;
    const bool near = width >= 8 && xofs[width - 1] - xofs[0] <= std::uint64_t{width - 1} * 8;
    for (; near && j + 8 <= width; j += 8) {
        if (xofs[j + 3] - xofs[j] <= 28 && xofs[j + 7] - xofs[j + 4] <= 28 &&
            xofs[j + 4] + std::size_t{32} <= row_bytes) {
            const __m256i lo = four_near(row, xofs + j);
            const __m256i hi = four_near(row, xofs + j + 4);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + j * 4),
                                _mm256_inserti128_si256(lo, _mm256_castsi256_si128(hi), 1));
        } else {
            for (std::uint32_t k = j; k < j + 8; ++k)
                __builtin_memcpy(out + k * 4, row + xofs[k], 4);
        }
    }
    // Four columns a round: fewer branches between the loads.
    for (; j + 4 <= width; j += 4) {
        for (std::uint32_t k = j; k < j + 4; ++k)
            __builtin_memcpy(out + k * 4, row + xofs[k], 4);
    }
    for (; j < width; ++j)
        __builtin_memcpy(out + j * 4, row + xofs[j], 4);
}

} // namespace ovra::image
