// Face alignment: the similarity transform that brings a face's five key points onto the
// template g_dst_flm_norm, the nearest-neighbour warp of the face landmark task and the
// bilinear warp of the face recognition task, which builds the same transform.
// Internal: nothing here is exported.
#ifndef OVRA_TASKS_FACE_ALIGN_H
#define OVRA_TASKS_FACE_ALIGN_H

#include <ovra.h>

#include "ovra/tasks/face_align_kernels.h"

#include <cstdint>

namespace ovra::align {

// Five points, x then y, in the order of the template.
using key_points = std::uint16_t[5][2];

struct point {
    double x;
    double y;
};

// A 2 x 3 affine transform: (x, y) maps to (m[0][0] x + m[0][1] y + m[0][2],
// m[1][0] x + m[1][1] y + m[1][2]).
struct affine {
    double m[2][3];

    point map(point p) const;
};

// The rotation by -angle scaled by scale about centre, then moved so that centre lands on
// target: a vector at angle angle (radians, image y down) is turned onto the x axis.
affine similarity(double angle, double scale, point centre, point target);

// A pixel coordinate from a float: truncated toward zero, negative and not-a-number give 0,
// then cut to 16 bits as the key points are.
std::uint16_t to_pixel(float v);

// The template in pixels of a width x height image.
void template_points(std::uint32_t width, std::uint32_t height, key_points &out);

// The transform from the aligned image (width x height) to the frame for a face whose key
// points in frame pixels are src: built on the eye line, replaced by the one built on the
// diagonals and face centres when the mouth corners would fall outside the aligned image's
// upper 80 %. False when the eyes, or the diagonals, have no length.
bool inverse_transform(const key_points &src, std::uint32_t width, std::uint32_t height,
                       affine &inverse);

// Fills the width x height image at out, rows width x 4 bytes apart, with the frame pixels
// that inverse picks for each pixel centre, rounded to the nearest pixel; samples outside
// the frame are white (0xFFFFFFFF).
void warp_nearest(const ovra_img &frame, const affine &inverse, std::uint8_t *out,
                  std::uint32_t width, std::uint32_t height);

// warp_nearest with a given kernel table (which the tests choose).
void warp_nearest_with(const warp_kernels &k, const ovra_img &frame, const affine &inverse,
                       std::uint8_t *out, std::uint32_t width, std::uint32_t height);

// The same warp pixel by pixel without the column tables: the plain form the tests hold the
// fast one against.
void warp_nearest_plain(const ovra_img &frame, const affine &inverse, std::uint8_t *out,
                        std::uint32_t width, std::uint32_t height);

// Fills the width x height image at out, rows out_stride bytes apart, with the frame sampled
// bilinearly in 11-bit fixed point at the positions inverse gives for each pixel centre.
// R, G and B are written, A is left as it is. A sample whose lower-right neighbours are not
// in the frame (left of or above it, or in its last column or row) gives a white pixel
// (0xFFFFFFFF, A included).
void warp_bilinear(const ovra_img &frame, const affine &inverse, std::uint8_t *out,
                   std::uint32_t out_stride, std::uint32_t width, std::uint32_t height);

// warp_bilinear with a given kernel table.
void warp_bilinear_with(const warp_kernels &k, const ovra_img &frame, const affine &inverse,
                        std::uint8_t *out, std::uint32_t out_stride, std::uint32_t width,
                        std::uint32_t height);

// The same warp pixel by pixel without the column tables.
void warp_bilinear_plain(const ovra_img &frame, const affine &inverse, std::uint8_t *out,
                         std::uint32_t out_stride, std::uint32_t width, std::uint32_t height);

} // namespace ovra::align

#endif // OVRA_TASKS_FACE_ALIGN_H
