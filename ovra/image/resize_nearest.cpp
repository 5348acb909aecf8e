// img_resize_nn: nearest-neighbour resize of any size. The column offsets are computed once
// per call; each destination pixel is one 4-byte copy.
#include "base/alloc.h"
#include "ovra/image/image_ops.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace ovra::image {

namespace {

struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};
using column_offsets = std::unique_ptr<std::uint32_t[], free_deleter>;

// j * num / den for j = 0, 1, 2, ..., exactly, without a division per step: the quotient
// grows by num / den and by one more whenever the remainder passes den.
class even_steps {
public:
    even_steps(std::uint32_t num, std::uint32_t den)
        : whole_(num / den), part_(num % den), den_(den)
    {
    }
    std::uint32_t value() const { return value_; }
    // Inlined even in size-optimised builds: a call per column and per row would cost more
    // than the step.
    __attribute__((always_inline)) void next()
    {
        value_ += whole_;
        rest_ += part_;
        if (rest_ >= den_) {
            rest_ -= den_;
            ++value_;
        }
    }

private:
    std::uint32_t whole_, part_, den_;
    std::uint32_t value_ = 0;
    std::uint64_t rest_ = 0;
};

column_offsets allocate_columns(std::uint32_t dst_width)
{
    std::size_t bytes;
    if (__builtin_mul_overflow(std::size_t{dst_width}, sizeof(std::uint32_t), &bytes))
        return nullptr; // only a 32-bit size_t can overflow here
    return column_offsets(static_cast<std::uint32_t *>(base::alloc::malloc(bytes)));
}

// Entry j: byte offset of source column j * src.width / dst.width. The products are taken
// in 64 bits: beyond 65536 x 65536 a 32-bit product would wrap to another column.
column_offsets build_columns(std::uint32_t src_width, std::uint32_t dst_width)
{
    column_offsets t = allocate_columns(dst_width);
    if (t) {
        for (std::uint32_t j = 0; j < dst_width; ++j)
            t[j] = static_cast<std::uint32_t>(std::uint64_t{j} * src_width / dst_width * 4);
    }
    return t;
}

// The same table stepped: a division per column costs more than the copy of a small row.
column_offsets step_columns(std::uint32_t src_width, std::uint32_t dst_width)
{
    column_offsets t = allocate_columns(dst_width);
    if (t) {
        even_steps x(src_width, dst_width);
        for (std::uint32_t j = 0; j < dst_width; ++j, x.next())
            t[j] = x.value() * 4;
    }
    return t;
}

std::uint32_t source_row(std::uint32_t i, const ovra_img &src, const ovra_img &dst)
{
    return static_cast<std::uint32_t>(std::uint64_t{i} * src.height / dst.height);
}

std::uint8_t *row_of(const ovra_img &img, std::uint32_t y)
{
    return img.data + std::size_t{y} * img.stride;
}

// Shared by both forms: -1 for what cannot be sampled, 1 when there is nothing to do.
int prepare(const ovra_img &src, const ovra_img &dst)
{
    if (dst.width == 0 || dst.height == 0)
        return 1;
    if (src.width == 0 || src.height == 0)
        return -1; // no pixel to take
    return 0;
}

} // namespace

int resize_nn_scalar(const ovra_img &src, const ovra_img &dst)
{
    if (src.width == dst.width && src.height == dst.height) {
        copy_same_size(src, dst);
        return 0;
    }
    if (const int r = prepare(src, dst); r != 0)
        return r < 0 ? -1 : 0;
    const column_offsets cols = build_columns(src.width, dst.width);
    if (!cols)
        return -1;
    for (std::uint32_t i = 0; i < dst.height; ++i) {
        const std::uint8_t *in = row_of(src, source_row(i, src, dst));
        std::uint8_t *out = row_of(dst, i);
        for (std::uint32_t j = 0; j < dst.width; ++j)
            std::memcpy(out + std::size_t{j} * 4, in + cols[j], 4);
    }
    return 0;
}

namespace {

// Whether the columns are on average a cache line apart or more (they are evenly spread).
bool far_apart(const std::uint32_t *xofs, std::uint32_t width)
{
    return width >= 2 && xofs[width - 1] - xofs[0] >= std::uint64_t{width - 1} * 64;
}

// The rows of resize_nn_fast for far-apart columns, two together where they take two source
// rows.
void resize_nn_in_pairs(const kernels &k, const ovra_img &src, const ovra_img &dst,
                        const std::uint32_t *cols)
{
    const std::size_t out_bytes = std::size_t{dst.width} * 4;
    const std::size_t in_bytes = std::size_t{src.width} * 4;
    even_steps y(src.height, dst.height);
    std::uint32_t row_above = 0;
    for (std::uint32_t i = 0; i < dst.height; ++i, y.next()) {
        std::uint8_t *out = row_of(dst, i);
        if (i > 0 && y.value() == row_above) {
            std::memcpy(out, out - dst.stride, out_bytes);
            continue;
        }
        row_above = y.value();
        if (i + 1 < dst.height) {
            even_steps below = y;
            below.next();
            if (below.value() != row_above) {
                k.nn_two_rows(row_of(src, row_above), row_of(src, below.value()), cols, dst.width,
                              out, row_of(dst, i + 1));
                ++i;
                y = below;
                row_above = y.value();
                continue;
            }
        }
        k.nn_row(row_of(src, row_above), in_bytes, cols, dst.width, out);
    }
}

} // namespace

// Columns and rows stepped, each destination row one kernel call; a row that takes the same
// source row as the one above it is a copy of that. In a strong reduction, two rows that
// take two source rows go together where the kernels have a form for it.
int resize_nn_fast(const kernels &k, const ovra_img &src, const ovra_img &dst)
{
    if (src.width == dst.width && src.height == dst.height) {
        copy_same_size(src, dst);
        return 0;
    }
    if (const int r = prepare(src, dst); r != 0)
        return r < 0 ? -1 : 0;
    const column_offsets cols = step_columns(src.width, dst.width);
    if (!cols)
        return -1;
    const std::size_t out_bytes = std::size_t{dst.width} * 4;
    const std::size_t in_bytes = std::size_t{src.width} * 4;
    if (k.nn_two_rows != nullptr && far_apart(cols.get(), dst.width)) {
        resize_nn_in_pairs(k, src, dst, cols.get());
        return 0;
    }
    even_steps y(src.height, dst.height);
    std::uint32_t row_above = 0;
    for (std::uint32_t i = 0; i < dst.height; ++i, y.next()) {
        std::uint8_t *out = row_of(dst, i);
        if (i > 0 && y.value() == row_above)
            std::memcpy(out, out - dst.stride, out_bytes);
        else
            k.nn_row(row_of(src, y.value()), in_bytes, cols.get(), dst.width, out);
        row_above = y.value();
    }
    return 0;
}

// Two rows pixel by pixel in step: in a strong reduction every pixel lies on a cache line of
// its own, and the misses of both rows are under way together where one row at a time ends
// waiting for its last ones. Plain code, for the tables of the out-of-order x86 cores.
void nn_two_rows_interleaved(const std::uint8_t *row0, const std::uint8_t *row1,
                             const std::uint32_t *xofs, std::uint32_t width, std::uint8_t *out0,
                             std::uint8_t *out1)
{
    for (std::uint32_t j = 0; j < width; ++j) {
        const std::uint32_t at = xofs[j];
        std::memcpy(out0 + std::size_t{j} * 4, row0 + at, 4);
        std::memcpy(out1 + std::size_t{j} * 4, row1 + at, 4);
    }
}

void nn_row_scalar(const std::uint8_t *row, std::size_t, const std::uint32_t *xofs,
                   std::uint32_t width, std::uint8_t *out)
{
    for (std::uint32_t j = 0; j < width; ++j)
        std::memcpy(out + std::size_t{j} * 4, row + xofs[j], 4);
}

} // namespace ovra::image

extern "C" int img_resize_nn(const ovra_img *src, const ovra_img *dst)
{
    if (src == nullptr || dst == nullptr)
        return -1;
    return ovra::image::resize_nn_fast(ovra::image::best_kernels(), *src, *dst);
}
