// NEON kernel of the grey conversion: eight pixels per step, de-interleaved by vld4 and
// weighed with widening multiply-accumulates (at most 32640, so 16 bits hold the sum).
#include "ovra/image/kernels.h"

#include <arm_neon.h>

namespace ovra::image {

void grey_row_neon(const std::uint8_t *rgba, std::uint32_t n, std::uint8_t *grey)
{
    std::uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint8x8x4_t p = vld4_u8(rgba + i * 4);
        uint16x8_t sum = vmull_u8(p.val[0], vdup_n_u8(38));
        sum = vmlal_u8(sum, p.val[1], vdup_n_u8(75));
        sum = vmlal_u8(sum, p.val[2], vdup_n_u8(15));
        vst1_u8(grey + i, vshrn_n_u16(sum, 7));
    }
    for (; i < n; ++i) {
        const std::uint8_t *q = rgba + i * 4;
        grey[i] = static_cast<std::uint8_t>((38 * q[0] + 75 * q[1] + 15 * q[2]) >> 7);
    }
}

} // namespace ovra::image
