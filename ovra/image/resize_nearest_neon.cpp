// NEON kernel of the nearest-neighbour resize: four gathered pixels per 16-byte store.
#include "ovra/image/kernels.h"

#include <arm_neon.h>

namespace ovra::image {

namespace {

std::uint32_t load32(const std::uint8_t *p)
{
    std::uint32_t v;
    __builtin_memcpy(&v, p, 4);
    return v;
}

} // namespace

// The row length goes unused because no load reads beyond the 4 bytes of a requested pixel.
void nn_row_neon(const std::uint8_t *row, std::size_t, const std::uint32_t *xofs,
                 std::uint32_t width, std::uint8_t *out)
{
    std::uint32_t j = 0;
    for (; j + 4 <= width; j += 4) {
        // The first pixel fills all four lanes; the next three lines replace lanes 1 to 3.
        uint32x4_t v = vdupq_n_u32(load32(row + xofs[j]));
        v = vsetq_lane_u32(load32(row + xofs[j + 1]), v, 1);
        v = vsetq_lane_u32(load32(row + xofs[j + 2]), v, 2);
        v = vsetq_lane_u32(load32(row + xofs[j + 3]), v, 3);
        vst1q_u8(out + j * 4, vreinterpretq_u8_u32(v));
    }
    // Copies the remainder: width 10 leaves pixels 8 and 9.
    for (; j < width; ++j)
        __builtin_memcpy(out + j * 4, row + xofs[j], 4);
}

} // namespace ovra::image
