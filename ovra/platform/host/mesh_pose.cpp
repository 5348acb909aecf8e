// The rigid fit of a canonical mesh onto a network's mesh, by the closed form of absolute
// orientation with unit quaternions: the rotation is the eigenvector of the largest
// eigenvalue of a symmetric 4 x 4 matrix made of the two point sets' cross-covariance
// (found here by Jacobi rotations). It is always a proper rotation, whatever the points.
#include "ovra/platform/host/mesh_pose.h"

#include <cmath>
#include <cstddef>

namespace ovra::host {

namespace {

constexpr double degrees_per_radian = 57.29577951308232;

using matrix4 = std::array<std::array<double, 4>, 4>;

// The unit eigenvector of the largest eigenvalue of the symmetric matrix a.
std::array<double, 4> top_eigenvector(matrix4 a)
{
    matrix4 v{};
    for (int i = 0; i < 4; ++i)
        v[i][i] = 1;
    for (int sweep = 0; sweep < 64; ++sweep) {
        double off = 0, all = 0;
        for (int p = 0; p < 4; ++p)
            for (int q = 0; q < 4; ++q) {
                all += a[p][q] * a[p][q];
                if (p != q)
                    off += a[p][q] * a[p][q];
            }
        if (off <= all * 1e-30)
            break;
        for (int p = 0; p < 3; ++p)
            for (int q = p + 1; q < 4; ++q) {
                if (a[p][q] == 0)
                    continue;
                // J is the identity but for c at (p, p) and (q, q), s at (p, q), -s at (q, p);
                // J' a J has a zero at (p, q).
                const double theta = (a[q][q] - a[p][p]) / (2 * a[p][q]);
                const double t =
                    (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
                const double c = 1 / std::sqrt(t * t + 1), s = t * c;
                for (int k = 0; k < 4; ++k) {
                    const double kp = a[k][p], kq = a[k][q];
                    a[k][p] = c * kp - s * kq;
                    a[k][q] = s * kp + c * kq;
                }
                for (int k = 0; k < 4; ++k) {
                    const double pk = a[p][k], qk = a[q][k];
                    a[p][k] = c * pk - s * qk;
                    a[q][k] = s * pk + c * qk;
                }
                for (int k = 0; k < 4; ++k) {
                    const double kp = v[k][p], kq = v[k][q];
                    v[k][p] = c * kp - s * kq;
                    v[k][q] = s * kp + c * kq;
                }
            }
    }
    int best = 0;
    for (int i = 1; i < 4; ++i)
        if (a[i][i] > a[best][best])
            best = i;
    return {v[0][best], v[1][best], v[2][best], v[3][best]};
}

// A point of the network's frame (x right, y down, z away) in the engine's (X right, Y up,
// Z towards the viewer).
std::array<double, 3> engine_point(const float *p)
{
    return {double{p[0]}, -double{p[1]}, -double{p[2]}};
}

} // namespace

bool fit_rotation(std::span<const float> canonical, std::span<const float> mesh, uint32_t stride,
                  rotation &r)
{
    const size_t n = canonical.size() / 3;
    if (n == 0 || stride < 3 || mesh.size() < (n - 1) * stride + 3)
        return false;
    std::array<double, 3> ca{}, cb{};
    for (size_t i = 0; i < n; ++i) {
        const auto a = engine_point(&canonical[3 * i]), b = engine_point(&mesh[i * stride]);
        for (int k = 0; k < 3; ++k) {
            if (!std::isfinite(a[k]) || !std::isfinite(b[k]))
                return false;
            ca[k] += a[k];
            cb[k] += b[k];
        }
    }
    for (int k = 0; k < 3; ++k) {
        ca[k] /= static_cast<double>(n);
        cb[k] /= static_cast<double>(n);
    }
    // s[i][j]: the sum of canonical coordinate i times mesh coordinate j, both centred.
    double s[3][3] = {}, spread_a = 0, spread_b = 0;
    for (size_t i = 0; i < n; ++i) {
        auto a = engine_point(&canonical[3 * i]), b = engine_point(&mesh[i * stride]);
        for (int k = 0; k < 3; ++k) {
            a[k] -= ca[k];
            b[k] -= cb[k];
            spread_a += a[k] * a[k];
            spread_b += b[k] * b[k];
        }
        for (int x = 0; x < 3; ++x)
            for (int y = 0; y < 3; ++y)
                s[x][y] += a[x] * b[y];
    }
    if (!(spread_a > 0) || !(spread_b > 0) || !std::isfinite(spread_b))
        return false;
    const double xx = s[0][0], xy = s[0][1], xz = s[0][2], yx = s[1][0], yy = s[1][1], yz = s[1][2],
                 zx = s[2][0], zy = s[2][1], zz = s[2][2];
    const matrix4 m{{{xx + yy + zz, yz - zy, zx - xz, xy - yx},
                     {yz - zy, xx - yy - zz, xy + yx, zx + xz},
                     {zx - xz, xy + yx, -xx + yy - zz, yz + zy},
                     {xy - yx, zx + xz, yz + zy, -xx - yy + zz}}};
    const auto q = top_eigenvector(m);
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    r = {{{w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y)},
          {2 * (y * x + w * z), w * w - x * x + y * y - z * z, 2 * (y * z - w * x)},
          {2 * (z * x - w * y), 2 * (z * y + w * x), w * w - x * x - y * y + z * z}}};
    return true;
}

head_angles angles_of(const rotation &r)
{
    // r = turn about X (pitch) * turn about Y (yaw) * turn in the picture's plane (roll). Row
    // 0 is the picture's x direction in the head's frame, as the geometric head pose's first
    // row; past its gimbal limit it gives, like that estimate, a yaw of +-90 and no roll.
    const double sy = r[0][2];
    if (sy < -0.998)
        return {-90.0, std::atan2(r[2][1], r[1][1]) * degrees_per_radian, 0.0};
    if (sy > 0.998)
        return {90.0, std::atan2(r[2][1], r[1][1]) * degrees_per_radian, 0.0};
    return {std::asin(sy) * degrees_per_radian, std::atan2(-r[1][2], r[2][2]) * degrees_per_radian,
            std::atan2(-r[0][1], r[0][0]) * degrees_per_radian};
}

rotation compose(const rotation &a, const rotation &b)
{
    rotation out{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k)
                out[i][j] += a[i][k] * b[k][j];
    return out;
}

rotation in_plane(double degrees)
{
    const double t = degrees / degrees_per_radian, c = std::cos(t), s = std::sin(t);
    return {{{c, -s, 0}, {s, c, 0}, {0, 0, 1}}};
}

} // namespace ovra::host
