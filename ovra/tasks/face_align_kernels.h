// The inner loops of the alignment warps, one table per instruction set. The warps
// (face_align.cpp) build the column tables and walk the rows once, in plain C++, and call a
// kernel for each run of columns of a row; the tests run every table this CPU supports
// against the pixel-by-pixel forms.
//
// A sample position is a double-precision sum rounded to float, and every kernel forms it
// with the same operations in the same order: double vectors where the set has them
// (SSE2 and AVX2), scalar double arithmetic on 32-bit ARM, whose NEON has no double lanes.
// What follows the rounding to float (the nearest pixel, the bilinear weights) is exact in
// float and integer arithmetic, so the vector forms give the bytes of the scalar one.
//
// The files of one instruction set (face_align_sse41.cpp, face_align_avx2.cpp,
// face_align_neon.cpp) are compiled with that set enabled and include nothing but this
// header, the image kernels' header for the set names, <cstdint> and the intrinsics.
#ifndef OVRA_TASKS_FACE_ALIGN_KERNELS_H
#define OVRA_TASKS_FACE_ALIGN_KERNELS_H

#include "ovra/image/kernels.h"

#include <cstddef>
#include <cstdint>

namespace ovra::align {

// The frame a warp samples: pixel (x, y) at pixels + y * stride + x * 4.
struct warp_source {
    const std::uint8_t *pixels;
    std::size_t stride;
    std::uint32_t width, height;
};

// A run of n columns of one output row. The sample position of column i is
// (float)(gx[i] + rx + cx - 0.5), (float)(gy[i] + ry + cy - 0.5), summed in double from left
// to right: gx and gy hold the products of the columns' u, rx and ry those of the row's v.
struct warp_span {
    const double *gx, *gy;
    double rx, ry, cx, cy;
    std::uint32_t n;
};

// Nearest neighbour: out pixel i (4 bytes) is the frame pixel at the rounded position
// (roundf), or white (0xFFFFFFFF) when that lies outside the frame.
using nearest_span_fn = void(const warp_source &src, const warp_span &span, std::uint8_t *out);

// Bilinear in 11-bit fixed point: R, G and B of out pixel i from the pixel at the floor of
// the position and its right, lower and lower-right neighbours, A left as it is; white
// (0xFFFFFFFF, A included) when those neighbours are not all in the frame.
using bilinear_span_fn = void(const warp_source &src, const warp_span &span, std::uint8_t *out);

struct warp_kernels {
    image::isa set;
    nearest_span_fn *nearest;
    bilinear_span_fn *bilinear;
};

// The kernels of one instruction set, or null when this build or this CPU lacks it.
const warp_kernels *warp_kernels_for(image::isa set);

// The fastest table this CPU runs, chosen on first use.
const warp_kernels &best_warp_kernels();

// The vector kernels keep pixel positions and byte offsets in 32-bit lanes, and positions
// with 12 fraction bits: they take frames below 2^19 pixels each way whose pixels span less
// than 2 GiB (every camera frame), and transforms whose six entries m are finite and below
// 2^60 in magnitude, so that every position is a finite float. The warps hand anything else
// to the scalar kernels.
bool vector_kernels_take(const warp_source &src, const double (&m)[2][3]);

nearest_span_fn nearest_span_scalar;
bilinear_span_fn bilinear_span_scalar;
#if defined(__x86_64__) || defined(__i386__)
nearest_span_fn nearest_span_sse41, nearest_span_avx2;
bilinear_span_fn bilinear_span_sse41, bilinear_span_avx2;
#endif
#if defined(__arm__)
nearest_span_fn nearest_span_neon;
bilinear_span_fn bilinear_span_neon;
#endif

} // namespace ovra::align

#endif // OVRA_TASKS_FACE_ALIGN_KERNELS_H
