// Grey level of R, G, B, A pixels as the quality assessment weighs them: 38, 75 and 15
// out of 128, so every result is 0 to 255.
#include "ovra/image/kernels.h"

namespace ovra::image {

void grey_row_scalar(const std::uint8_t *rgba, std::uint32_t n, std::uint8_t *grey)
{
    for (std::uint32_t i = 0; i < n; ++i, rgba += 4)
        grey[i] = static_cast<std::uint8_t>((38 * rgba[0] + 75 * rgba[1] + 15 * rgba[2]) >> 7);
}

} // namespace ovra::image
