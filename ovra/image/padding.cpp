// img_padding: an image in the top-left corner of a grey (128) canvas.
#include "ovra/image/image_ops.h"
#include "ovra/log.h"

#include <cstddef>
#include <cstring>

namespace ovra::image {

namespace {

constexpr std::uint8_t grey = 128;

std::uint8_t *row_of(const ovra_img &img, std::uint32_t y)
{
    return img.data + std::size_t{y} * img.stride;
}

} // namespace

// A source whose rows overlap (stride below 4 x width) is refused as well: its rows would
// not fit the canvas rows, which are no longer than the source's stride may be.
bool padding_args_valid(const ovra_img *src, const ovra_img *dst)
{
    return src != nullptr && dst != nullptr && src->data != nullptr && dst->data != nullptr &&
           dst->width >= src->width && dst->height >= src->height && dst->stride >= src->stride &&
           std::uint64_t{src->width} * 4 <= src->stride;
}

// The algorithm as it stands: the whole canvas grey, then the rows over it.
void padding_scalar(const ovra_img &src, const ovra_img &dst)
{
    std::memset(dst.data, grey, std::size_t{dst.height} * dst.stride);
    for (std::uint32_t y = 0; y < src.height; ++y)
        std::memcpy(row_of(dst, y), row_of(src, y), std::size_t{src.width} * 4);
}

// Every canvas byte written once: each row is the source row followed by grey up to the
// stride, the rows below the source all grey (through the kernel too, whose stores beat the
// C library's memset where it has vectors).
void padding_fast(const kernels &k, const ovra_img &src, const ovra_img &dst)
{
    const std::uint32_t n = src.width * 4; // src.width * 4 <= src.stride <= dst.stride
    for (std::uint32_t y = 0; y < src.height; ++y)
        k.pad_row(row_of(src, y), n, row_of(dst, y), dst.stride);
    for (std::uint32_t y = src.height; y < dst.height; ++y)
        k.pad_row(src.data, 0, row_of(dst, y), dst.stride);
}

void pad_row_scalar(const std::uint8_t *src, std::uint32_t n, std::uint8_t *dst,
                    std::uint32_t total)
{
    std::memcpy(dst, src, n);
    std::memset(dst + n, grey, total - n);
}

} // namespace ovra::image

extern "C" int img_padding(const ovra_img *src, const ovra_img *dst)
{
    using namespace ovra::image;
    if (!padding_args_valid(src, dst)) {
        OVRA_LOG(2, "[libovra]invalid input param.");
        return -1;
    }
    padding_fast(best_kernels(), *src, *dst);
    return 0;
}
