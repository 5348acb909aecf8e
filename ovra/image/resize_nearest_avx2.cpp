// AVX2 kernel of the nearest-neighbour resize: eight pixels per gather and 32-byte store.
#include "ovra/image/kernels.h"

#include <immintrin.h>

namespace ovra::image {

void nn_row_avx2(const std::uint8_t *row, const std::uint32_t *xofs, std::uint32_t width,
                 std::uint8_t *out)
{
    std::uint32_t j = 0;
    // The gather takes signed 32-bit offsets; a row of 2 GiB or more is copied pixel by pixel.
    if (width != 0 && xofs[width - 1] <= 0x7fffffffu) {
        const int *base = reinterpret_cast<const int *>(row);
        for (; j + 8 <= width; j += 8) {
            const __m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(xofs + j));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + j * 4),
                                _mm256_i32gather_epi32(base, at, 1));
        }
    }
    for (; j < width; ++j)
        __builtin_memcpy(out + j * 4, row + xofs[j], 4);
}

} // namespace ovra::image
