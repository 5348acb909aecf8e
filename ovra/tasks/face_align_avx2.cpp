// AVX2 kernels of the alignment warps: eight columns a step. The positions are summed in
// four-lane double vectors, in the scalar kernel's order, and rounded to float with the same
// conversion. The nearest pixel and the bilinear weights come from the position scaled by a
// power of two (exact in float) and truncated. The nearest pixels are gathered, white where
// the position is outside; the bilinear pixels are blended two to a vector (columns l and
// l + 4, one per 128-bit half), as 32-bit channel sums.
#include "ovra/tasks/face_align_kernels.h"

#include <immintrin.h>

namespace ovra::align {

namespace {

// (float)(g[i] + r + c - 0.5) for columns i to i + 7.
__m256 positions(const double *g, __m256d r, __m256d c)
{
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d lo = _mm256_sub_pd(_mm256_add_pd(_mm256_add_pd(_mm256_loadu_pd(g), r), c), half);
    const __m256d hi =
        _mm256_sub_pd(_mm256_add_pd(_mm256_add_pd(_mm256_loadu_pd(g + 4), r), c), half);
    return _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo));
}

// Nearest neighbour: q = trunc(2 v), the integer indefinite (negative) where that does not
// fit. roundf(v) lies in 0 to limit - 1 exactly when 0 <= q < 2 limit - 1, that is
// -0.5 < v < limit - 0.5, and is then (q + 1) / 2: for v >= 0 that is
// floor((floor(2 v) + 1) / 2) = floor(v + 0.5), and for v in (-0.5, 0), where roundf gives -0,
// q is 0 and so is the result.
__m256i doubled(__m256 v)
{
    return _mm256_cvttps_epi32(_mm256_add_ps(v, v));
}

__m256i rounded(__m256i q)
{
    return _mm256_srli_epi32(_mm256_add_epi32(q, _mm256_set1_epi32(1)), 1);
}

__m256i doubled_inside(__m256i q, __m256i doubled_limit)
{
    return _mm256_and_si256(_mm256_cmpgt_epi32(q, _mm256_set1_epi32(-1)),
                            _mm256_cmpgt_epi32(doubled_limit, q));
}

// 2 limit - 1, or 0 for an empty frame.
__m256i doubled_limit(std::uint32_t limit)
{
    return _mm256_set1_epi32(limit > 0 ? static_cast<int>(2 * limit - 1) : 0);
}

// Bilinear: a position v has its neighbours in the frame when 0 <= v < limit - 1.
__m256 end_of(std::uint32_t limit)
{
    return _mm256_set1_ps(limit > 0 ? static_cast<float>(limit - 1) : -1.0f);
}

__m256 within(__m256 v, __m256 end)
{
    return _mm256_and_ps(_mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GE_OQ),
                         _mm256_cmp_ps(v, end, _CMP_LT_OQ));
}

// v (0 <= v < 2^19) with 12 fraction bits, truncated: the pixel is its top bits, and
// roundf(frac(v) * 2048), which rounds halves up here, is the 12 fraction bits plus one,
// halved.
__m256i fixed(__m256 v)
{
    return _mm256_cvttps_epi32(_mm256_mul_ps(v, _mm256_set1_ps(4096)));
}

__m256i weight_of(__m256i q)
{
    return _mm256_srli_epi32(
        _mm256_add_epi32(_mm256_and_si256(q, _mm256_set1_epi32(4095)), _mm256_set1_epi32(1)), 1);
}

__m128i load8(const std::uint8_t *p)
{
    return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
}

// The 8 bytes at a (the pixel and its right neighbour), then the 8 bytes a row below.
__m128i square(const std::uint8_t *a, std::size_t row)
{
    return _mm_unpacklo_epi64(load8(a), load8(a + row));
}

// R, G, B (and an unused A) of columns L and L + 4 of eight, whose top-left samples are at
// a and b: ((2048 - wx) a + wx b) (2048 - wy) + ((2048 - wx) c + wx d) wy >> 22 in 32-bit
// lanes, the weights taken from lane L of each half of wxs (the pair 2048 - wx, wx as 16-bit
// halves), iy (2048 - wy) and wy.
template <int L>
__m256i pixel_pair(const std::uint8_t *a, const std::uint8_t *b, std::size_t row, __m256i wxs,
                   __m256i iy, __m256i wy)
{
    // Each channel of a pixel beside the same channel of its right neighbour, widened.
    const __m256i upper = _mm256_setr_epi8(0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1,
                                           0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1);
    const __m256i lower =
        _mm256_setr_epi8(8, -1, 12, -1, 9, -1, 13, -1, 10, -1, 14, -1, 11, -1, 15, -1, 8, -1, 12,
                         -1, 9, -1, 13, -1, 10, -1, 14, -1, 11, -1, 15, -1);
    constexpr int lane = L * 0x55;
    const __m256i p =
        _mm256_inserti128_si256(_mm256_castsi128_si256(square(a, row)), square(b, row), 1);
    const __m256i pairs = _mm256_shuffle_epi32(wxs, lane);
    const __m256i top = _mm256_madd_epi16(_mm256_shuffle_epi8(p, upper), pairs);
    const __m256i bottom = _mm256_madd_epi16(_mm256_shuffle_epi8(p, lower), pairs);
    const __m256i sums =
        _mm256_add_epi32(_mm256_mullo_epi32(top, _mm256_shuffle_epi32(iy, lane)),
                         _mm256_mullo_epi32(bottom, _mm256_shuffle_epi32(wy, lane)));
    return _mm256_srli_epi32(sums, 22);
}

} // namespace

void nearest_span_avx2(const warp_source &src, const warp_span &s, std::uint8_t *out)
{
    const __m256d rx = _mm256_set1_pd(s.rx), ry = _mm256_set1_pd(s.ry);
    const __m256d cx = _mm256_set1_pd(s.cx), cy = _mm256_set1_pd(s.cy);
    const __m256i x_limit = doubled_limit(src.width), y_limit = doubled_limit(src.height);
    const __m256i stride = _mm256_set1_epi32(static_cast<int>(src.stride));
    const __m256i white = _mm256_set1_epi32(-1);
    const auto *pixels = reinterpret_cast<const int *>(src.pixels);
    std::uint32_t i = 0;
    for (; i + 8 <= s.n; i += 8) {
        const __m256i qx = doubled(positions(s.gx + i, rx, cx));
        const __m256i qy = doubled(positions(s.gy + i, ry, cy));
        const __m256i in =
            _mm256_and_si256(doubled_inside(qx, x_limit), doubled_inside(qy, y_limit));
        const __m256i at = _mm256_add_epi32(_mm256_mullo_epi32(rounded(qy), stride),
                                            _mm256_slli_epi32(rounded(qx), 2));
        // Lanes outside keep white and read nothing.
        const __m256i v = _mm256_mask_i32gather_epi32(white, pixels, at, in, 1);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i * 4), v);
    }
    if (i < s.n) {
        const warp_span rest{s.gx + i, s.gy + i, s.rx, s.ry, s.cx, s.cy, s.n - i};
        nearest_span_scalar(src, rest, out + i * 4);
    }
}

void bilinear_span_avx2(const warp_source &src, const warp_span &s, std::uint8_t *out)
{
    const __m256d rx = _mm256_set1_pd(s.rx), ry = _mm256_set1_pd(s.ry);
    const __m256d cx = _mm256_set1_pd(s.cx), cy = _mm256_set1_pd(s.cy);
    const __m256 x_end = end_of(src.width), y_end = end_of(src.height);
    const __m256i stride = _mm256_set1_epi32(static_cast<int>(src.stride));
    const __m256i full = _mm256_set1_epi32(2048);
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    const std::size_t row = src.stride;
    std::uint32_t i = 0;
    for (; i + 8 <= s.n; i += 8) {
        std::uint8_t *dst = out + i * 4;
        const __m256 fx = positions(s.gx + i, rx, cx), fy = positions(s.gy + i, ry, cy);
        const int mask = _mm256_movemask_ps(_mm256_and_ps(within(fx, x_end), within(fy, y_end)));
        if (mask == 0) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst), _mm256_set1_epi32(-1));
            continue;
        }
        if (mask != 0xFF) {
            // At the frame's edge: the columns outside must not be read.
            const warp_span edge{s.gx + i, s.gy + i, s.rx, s.ry, s.cx, s.cy, 8};
            bilinear_span_scalar(src, edge, dst);
            continue;
        }
        const __m256i qx = fixed(fx), qy = fixed(fy);
        const __m256i wx = weight_of(qx), wy = weight_of(qy);
        const __m256i wxs = _mm256_or_si256(_mm256_sub_epi32(full, wx), _mm256_slli_epi32(wx, 16));
        const __m256i iy = _mm256_sub_epi32(full, wy);
        alignas(32) std::uint32_t offset[8];
        _mm256_store_si256(reinterpret_cast<__m256i *>(offset),
                           _mm256_add_epi32(_mm256_mullo_epi32(_mm256_srli_epi32(qy, 12), stride),
                                            _mm256_slli_epi32(_mm256_srli_epi32(qx, 12), 2)));
        const std::uint8_t *p = src.pixels;
        const __m256i s0 = pixel_pair<0>(p + offset[0], p + offset[4], row, wxs, iy, wy);
        const __m256i s1 = pixel_pair<1>(p + offset[1], p + offset[5], row, wxs, iy, wy);
        const __m256i s2 = pixel_pair<2>(p + offset[2], p + offset[6], row, wxs, iy, wy);
        const __m256i s3 = pixel_pair<3>(p + offset[3], p + offset[7], row, wxs, iy, wy);
        // Columns 0 to 3 in the low half, 4 to 7 in the high one, in order.
        const __m256i rgb =
            _mm256_packus_epi16(_mm256_packus_epi32(s0, s1), _mm256_packus_epi32(s2, s3));
        const __m256i old = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(dst));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst), _mm256_blendv_epi8(rgb, old, alpha));
    }
    if (i < s.n) {
        const warp_span rest{s.gx + i, s.gy + i, s.rx, s.ry, s.cx, s.cy, s.n - i};
        bilinear_span_scalar(src, rest, out + i * 4);
    }
}

} // namespace ovra::align
