// SSE4.1 kernel of the nearest-neighbour resize: four gathered pixels per 16-byte store.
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

void nn_row_sse41(const std::uint8_t *row, const std::uint32_t *xofs, std::uint32_t width,
                  std::uint8_t *out)
{
    std::uint32_t j = 0;
    for (; j + 4 <= width; j += 4) {
        __m128i v = _mm_cvtsi32_si128(load32(row + xofs[j]));
        v = _mm_insert_epi32(v, load32(row + xofs[j + 1]), 1);
        v = _mm_insert_epi32(v, load32(row + xofs[j + 2]), 2);
        v = _mm_insert_epi32(v, load32(row + xofs[j + 3]), 3);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + j * 4), v);
    }
    for (; j < width; ++j)
        __builtin_memcpy(out + j * 4, row + xofs[j], 4);
}

} // namespace ovra::image
