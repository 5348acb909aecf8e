// AVX2 kernels of the bilinear resize: four destination pixels (sixteen 16-bit samples) per
// vector. Every product of a 7-bit fraction and a sample difference fits 16 bits
// (127 * 255), so a 16-bit multiply and an arithmetic shift give the exact results.
#include "ovra/image/kernels.h"

#include <immintrin.h>

namespace ovra::image {

namespace {

__m128i load8(const std::uint8_t *p)
{
    return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
}

__m256i load32s(const std::int16_t *p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

std::int32_t load32(const std::uint8_t *p)
{
    std::int32_t v;
    __builtin_memcpy(&v, p, 4);
    return v;
}

// a + ((f * (b - a)) >> 7) on sixteen samples.
__m256i lerp(__m256i a, __m256i b, __m256i f)
{
    return _mm256_add_epi16(a, _mm256_srai_epi16(_mm256_mullo_epi16(_mm256_sub_epi16(b, a), f), 7));
}

// Four columns: the 8 bytes at each offset are the pixel and its right neighbour.
__m256i blend_columns(const std::uint8_t *row, const std::uint32_t *o, __m256i f)
{
    const __m128i p01 = _mm_unpacklo_epi64(load8(row + o[0]), load8(row + o[1]));
    const __m128i p23 = _mm_unpacklo_epi64(load8(row + o[2]), load8(row + o[3]));
    const __m256i split = _mm256_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15, 0,
                                           1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15);
    __m256i p = _mm256_inserti128_si256(_mm256_castsi128_si256(p01), p23, 1);
    p = _mm256_shuffle_epi8(p, split); // per half: left pixels, then right neighbours
    p = _mm256_permute4x64_epi64(p, _MM_SHUFFLE(3, 1, 2, 0));
    return lerp(_mm256_cvtepu8_epi16(_mm256_castsi256_si128(p)),
                _mm256_cvtepu8_epi16(_mm256_extracti128_si256(p, 1)), f);
}

// Sixteen samples of four pixels packed to bytes, pixels in order.
__m256i pack(__m256i r0, __m256i r1)
{
    return _mm256_permute4x64_epi64(_mm256_packus_epi16(r0, r1), _MM_SHUFFLE(3, 1, 2, 0));
}

} // namespace

void bl_hline_avx2(const std::uint8_t *row, const std::uint32_t *xofs, const std::uint16_t *xfrac,
                   std::uint32_t inner, std::uint32_t width, std::int16_t *out)
{
    // Four fractions, each repeated over the four samples of its pixel.
    const __m256i spread = _mm256_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 2, 3, 2, 3, 2, 3, 2, 3, 4, 5, 4,
                                            5, 4, 5, 4, 5, 6, 7, 6, 7, 6, 7, 6, 7);
    std::uint32_t i = 0;
    for (; i + 4 <= inner; i += 4) {
        const __m256i f = _mm256_shuffle_epi8(
            _mm256_broadcastq_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(xfrac + i))),
            spread);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i * 4),
                            blend_columns(row, xofs + i, f));
    }
    for (; i < inner; ++i) {
        const std::uint8_t *p = row + xofs[i];
        const std::int32_t fx = xfrac[i];
        for (int c = 0; c < 4; ++c)
            out[i * 4 + c] = static_cast<std::int16_t>(p[c] + ((fx * (p[c + 4] - p[c])) >> 7));
    }
    for (; i < width; ++i) {
        const __m128i p = _mm_cvtepu8_epi16(_mm_cvtsi32_si128(load32(row + xofs[i])));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + i * 4), p);
    }
}

void bl_vline_avx2(const std::int16_t *top, const std::int16_t *bottom, std::int16_t fy,
                   std::uint32_t width, std::uint8_t *out)
{
    const __m256i f = _mm256_set1_epi16(fy);
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xff000000u));
    std::uint32_t i = 0;
    for (; i + 8 <= width; i += 8) {
        const std::uint32_t n = i * 4;
        const __m256i r0 = lerp(load32s(top + n), load32s(bottom + n), f);
        const __m256i r1 = lerp(load32s(top + n + 16), load32s(bottom + n + 16), f);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + n),
                            _mm256_or_si256(pack(r0, r1), alpha));
    }
    for (; i < width; ++i) {
        for (std::uint32_t c = i * 4; c < i * 4 + 3; ++c)
            out[c] = static_cast<std::uint8_t>(top[c] + ((fy * (bottom[c] - top[c])) >> 7));
        out[i * 4 + 3] = 255;
    }
}

void bl_pack_avx2(const std::int16_t *top, std::uint32_t width, std::uint8_t *out)
{
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xff000000u));
    std::uint32_t i = 0;
    for (; i + 8 <= width; i += 8) {
        const std::uint32_t n = i * 4;
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + n),
                            _mm256_or_si256(pack(load32s(top + n), load32s(top + n + 16)), alpha));
    }
    for (; i < width; ++i) {
        for (std::uint32_t c = i * 4; c < i * 4 + 3; ++c)
            out[c] = static_cast<std::uint8_t>(top[c]);
        out[i * 4 + 3] = 255;
    }
}

} // namespace ovra::image
