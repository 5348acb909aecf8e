// The same-size case of both resizes: a plain copy of the pixels.
#include "ovra/image/image_ops.h"

#include <cstddef>
#include <cstring>

namespace ovra::image {

// One block when the strides agree. The block ends at the last row's last pixel, not at its
// stride: a view made by crop_image may end exactly there, at the end of its buffer.
void copy_same_size(const ovra_img &src, const ovra_img &dst)
{
    if (src.width == 0 || src.height == 0)
        return;
    const std::size_t row_bytes = std::size_t{src.width} * 4;
    if (src.stride == dst.stride) {
        std::memcpy(dst.data, src.data, std::size_t{src.height - 1} * src.stride + row_bytes);
        return;
    }
    for (std::uint32_t y = 0; y < src.height; ++y)
        std::memcpy(dst.data + std::size_t{y} * dst.stride, src.data + std::size_t{y} * src.stride,
                    row_bytes);
}

} // namespace ovra::image
