// Head pose from five facial key points: a fixed four-point 3D face fitted to the image by
// linear least squares under an affine (scaled orthographic) camera. No focal length and no
// iterations: the pseudo-inverse of the model is computed once, and an estimate is two
// 3 x 4 products, two normalisations and a cross product.
#include "base/alloc.h"
#include "ovra/tasks/head_pose.h"
#include "ovra/log.h"

#include <ovra.h>

#include <cmath>
#include <cstdlib>

namespace ovra::head_pose {

namespace {

constexpr std::uint32_t points = 4;

// Model units, nose tip at the origin, X with the image x, Y up, Z toward the viewer: left
// eye, right eye, left and right mouth corner (key points 0, 1, 3 and 4).
constexpr float model_points[3][points] = {
    {-225.0f, 225.0f, -150.0f, 150.0f},
    {170.0f, 170.0f, -150.0f, -150.0f},
    {-135.0f, -135.0f, -125.0f, -125.0f},
};
constexpr int key_point_of[points] = {0, 1, 3, 4};
constexpr int nose = 2;

constexpr float half_pi = 1.5707964f;
constexpr double degrees_per_radian = 57.29577951308232;

model_record *g_record = nullptr;
std::uint8_t g_inited = 0;

// pinv = (A^T A)^-1 A^T for the 4 x 3 matrix A of the model points, all in single
// precision: the Gram matrix summed point by point, inverted by cofactors.
void compute_pinv(model_record &m)
{
    const float *xs = m.model, *ys = m.model + points, *zs = m.model + 2 * points;
    float a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
    for (std::uint32_t i = 0; i < points; ++i) {
        a += xs[i] * xs[i];
        b += xs[i] * ys[i];
        c += xs[i] * zs[i];
        d += ys[i] * ys[i];
        e += ys[i] * zs[i];
        f += zs[i] * zs[i];
    }
    const float c00 = d * f - e * e, c01 = c * e - b * f, c02 = b * e - c * d;
    const float c11 = a * f - c * c, c12 = b * c - a * e, c22 = a * d - b * b;
    const float det = a * c00 + b * c01 + c * c02;
    const float k = 1 / det;
    for (std::uint32_t i = 0; i < points; ++i) {
        m.pinv[i] = (c00 * xs[i] + c01 * ys[i] + c02 * zs[i]) * k;
        m.pinv[points + i] = (c01 * xs[i] + c11 * ys[i] + c12 * zs[i]) * k;
        m.pinv[2 * points + i] = (c02 * xs[i] + c12 * ys[i] + c22 * zs[i]) * k;
    }
}

// pinv times a 4-vector, each component summed over the points in order.
void apply(const float *pinv, const float *v, float out[3])
{
    for (std::uint32_t k = 0; k < 3; ++k) {
        float s = 0;
        for (std::uint32_t i = 0; i < points; ++i)
            s += pinv[k * points + i] * v[i];
        out[k] = s;
    }
}

// The unit vector of v: the sum of squares in float, the root and its reciprocal in double.
// False for a zero vector, which has no direction.
bool normalise(const float v[3], float out[3])
{
    const float squares = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    if (squares == 0.0f)
        return false;
    const auto inv = static_cast<float>(1 / std::sqrt(static_cast<double>(squares)));
    for (int k = 0; k < 3; ++k)
        out[k] = v[k] * inv;
    return true;
}

} // namespace

const model_record *prepared_model()
{
    return g_inited ? g_record : nullptr;
}

} // namespace ovra::head_pose

extern "C" int hp_init(void)
{
    using namespace ovra::head_pose;
    if (g_inited) {
        OVRA_LOG(0, "[libovra]hp has been inited.");
        return 0;
    }
    if (g_record != nullptr)
        return -1;
    auto *m = static_cast<model_record *>(base::alloc::calloc(1, sizeof(model_record)));
    if (m == nullptr)
        return -1;
    m->point_num = points;
    m->pinv = m->storage;
    m->model = m->storage + 3 * points;
    m->work = m->storage + 6 * points;
    for (std::uint32_t r = 0; r < 3; ++r) {
        for (std::uint32_t i = 0; i < points; ++i)
            m->model[r * points + i] = model_points[r][i];
    }
    compute_pinv(*m);
    g_record = m;
    g_inited = 1;
    return 0;
}

extern "C" int hp_free(void)
{
    using namespace ovra::head_pose;
    std::free(g_record);
    g_record = nullptr;
    g_inited = 0;
    return 0;
}

// r and s, the model's image x and y directions times the scale, give the rotation rows
// a, b and their cross product c; the angles are read off as nod (+90), turn and tilt.
extern "C" int hp_estimate_head_pose(const uint16_t *key_points, uint32_t width, float *out)
{
    using namespace ovra::head_pose;
    model_record *m = g_inited ? g_record : nullptr;
    if (key_points == nullptr || out == nullptr || m == nullptr || width == 0)
        return -1;
    const float nose_x = key_points[2 * nose], nose_y = key_points[2 * nose + 1];
    float *u = m->work, *v = m->work + points;
    for (std::uint32_t i = 0; i < points; ++i) {
        u[i] = static_cast<float>(key_points[2 * key_point_of[i]]) - nose_x;
        v[i] = static_cast<float>(key_points[2 * key_point_of[i] + 1]) - nose_y;
    }
    float r[3], s[3], a[3], b[3];
    apply(m->pinv, u, r);
    apply(m->pinv, v, s);
    if (!normalise(r, a) || !normalise(s, b))
        return -1; // degenerate points: no direction, the angles would not be numbers
    const float c1 = a[2] * b[0] - a[0] * b[2];

    double angle[3];
    if (a[2] < -0.998) {
        angle[0] = -std::atan2(double{b[0]}, double{b[1]});
        angle[1] = -half_pi;
        angle[2] = 0;
    } else if (a[2] > 0.998) {
        angle[0] = std::atan2(double{b[0]}, double{b[1]});
        angle[1] = half_pi;
        angle[2] = 0;
    } else {
        angle[0] = std::atan2(double{-b[1]}, double{c1});
        angle[1] = std::asin(double{a[2]});
        angle[2] = std::atan2(double{-a[1]}, double{a[0]});
    }
    for (int k = 0; k < 3; ++k)
        out[k] = static_cast<float>(angle[k] * degrees_per_radian);
    return 0;
}
