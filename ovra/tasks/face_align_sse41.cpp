// SSE4.1 kernels of the alignment warps: four columns a step. The positions are summed in
// two-lane double vectors, in the scalar kernel's order, and rounded to float with the same
// conversion. The nearest pixel and the bilinear weights come from the position scaled by a
// power of two (exact in float) and truncated; each bilinear pixel is blended in one vector
// of its four 32-bit channel sums.
#include "ovra/tasks/face_align_kernels.h"

#include <smmintrin.h>

namespace ovra::align {

namespace {

constexpr std::uint32_t white = 0xFFFFFFFFu;

// (float)(g[i] + r + c - 0.5) for columns i to i + 3.
__m128 positions(const double *g, __m128d r, __m128d c)
{
    const __m128d half = _mm_set1_pd(0.5);
    const __m128d lo = _mm_sub_pd(_mm_add_pd(_mm_add_pd(_mm_loadu_pd(g), r), c), half);
    const __m128d hi = _mm_sub_pd(_mm_add_pd(_mm_add_pd(_mm_loadu_pd(g + 2), r), c), half);
    return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
}

// Nearest neighbour: q = trunc(2 v), the integer indefinite (negative) where that does not
// fit. roundf(v) lies in 0 to limit - 1 exactly when 0 <= q < 2 limit - 1, that is
// -0.5 < v < limit - 0.5, and is then (q + 1) / 2: for v >= 0 that is
// floor((floor(2 v) + 1) / 2) = floor(v + 0.5), and for v in (-0.5, 0), where roundf gives -0,
// q is 0 and so is the result.
__m128i doubled(__m128 v)
{
    return _mm_cvttps_epi32(_mm_add_ps(v, v));
}

__m128i rounded(__m128i q)
{
    return _mm_srli_epi32(_mm_add_epi32(q, _mm_set1_epi32(1)), 1);
}

__m128i doubled_inside(__m128i q, __m128i doubled_limit)
{
    return _mm_and_si128(_mm_cmpgt_epi32(q, _mm_set1_epi32(-1)), _mm_cmplt_epi32(q, doubled_limit));
}

// 2 limit - 1, or 0 for an empty frame.
__m128i doubled_limit(std::uint32_t limit)
{
    return _mm_set1_epi32(limit > 0 ? static_cast<int>(2 * limit - 1) : 0);
}

// Bilinear: a position v has its neighbours in the frame when 0 <= v < limit - 1.
__m128 end_of(std::uint32_t limit)
{
    return _mm_set1_ps(limit > 0 ? static_cast<float>(limit - 1) : -1.0f);
}

__m128 within(__m128 v, __m128 end)
{
    return _mm_and_ps(_mm_cmpge_ps(v, _mm_setzero_ps()), _mm_cmplt_ps(v, end));
}

// v (0 <= v < 2^19) with 12 fraction bits, truncated: the pixel is its top bits, and
// roundf(frac(v) * 2048), which rounds halves up here, is the 12 fraction bits plus one,
// halved.
__m128i fixed(__m128 v)
{
    return _mm_cvttps_epi32(_mm_mul_ps(v, _mm_set1_ps(4096)));
}

__m128i weight_of(__m128i q)
{
    return _mm_srli_epi32(_mm_add_epi32(_mm_and_si128(q, _mm_set1_epi32(4095)), _mm_set1_epi32(1)),
                          1);
}

__m128i load8(const std::uint8_t *p)
{
    return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
}

// R, G, B (and an unused A) of pixel L of four, whose top-left sample is at a, the row below
// row bytes further: ((2048 - wx) a + wx b) (2048 - wy) + ((2048 - wx) c + wx d) wy >> 22 in
// 32-bit lanes, the weights taken from lane L of wxs (the pair 2048 - wx, wx as 16-bit
// halves), iy (2048 - wy) and wy.
template <int L>
__m128i pixel_sums(const std::uint8_t *a, std::size_t row, __m128i wxs, __m128i iy, __m128i wy)
{
    // Each channel of the pixel beside the same channel of its right neighbour, widened.
    const __m128i upper = _mm_setr_epi8(0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1);
    const __m128i lower =
        _mm_setr_epi8(8, -1, 12, -1, 9, -1, 13, -1, 10, -1, 14, -1, 11, -1, 15, -1);
    constexpr int lane = L * 0x55;
    const __m128i p = _mm_unpacklo_epi64(load8(a), load8(a + row));
    const __m128i pairs = _mm_shuffle_epi32(wxs, lane);
    const __m128i top = _mm_madd_epi16(_mm_shuffle_epi8(p, upper), pairs);
    const __m128i bottom = _mm_madd_epi16(_mm_shuffle_epi8(p, lower), pairs);
    const __m128i sums = _mm_add_epi32(_mm_mullo_epi32(top, _mm_shuffle_epi32(iy, lane)),
                                       _mm_mullo_epi32(bottom, _mm_shuffle_epi32(wy, lane)));
    return _mm_srli_epi32(sums, 22);
}

} // namespace

void nearest_span_sse41(const warp_source &src, const warp_span &s, std::uint8_t *out)
{
    const __m128d rx = _mm_set1_pd(s.rx), ry = _mm_set1_pd(s.ry);
    const __m128d cx = _mm_set1_pd(s.cx), cy = _mm_set1_pd(s.cy);
    const __m128i x_limit = doubled_limit(src.width), y_limit = doubled_limit(src.height);
    const __m128i stride = _mm_set1_epi32(static_cast<int>(src.stride));
    const auto *white_pixel = reinterpret_cast<const std::uint8_t *>(&white);
    std::uint32_t i = 0;
    for (; i + 4 <= s.n; i += 4) {
        const __m128i qx = doubled(positions(s.gx + i, rx, cx));
        const __m128i qy = doubled(positions(s.gy + i, ry, cy));
        const int in = _mm_movemask_ps(_mm_castsi128_ps(
            _mm_and_si128(doubled_inside(qx, x_limit), doubled_inside(qy, y_limit))));
        alignas(16) std::uint32_t offset[4];
        _mm_store_si128(
            reinterpret_cast<__m128i *>(offset),
            _mm_add_epi32(_mm_mullo_epi32(rounded(qy), stride), _mm_slli_epi32(rounded(qx), 2)));
        for (int l = 0; l < 4; ++l) {
            const std::uint8_t *p = (in >> l) & 1 ? src.pixels + offset[l] : white_pixel;
            __builtin_memcpy(out + (i + l) * 4, p, 4);
        }
    }
    if (i < s.n) {
        const warp_span rest{s.gx + i, s.gy + i, s.rx, s.ry, s.cx, s.cy, s.n - i};
        nearest_span_scalar(src, rest, out + i * 4);
    }
}

void bilinear_span_sse41(const warp_source &src, const warp_span &s, std::uint8_t *out)
{
    const __m128d rx = _mm_set1_pd(s.rx), ry = _mm_set1_pd(s.ry);
    const __m128d cx = _mm_set1_pd(s.cx), cy = _mm_set1_pd(s.cy);
    const __m128 x_end = end_of(src.width), y_end = end_of(src.height);
    const __m128i stride = _mm_set1_epi32(static_cast<int>(src.stride));
    const __m128i full = _mm_set1_epi32(2048);
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    const std::size_t row = src.stride;
    std::uint32_t i = 0;
    for (; i + 4 <= s.n; i += 4) {
        std::uint8_t *dst = out + i * 4;
        const __m128 fx = positions(s.gx + i, rx, cx), fy = positions(s.gy + i, ry, cy);
        const int mask = _mm_movemask_ps(_mm_and_ps(within(fx, x_end), within(fy, y_end)));
        if (mask == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), _mm_set1_epi32(-1));
            continue;
        }
        if (mask != 0xF) {
            // At the frame's edge: the columns outside must not be read.
            const warp_span edge{s.gx + i, s.gy + i, s.rx, s.ry, s.cx, s.cy, 4};
            bilinear_span_scalar(src, edge, dst);
            continue;
        }
        const __m128i qx = fixed(fx), qy = fixed(fy);
        const __m128i wx = weight_of(qx), wy = weight_of(qy);
        const __m128i wxs = _mm_or_si128(_mm_sub_epi32(full, wx), _mm_slli_epi32(wx, 16));
        const __m128i iy = _mm_sub_epi32(full, wy);
        alignas(16) std::uint32_t offset[4];
        _mm_store_si128(reinterpret_cast<__m128i *>(offset),
                        _mm_add_epi32(_mm_mullo_epi32(_mm_srli_epi32(qy, 12), stride),
                                      _mm_slli_epi32(_mm_srli_epi32(qx, 12), 2)));
        const std::uint8_t *p = src.pixels;
        const __m128i p0 = pixel_sums<0>(p + offset[0], row, wxs, iy, wy);
        const __m128i p1 = pixel_sums<1>(p + offset[1], row, wxs, iy, wy);
        const __m128i p2 = pixel_sums<2>(p + offset[2], row, wxs, iy, wy);
        const __m128i p3 = pixel_sums<3>(p + offset[3], row, wxs, iy, wy);
        const __m128i rgb = _mm_packus_epi16(_mm_packus_epi32(p0, p1), _mm_packus_epi32(p2, p3));
        const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i *>(dst));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), _mm_blendv_epi8(rgb, old, alpha));
    }
    if (i < s.n) {
        const warp_span rest{s.gx + i, s.gy + i, s.rx, s.ry, s.cx, s.cy, s.n - i};
        bilinear_span_scalar(src, rest, out + i * 4);
    }
}

} // namespace ovra::align
