// SSE4.1 kernel of the nearest-neighbour resize. In an upscale four neighbouring destination
// pixels come from within four source pixels: one 16-byte load, a byte shuffle and one
// store. A downscale is copied pixel by pixel, which no vector form beats.
#include "ovra/image/kernels.h"

#include <smmintrin.h>

namespace ovra::image {

namespace {

std::int32_t load32(const std::uint8_t *p)
{
    std::int32_t v;
    __builtin_memcpy(&v, p, 4);
    return v;
}

} // namespace

void nn_row_sse41(const std::uint8_t *row, std::size_t row_bytes, const std::uint32_t *xofs,
                  std::uint32_t width, std::uint8_t *out)
{
    // Byte offsets within the loaded 16 bytes, spread over the bytes of their pixel.
    const __m128i spread = _mm_setr_epi8(0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12);
    const __m128i byte_of_pixel = _mm_set1_epi32(0x03020100);
    // The columns are evenly spread: when they are on average more than one source pixel
    // apart (a downscale) no group is near, and the row is copied pixel by pixel.
    std::uint32_t j = 0;
    const bool near = width >= 4 && xofs[width - 1] - xofs[0] <= std::uint64_t{width - 1} * 4;
    for (; near && j + 4 <= width; j += 4) {
        const std::uint32_t base = xofs[j];
        __m128i v;
        if (xofs[j + 3] - base <= 12 && base + std::size_t{16} <= row_bytes) {
            const __m128i at =
                _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(xofs + j)),
                              _mm_set1_epi32(static_cast<int>(base)));
            const __m128i shuffle = _mm_add_epi8(_mm_shuffle_epi8(at, spread), byte_of_pixel);
            v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(row + base)),
                                 shuffle);
        } else {
            v = _mm_cvtsi32_si128(load32(row + base));
            v = _mm_insert_epi32(v, load32(row + xofs[j + 1]), 1);
            v = _mm_insert_epi32(v, load32(row + xofs[j + 2]), 2);
            v = _mm_insert_epi32(v, load32(row + xofs[j + 3]), 3);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + j * 4), v);
    }
    for (; j < width; ++j)
        __builtin_memcpy(out + j * 4, row + xofs[j], 4);
}

} // namespace ovra::image
