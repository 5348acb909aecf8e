// Internal entry points of the image operations: the plain reference of each operation and
// the fast form that runs a given kernel table, so tests can hold one against the other.
// Both take arguments the public function has already validated.
#ifndef OVRA_IMAGE_IMAGE_OPS_H
#define OVRA_IMAGE_IMAGE_OPS_H

#include <ovra.h>

#include "ovra/image/kernels.h"

namespace ovra::image {

// The pixels of equal-sized images, row by row, or as one block when the strides agree.
void copy_same_size(const ovra_img &src, const ovra_img &dst);

// Bilinear: src non-empty, dst 1 to 512 pixels each way.
bool resize_bl_args_valid(const ovra_img *src, const ovra_img *dst);
void resize_bl_scalar(const ovra_img &src, const ovra_img &dst);
void resize_bl_fast(const kernels &k, const ovra_img &src, const ovra_img &dst);

// Nearest neighbour; -1 when the column table cannot be allocated or src is empty and dst
// is not.
int resize_nn_scalar(const ovra_img &src, const ovra_img &dst);
int resize_nn_fast(const kernels &k, const ovra_img &src, const ovra_img &dst);

// Padding: dst at least as large as src in width, height and stride.
bool padding_args_valid(const ovra_img *src, const ovra_img *dst);
void padding_scalar(const ovra_img &src, const ovra_img &dst);
void padding_fast(const kernels &k, const ovra_img &src, const ovra_img &dst);

} // namespace ovra::image

#endif // OVRA_IMAGE_IMAGE_OPS_H
