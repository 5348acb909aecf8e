// Internal steps of ovra_iqa, the face image quality assessment, for the tests.
#ifndef OVRA_IMAGE_IMAGE_QUALITY_H
#define OVRA_IMAGE_IMAGE_QUALITY_H

#include <ovra.h>

#include <cstdint>

#include "ovra/image/kernels.h"

namespace ovra::image {

// The analysis works on a 40 x 40 grey face, whatever the picture's size.
constexpr int iqa_side = 40;

// ovra_iqa after its pointer checks, converting to grey with the kernels k.
std::uint8_t iqa_with(const kernels &k, const std::uint8_t *pixels, std::uint32_t width,
                      std::uint32_t height, const std::uint16_t *landmarks, const float *angles,
                      ovra_fr_score *result);

// Scales the packed grey cut-out (cw x ch samples) to 40 x 40 in 11-bit fixed point.
// Result: 0, or -1 with "[libovra]Error! InterLinearFast: wrong input!\n" logged when cw or
// ch is below 1.
int ovra_img_resize_interlinear_fast(const std::uint8_t *src, std::int32_t cw, std::int32_t ch,
                                     std::uint8_t *dst);

// The upper bound of a region on one axis: from + span truncated, or 39 once from reaches
// `full`; never beyond the 40 x 40 face, even where from + span rounds up to 40 in float.
int region_end(float from, float span, float full);

// The scores, each 0 to 100, from the measures they rate.
int brightness_score(int mean);
int pose_score(float yaw, float pitch);
int aspect_score(std::uint32_t width, std::uint32_t height);
int symmetry_score(const std::uint8_t *cut, std::uint32_t cw, std::uint32_t ch);
int quality_score(int sharpness, int pose, int brightness, int symmetry, int aspect);

} // namespace ovra::image

#endif // OVRA_IMAGE_IMAGE_QUALITY_H
