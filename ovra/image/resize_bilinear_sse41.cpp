// SSE4.1 kernels of the bilinear resize: two destination pixels (eight 16-bit samples) per
// vector. Every product of a 7-bit fraction and a sample difference fits 16 bits
// (127 * 255), so a 16-bit multiply and an arithmetic shift give the exact results.
#include "ovra/image/kernels.h"

#include <smmintrin.h>

namespace ovra::image {

namespace {

// Reads 8 bytes, two pixels, so the pixel at p must have a right neighbour in its row; the upper
// half of the result is zero.
__m128i load8(const std::uint8_t *p)
{
    return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
}

__m128i load16(const std::int16_t *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

std::int32_t load32(const std::uint8_t *p)
{
    // Copying the bytes makes the read valid at unaligned addresses and free of aliasing trouble.
    std::int32_t v;
    __builtin_memcpy(&v, p, 4);
    return v;
}

// a + ((f * (b - a)) >> 7) on eight samples.
__m128i lerp(__m128i a, __m128i b, __m128i f)
{
    // The arithmetic shift rounds toward minus infinity: a = 10, b = 9, f = 1 gives -1 >> 7 = -1,
    // so 9. The scalar loops below shift the same way, so both paths agree.
    return _mm_add_epi16(a, _mm_srai_epi16(_mm_mullo_epi16(_mm_sub_epi16(b, a), f), 7));
}

// Two columns: the 8 bytes at each offset are the pixel and its right neighbour.
__m128i blend_columns(const std::uint8_t *row, std::uint32_t o0, std::uint32_t o1, __m128i f)
{
    const __m128i split = _mm_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15);
    // The unpack yields pixel 0, its neighbour, pixel 1, its neighbour; split regroups them so the
    // low 8 bytes hold both left pixels and the high 8 both neighbours, ready to widen as a and b.
    const __m128i p = _mm_shuffle_epi8(_mm_unpacklo_epi64(load8(row + o0), load8(row + o1)), split);
    return lerp(_mm_cvtepu8_epi16(p), _mm_cvtepu8_epi16(_mm_srli_si128(p, 8)), f);
}

} // namespace

// Writes width * 4 samples. Columns below inner blend with the pixel 4 bytes to the right; the
// rest are only widened. inner must not exceed width, or the first two loops write past the row.
void bl_hline_sse41(const std::uint8_t *row, const std::uint32_t *xofs, const std::uint16_t *xfrac,
                    std::uint32_t inner, std::uint32_t width, std::int16_t *out)
{
    // Four fractions, each repeated over the four samples of its pixel.
    const __m128i first_two = _mm_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 2, 3, 2, 3, 2, 3, 2, 3);
    const __m128i last_two = _mm_setr_epi8(4, 5, 4, 5, 4, 5, 4, 5, 6, 7, 6, 7, 6, 7, 6, 7);
    std::uint32_t i = 0;
    for (; i + 4 <= inner; i += 4) {
        const __m128i f = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(xfrac + i));
        const __m128i t0 = blend_columns(row, xofs[i], xofs[i + 1], _mm_shuffle_epi8(f, first_two));
        const __m128i t1 =
            blend_columns(row, xofs[i + 2], xofs[i + 3], _mm_shuffle_epi8(f, last_two));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i * 4), t0);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i * 4 + 8), t1);
    }
    for (; i < inner; ++i) {
        const std::uint8_t *p = row + xofs[i];
        const std::int32_t fx = xfrac[i];
        for (int c = 0; c < 4; ++c)
            out[i * 4 + c] = static_cast<std::int16_t>(p[c] + ((fx * (p[c + 4] - p[c])) >> 7));
    }
    // These columns take no right neighbour, so just 4 bytes are read; load8 could run past the
    // end of the row.
    for (; i < width; ++i) {
        const __m128i p = _mm_cvtepu8_epi16(_mm_cvtsi32_si128(load32(row + xofs[i])));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + i * 4), p);
    }
}

void bl_vline_sse41(const std::int16_t *top, const std::int16_t *bottom, std::int16_t fy,
                    std::uint32_t width, std::uint8_t *out)
{
    const __m128i f = _mm_set1_epi16(fy);
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
    std::uint32_t i = 0;
    for (; i + 4 <= width; i += 4) {
        // One index serves both sides, since each 16-bit sample becomes one output byte.
        const std::uint32_t n = i * 4;
        const __m128i r0 = lerp(load16(top + n), load16(bottom + n), f);
        const __m128i r1 = lerp(load16(top + n + 8), load16(bottom + n + 8), f);
        // The pack keeps r0 before r1, so pixels stay in order. The OR forces each fourth byte to
        // 255, whatever alpha was interpolated.
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + n),
                         _mm_or_si128(_mm_packus_epi16(r0, r1), alpha));
    }
    // Up to three leftover pixels; alpha is set directly, so its samples are not blended.
    for (; i < width; ++i) {
        for (std::uint32_t c = i * 4; c < i * 4 + 3; ++c)
            out[c] = static_cast<std::uint8_t>(top[c] + ((fy * (bottom[c] - top[c])) >> 7));
        out[i * 4 + 3] = 255;
    }
}

// Gives the same bytes as bl_vline_sse41 with fy = 0, but needs no bottom row.
void bl_pack_sse41(const std::int16_t *top, std::uint32_t width, std::uint8_t *out)
{
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
    std::uint32_t i = 0;
    for (; i + 4 <= width; i += 4) {
        const std::uint32_t n = i * 4;
        _mm_storeu_si128(
            reinterpret_cast<__m128i *>(out + n),
            _mm_or_si128(_mm_packus_epi16(load16(top + n), load16(top + n + 8)), alpha));
    }
    for (; i < width; ++i) {
        for (std::uint32_t c = i * 4; c < i * 4 + 3; ++c)
            out[c] = static_cast<std::uint8_t>(top[c]);
        out[i * 4 + 3] = 255;
    }
}

} // namespace ovra::image
