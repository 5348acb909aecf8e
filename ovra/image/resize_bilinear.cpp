// img_resize_bl: bilinear resize in 7-bit fixed point. A source position is a value with 7
// fraction bits; every weighting is a product shifted right by 7, which rounds toward minus
// infinity. The destination is at most 512 x 512, the size of the column tables.
#include "ovra/image/image_ops.h"
#include "ovra/log.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

namespace ovra::image {

namespace {

constexpr std::uint32_t max_side = 512;

// Per destination column: the byte offset of its left source pixel and its fraction.
// Columns from `inner` on lie on the last source column: fraction 0, no right neighbour.
struct column_table {
    std::array<std::uint32_t, max_side> xofs;
    std::array<std::uint16_t, max_side> xfrac;
    std::uint32_t inner;
};

// Steps and positions are held in 64 bits: a source wider than 2^25 pixels would overflow
// a 32-bit width * 128, and the results agree with 32-bit arithmetic everywhere it does not.
void build_columns(std::uint32_t src_width, std::uint32_t dst_width, column_table &t)
{
    const std::uint64_t xstep = std::uint64_t{src_width} * 128 / dst_width;
    const std::uint64_t last = std::uint64_t{src_width - 1} * 4;
    t.inner = 0;
    for (std::uint32_t i = 0; i < dst_width; ++i) {
        const std::uint64_t sx = i * xstep;
        const std::uint64_t off = (sx >> 7) * 4;
        t.xofs[i] = static_cast<std::uint32_t>(off);
        if (off < last) {
            t.xfrac[i] = static_cast<std::uint16_t>(sx & 127);
            t.inner = i + 1; // positions only grow, so these columns come first
        } else {
            t.xfrac[i] = 0;
        }
    }
}

// Destination row j: source row r, the row below it (r itself on the last row), fraction.
struct source_rows {
    std::uint32_t upper;
    std::uint32_t lower;
    std::int16_t fy;
};

source_rows rows_for(std::uint32_t j, std::uint64_t ystep, std::uint32_t src_height)
{
    const std::uint64_t sy = j * ystep;
    const auto r = static_cast<std::uint32_t>(sy >> 7);
    if (r < src_height - 1)
        return {r, r + 1, static_cast<std::int16_t>(sy & 127)};
    return {r, r, 0};
}

std::uint64_t ystep_of(const ovra_img &src, const ovra_img &dst)
{
    return std::uint64_t{src.height} * 128 / dst.height;
}

const std::uint8_t *row_of(const ovra_img &img, std::uint32_t y)
{
    return img.data + std::size_t{y} * img.stride;
}

// Horizontally blended source rows, kept while consecutive destination rows share them (an
// upscale reads each source row for several destination rows).
class line_cache {
public:
    line_cache(const kernels &k, const ovra_img &src, const column_table &cols, std::uint32_t width)
        : k_(k), src_(src), cols_(cols), width_(width)
    {
    }

    // The blended source row y, computed unless held; the row `keep` is not evicted.
    const std::int16_t *line(std::uint32_t y, std::uint32_t keep)
    {
        for (int s = 0; s < 2; ++s) {
            if (held_[s] == y)
                return lines_[s].data();
        }
        const int s = held_[0] == keep ? 1 : 0;
        k_.bl_hline(row_of(src_, y), cols_.xofs.data(), cols_.xfrac.data(), cols_.inner, width_,
                    lines_[s].data());
        held_[s] = y;
        return lines_[s].data();
    }

private:
    static constexpr std::uint64_t none = ~std::uint64_t{0};
    const kernels &k_;
    const ovra_img &src_;
    const column_table &cols_;
    std::uint32_t width_;
    std::uint64_t held_[2] = {none, none};
    std::array<std::int16_t, max_side * 4> lines_[2];
};

} // namespace

bool resize_bl_args_valid(const ovra_img *src, const ovra_img *dst)
{
    return src != nullptr && dst != nullptr && dst->width >= 1 && dst->width <= max_side &&
           dst->height >= 1 && dst->height <= max_side && src->width != 0 && src->height != 0;
}

// The algorithm as it stands, pixel by pixel: the reference for every fast path.
void resize_bl_scalar(const ovra_img &src, const ovra_img &dst)
{
    if (src.width == dst.width && src.height == dst.height) {
        copy_same_size(src, dst);
        return;
    }
    column_table cols;
    build_columns(src.width, dst.width, cols);
    const std::uint64_t ystep = ystep_of(src, dst);
    for (std::uint32_t j = 0; j < dst.height; ++j) {
        const source_rows rows = rows_for(j, ystep, src.height);
        const std::uint8_t *upper = row_of(src, rows.upper);
        const std::uint8_t *lower = row_of(src, rows.lower);
        std::uint8_t *out = dst.data + std::size_t{j} * dst.stride;
        for (std::uint32_t i = 0; i < dst.width; ++i) {
            const std::uint32_t off = cols.xofs[i];
            const std::uint32_t right = i < cols.inner ? off + 4 : off;
            const std::int32_t fx = cols.xfrac[i];
            for (int c = 0; c < 3; ++c) {
                const std::int32_t a = upper[off + c], b = upper[right + c];
                const std::int32_t cc = lower[off + c], d = lower[right + c];
                const std::int32_t top = a + ((fx * (b - a)) >> 7);
                const std::int32_t bottom = cc + ((fx * (d - cc)) >> 7);
                out[i * 4 + c] = static_cast<std::uint8_t>(top + ((rows.fy * (bottom - top)) >> 7));
            }
            out[i * 4 + 3] = 255;
        }
    }
}

// Blends each needed source row once horizontally, then each destination row vertically. A
// destination row with fraction 0 is its upper source row: the lower one would be weighted
// by 0, so it is not blended at all. A resize that shrinks the image vertically, whose
// destination rows share few source rows, blends each destination row in one step where
// the kernels have one.
void resize_bl_fast(const kernels &k, const ovra_img &src, const ovra_img &dst)
{
    if (src.width == dst.width && src.height == dst.height) {
        copy_same_size(src, dst);
        return;
    }
    column_table cols;
    build_columns(src.width, dst.width, cols);
    const std::uint64_t ystep = ystep_of(src, dst);
    if (k.bl_row != nullptr && ystep > 128) {
        std::array<std::uint8_t, max_side * 4> spread;
        for (std::uint32_t i = 0; i < dst.width; ++i)
            std::memset(&spread[i * 4], cols.xfrac[i], 4);
        const bl_columns table{cols.xofs.data(), cols.xfrac.data(), spread.data(), cols.inner,
                               dst.width};
        for (std::uint32_t j = 0; j < dst.height; ++j) {
            const source_rows rows = rows_for(j, ystep, src.height);
            k.bl_row(row_of(src, rows.upper), row_of(src, rows.lower), table, rows.fy,
                     dst.data + std::size_t{j} * dst.stride);
        }
        return;
    }
    line_cache cache(k, src, cols, dst.width);
    for (std::uint32_t j = 0; j < dst.height; ++j) {
        const source_rows rows = rows_for(j, ystep, src.height);
        std::uint8_t *out = dst.data + std::size_t{j} * dst.stride;
        const std::int16_t *upper = cache.line(rows.upper, rows.lower);
        if (rows.fy == 0) {
            k.bl_pack(upper, dst.width, out);
            continue;
        }
        const std::int16_t *lower = cache.line(rows.lower, rows.upper);
        k.bl_vline(upper, lower, rows.fy, dst.width, out);
    }
}

void bl_hline_scalar(const std::uint8_t *row, const std::uint32_t *xofs, const std::uint16_t *xfrac,
                     std::uint32_t inner, std::uint32_t width, std::int16_t *out)
{
    for (std::uint32_t i = 0; i < inner; ++i) {
        const std::uint8_t *p = row + xofs[i];
        const std::int32_t fx = xfrac[i];
        for (int c = 0; c < 4; ++c)
            out[i * 4 + c] = static_cast<std::int16_t>(p[c] + ((fx * (p[c + 4] - p[c])) >> 7));
    }
    for (std::uint32_t i = inner; i < width; ++i) {
        for (int c = 0; c < 4; ++c)
            out[i * 4 + c] = row[xofs[i] + c];
    }
}

void bl_vline_scalar(const std::int16_t *top, const std::int16_t *bottom, std::int16_t fy,
                     std::uint32_t width, std::uint8_t *out)
{
    for (std::uint32_t n = 0; n < width * 4; n += 4) {
        for (std::uint32_t c = n; c < n + 3; ++c)
            out[c] = static_cast<std::uint8_t>(top[c] + ((fy * (bottom[c] - top[c])) >> 7));
        out[n + 3] = 255;
    }
}

namespace {

// Two samples in the 16-bit halves of a word: R and B, or (shifted by 8) G and A.
constexpr std::uint32_t halves = 0x00FF00FF;

std::uint32_t load_pixel(const std::uint8_t *p)
{
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// ((128 - f) x + f y) >> 7 in both halves: a + ((f (y - x)) >> 7) as the algorithm writes
// it (x plus the floor of f (y - x) / 128 is the floor of the sum over 128), with sums that
// stay positive and below 2^15, so no half carries into the other.
std::uint32_t blend_halves(std::uint32_t x, std::uint32_t y, std::uint32_t f)
{
    return (((128 - f) * x + f * y) >> 7) & halves;
}

} // namespace

// For CPUs without a vector unit: R and B, then G and A, of a pixel are blended together in
// one word. The pixel's bytes are R, G, B, A in memory, so a little-endian load puts R and
// B in the low bytes of its halves.
namespace {

// One destination pixel of bl_row_scalar, from the source pixel at off and its right
// neighbour at right (the same pixel on the last source column).
[[gnu::always_inline]] inline void row_pixel(const std::uint8_t *upper, const std::uint8_t *lower,
                                             std::uint32_t off, std::uint32_t right,
                                             std::uint32_t fx, std::uint32_t fy, std::uint8_t *out)
{
    const std::uint32_t a = load_pixel(upper + off), b = load_pixel(upper + right);
    std::uint32_t rb = blend_halves(a & halves, b & halves, fx);
    std::uint32_t ga = blend_halves(a >> 8 & halves, b >> 8 & halves, fx);
    if (fy != 0) {
        const std::uint32_t c = load_pixel(lower + off), d = load_pixel(lower + right);
        rb = blend_halves(rb, blend_halves(c & halves, d & halves, fx), fy);
        ga = blend_halves(ga, blend_halves(c >> 8 & halves, d >> 8 & halves, fx), fy);
    }
    const std::uint32_t pixel = rb | (ga & 0xFF) << 8 | 0xFF000000u;
    std::memcpy(out, &pixel, 4);
}

} // namespace

void bl_row_scalar(const std::uint8_t *upper, const std::uint8_t *lower, const bl_columns &cols,
                   std::int16_t fy, std::uint8_t *out)
{
    static_assert(std::endian::native == std::endian::little);
    const auto vf = static_cast<std::uint32_t>(fy);
    const std::uint32_t *xofs = cols.xofs, inner = cols.inner, width = cols.width;
    const std::uint16_t *xfrac = cols.xfrac;
    std::uint32_t i = 0;
    for (; i < inner; ++i)
        row_pixel(upper, lower, xofs[i], xofs[i] + 4, xfrac[i], vf, out + std::size_t{i} * 4);
    // The last source column is its own right neighbour.
    for (; i < width; ++i)
        row_pixel(upper, lower, xofs[i], xofs[i], 0, vf, out + std::size_t{i} * 4);
}

void bl_pack_scalar(const std::int16_t *top, std::uint32_t width, std::uint8_t *out)
{
    for (std::uint32_t n = 0; n < width * 4; n += 4) {
        for (std::uint32_t c = n; c < n + 3; ++c)
            out[c] = static_cast<std::uint8_t>(top[c]);
        out[n + 3] = 255;
    }
}

} // namespace ovra::image

extern "C" int img_resize_bl(const ovra_img *src, const ovra_img *dst)
{
    using namespace ovra::image;
    if (!resize_bl_args_valid(src, dst)) {
        OVRA_LOG(2, "[libovra]Invalid args.");
        return -1;
    }
    resize_bl_fast(best_kernels(), *src, *dst);
    return 0;
}
