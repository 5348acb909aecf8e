// crop_image: a view into an image under a normalised box, no copy.
#include <ovra.h>

#include <cstddef>
#include <cstdint>

namespace {

// Truncation toward zero, negative (and NaN) to 0, then the low 16 bits: pixel
// coordinates are 16-bit. Through 64 bits, so a product too large for 32 bits keeps its low
// bits instead of being undefined.
std::uint32_t corner(float extent, float at)
{
    const float v = extent * at;
    if (!(v > 0.0f))
        return 0;
    if (v >= 18446744073709551616.0f)
        return 0; // a multiple of 2^16
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) & 0xffff);
}

std::uint32_t at_most(std::uint32_t v, std::uint32_t limit)
{
    return v < limit ? v : limit;
}

} // namespace

// Corners beyond the source are lowered to its edge and an inverted box gives an empty
// view, so that nothing that reads the view can leave the source.
extern "C" void crop_image(const ovra_img *src, ovra_img *dst, const ovra_bbox *box)
{
    if (src == nullptr || dst == nullptr || box == nullptr)
        return;
    const auto w = static_cast<float>(src->width);
    const auto h = static_cast<float>(src->height);
    const std::uint32_t x0 = at_most(corner(w, box->xmin), src->width);
    const std::uint32_t x1 = at_most(corner(w, box->xmax), src->width);
    const std::uint32_t y0 = at_most(corner(h, box->ymin), src->height);
    const std::uint32_t y1 = at_most(corner(h, box->ymax), src->height);
    ovra_img view;
    view.data = src->data + std::size_t{y0} * src->stride + std::size_t{x0} * 4;
    view.stride = src->stride;
    view.width = x1 > x0 ? x1 - x0 : 0;
    view.height = y1 > y0 ? y1 - y0 : 0;
    *dst = view;
}
