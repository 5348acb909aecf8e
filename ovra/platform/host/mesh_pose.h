// Head angles from a face mesh: the rotation that best carries a canonical frontal mesh onto
// the mesh a network gave (a least-squares fit of rotation, scale and shift, every point
// weighted alike), read as yaw, pitch and roll with the signs of the engine's geometric head
// pose (hp_estimate_head_pose): yaw > 0 when the nose points to the right of the picture,
// pitch > 0 when it points down, roll > 0 when the face is turned counter-clockwise on
// screen.
//
// Meshes are in the network's frame: x to the right of the picture, y down, z away from the
// viewer. Angles are read in the engine's frame: X right, Y up, Z towards the viewer.
#ifndef OVRA_PLATFORM_HOST_MESH_POSE_H
#define OVRA_PLATFORM_HOST_MESH_POSE_H

#include <array>
#include <cstdint>
#include <span>

namespace ovra::host {

using rotation = std::array<std::array<double, 3>, 3>; // row-major, engine frame

struct head_angles {
    double yaw, pitch, roll; // degrees
};

// The rotation, in the engine's frame, that carries canonical (points x, y, z) onto mesh
// (points of stride floats, x, y, z first): false when either has no extent (all points in
// one place) or a value is not a finite number. Both hold the same number of points.
bool fit_rotation(std::span<const float> canonical, std::span<const float> mesh, uint32_t stride,
                  rotation &r);

// yaw, pitch and roll of a rotation, decomposed as the geometric head pose decomposes its
// estimate (pitch is its angle 0 less 90).
head_angles angles_of(const rotation &r);

// a * b.
rotation compose(const rotation &a, const rotation &b);

// A turn in the picture's plane by degrees, counter-clockwise on screen.
rotation in_plane(double degrees);

} // namespace ovra::host

#endif // OVRA_PLATFORM_HOST_MESH_POSE_H
