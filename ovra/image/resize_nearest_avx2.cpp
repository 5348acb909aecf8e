// AVX2 kernel of the nearest-neighbour resize, eight destination pixels per step. Where
// each four neighbouring destination pixels come from within eight source pixels (sizes
// down to about half) they are a 32-byte load and a lane permutation. Columns further apart
// are copied one by one: while several of them share a cache line a gather is no faster
// than single loads, and on some CPUs much slower. In a strong reduction, though, nearly
// every destination pixel lies on a cache line of its own and the row waits on its cache
// misses: there one gather of eight columns, with one load of their offsets and one store,
// keeps more misses under way than eight loads of an offset, eight of a pixel and eight
// stores, and the row is gathered, two rows together where the operation hands over two.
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

// The columns are evenly spread; gathering pays when they are on average seven eighths of a
// cache line apart or more. The gather reads its offsets as signed 32-bit numbers.
bool far_apart(std::size_t row_bytes, const std::uint32_t *xofs, std::uint32_t width)
{
    return width >= 8 && xofs[width - 1] - xofs[0] >= std::uint64_t{width - 1} * 56 &&
           row_bytes <= std::size_t{0x7FFFFFFF};
}

__m256i gather8(const std::uint8_t *row, __m256i at)
{
    return _mm256_i32gather_epi32(reinterpret_cast<const int *>(row), at, 1);
}

__m256i offsets8(const std::uint32_t *xofs)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(xofs));
}

void store8(std::uint8_t *out, __m256i v)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), v);
}

} // namespace

void nn_row_avx2(const std::uint8_t *row, std::size_t row_bytes, const std::uint32_t *xofs,
                 std::uint32_t width, std::uint8_t *out)
{
    // When the columns are on average more than two source pixels apart no group is near,
    // and the row is gathered or copied pixel by pixel.
    std::uint32_t j = 0;
    if (far_apart(row_bytes, xofs, width)) {
        for (; j + 8 <= width; j += 8)
            store8(out + j * 4, gather8(row, offsets8(xofs + j)));
        for (; j < width; ++j)
            __builtin_memcpy(out + j * 4, row + xofs[j], 4);
        return;
    }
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
    for (; j < width; ++j)
        __builtin_memcpy(out + j * 4, row + xofs[j], 4);
}

// Two rows of far-apart columns gathered together: the misses of both rows are under way
// at once, where one row at a time ends in a wait for its last ones.
void nn_row_pair_avx2(const std::uint8_t *row0, const std::uint8_t *row1, std::size_t row_bytes,
                      const std::uint32_t *xofs, std::uint32_t width, std::uint8_t *out0,
                      std::uint8_t *out1)
{
    if (!far_apart(row_bytes, xofs, width)) {
        nn_row_avx2(row0, row_bytes, xofs, width, out0);
        nn_row_avx2(row1, row_bytes, xofs, width, out1);
        return;
    }
    std::uint32_t j = 0;
    for (; j + 8 <= width; j += 8) {
        const __m256i at = offsets8(xofs + j);
        const __m256i v0 = gather8(row0, at);
        const __m256i v1 = gather8(row1, at);
        store8(out0 + j * 4, v0);
        store8(out1 + j * 4, v1);
    }
    for (; j < width; ++j) {
        __builtin_memcpy(out0 + j * 4, row0 + xofs[j], 4);
        __builtin_memcpy(out1 + j * 4, row1 + xofs[j], 4);
    }
}

} // namespace ovra::image
