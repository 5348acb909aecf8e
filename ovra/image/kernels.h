// The inner loops of the image operations, one table per instruction set. The operations
// themselves (validation, tables, row order) are written once in plain C++ and call these
// for the per-pixel work, so a fast path can differ from the plain one only inside a
// kernel, and the tests run every kernel table this CPU supports against the plain
// algorithm.
//
// The files of one instruction set (*_sse41.cpp, *_avx2.cpp, *_neon.cpp) are compiled with
// that set enabled. They include nothing but this header, <cstdint> and the intrinsics, so
// that no inline function of a library header is instantiated there with instructions the
// CPU may lack and then shared with the rest of the library.
#ifndef OVRA_IMAGE_KERNELS_H
#define OVRA_IMAGE_KERNELS_H

#include <cstddef>
#include <cstdint>

namespace ovra::image {

enum class isa : std::uint8_t { scalar, sse41, avx2, neon };

// Bilinear, horizontal step for one source row: for destination columns i < inner the pixel
// at row + xofs[i] and its right neighbour are blended with the 7-bit fraction xfrac[i],
// a + ((xfrac * (b - a)) >> 7); columns inner..width-1 lie on the last source column and
// take it unchanged. Writes four 16-bit samples per column (A too; it is replaced later).
using bl_hline_fn = void(const std::uint8_t *row, const std::uint32_t *xofs,
                         const std::uint16_t *xfrac, std::uint32_t inner, std::uint32_t width,
                         std::int16_t *out);

// Bilinear, vertical step: top + ((fy * (bottom - top)) >> 7) per sample, A set to 255,
// width pixels written to out.
using bl_vline_fn = void(const std::int16_t *top, const std::int16_t *bottom, std::int16_t fy,
                         std::uint32_t width, std::uint8_t *out);

// Bilinear rows that lie on a source row (fy 0): the samples packed to bytes, A set to 255.
using bl_pack_fn = void(const std::int16_t *top, std::uint32_t width, std::uint8_t *out);

// The column tables of a bilinear resize, for bl_row: per destination column its left
// source pixel's byte offset (xofs) and 7-bit fraction (xfrac), and the fraction four times
// as bytes (spread[4i] to spread[4i + 3]). Columns from inner on lie on the last source
// column.
struct bl_columns {
    const std::uint32_t *xofs;
    const std::uint16_t *xfrac;
    const std::uint8_t *spread;
    std::uint32_t inner;
    std::uint32_t width;
};

// Bilinear, both steps of one destination row at once, from its source rows upper and
// lower (fy 0: only upper is read): the bytes bl_hline on both rows and bl_vline (bl_pack
// for fy 0) give, without the 16-bit rows between them. For a shrinking resize, whose
// destination rows rarely share a source row, this saves the store and load of two
// intermediate rows per destination row. Null in a table that has no such kernel.
using bl_row_fn = void(const std::uint8_t *upper, const std::uint8_t *lower, const bl_columns &cols,
                       std::int16_t fy, std::uint8_t *out);

// Nearest neighbour: out pixel i is the 4-byte pixel at row + xofs[i]; the row's pixels are
// row_bytes long (no kernel reads beyond them).
using nn_row_fn = void(const std::uint8_t *row, std::size_t row_bytes, const std::uint32_t *xofs,
                       std::uint32_t width, std::uint8_t *out);

// Nearest neighbour, two destination rows at once from two source rows through the same
// columns, for columns a cache line apart or more: out0 as nn_row makes it from row0, out1
// from row1. Null in the tables whose CPUs gain nothing by it (the instructions are the same
// as two rows one after the other; an out-of-order core keeps the misses of both under way).
using nn_two_rows_fn = void(const std::uint8_t *row0, const std::uint8_t *row1,
                            const std::uint32_t *xofs, std::uint32_t width, std::uint8_t *out0,
                            std::uint8_t *out1);

// Padding: copies n bytes from src to dst, then sets dst[n] up to dst[total - 1] to 128.
using pad_row_fn = void(const std::uint8_t *src, std::uint32_t n, std::uint8_t *dst,
                        std::uint32_t total);

// Grey levels of n R, G, B, A pixels: (38 R + 75 G + 15 B) >> 7 each.
using grey_row_fn = void(const std::uint8_t *rgba, std::uint32_t n, std::uint8_t *grey);

struct kernels {
    isa set;
    bl_hline_fn *bl_hline;
    bl_vline_fn *bl_vline;
    bl_pack_fn *bl_pack;
    bl_row_fn *bl_row;
    nn_row_fn *nn_row;
    nn_two_rows_fn *nn_two_rows;
    pad_row_fn *pad_row;
    grey_row_fn *grey_row;
};

// The kernels of one instruction set, or null when this build or this CPU lacks it.
const kernels *kernels_for(isa set);

// The fastest table this CPU runs, chosen on first use.
const kernels &best_kernels();

// The kernels, each in the file of its component and instruction set.
bl_hline_fn bl_hline_scalar;
bl_vline_fn bl_vline_scalar;
bl_pack_fn bl_pack_scalar;
bl_row_fn bl_row_scalar;
nn_row_fn nn_row_scalar;
nn_two_rows_fn nn_two_rows_interleaved;
pad_row_fn pad_row_scalar;
grey_row_fn grey_row_scalar;
#if defined(__x86_64__) || defined(__i386__)
bl_hline_fn bl_hline_sse41, bl_hline_avx2;
bl_vline_fn bl_vline_sse41, bl_vline_avx2;
bl_pack_fn bl_pack_sse41, bl_pack_avx2;
nn_row_fn nn_row_sse41, nn_row_avx2;
pad_row_fn pad_row_sse41, pad_row_avx2;
grey_row_fn grey_row_sse41, grey_row_avx2;
#endif
#if defined(__arm__)
bl_hline_fn bl_hline_neon;
bl_vline_fn bl_vline_neon;
bl_pack_fn bl_pack_neon;
bl_row_fn bl_row_neon;
nn_row_fn nn_row_neon;
pad_row_fn pad_row_neon;
grey_row_fn grey_row_neon;
#endif

} // namespace ovra::image

#endif // OVRA_IMAGE_KERNELS_H
