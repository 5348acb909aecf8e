// Face alignment: the similarity transform that brings a face's five key points onto the
// template g_dst_flm_norm, and the nearest-neighbour warp of the face landmark task. The
// face recognition task builds the same transform and samples with a warp of its own.
// Internal: nothing here is exported.
#ifndef OVRA_TASKS_FACE_ALIGN_H
#define OVRA_TASKS_FACE_ALIGN_H

#include <ovra.h>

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

// The same warp pixel by pixel without the column tables: the plain form the tests hold the
// fast one against.
void warp_nearest_plain(const ovra_img &frame, const affine &inverse, std::uint8_t *out,
                        std::uint32_t width, std::uint32_t height);

} // namespace ovra::align

#endif // OVRA_TASKS_FACE_ALIGN_H
