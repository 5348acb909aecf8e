// Face alignment onto the five-point template: the similarity transforms, the
// nearest-neighbour warp and the bilinear warp in 11-bit fixed point.
#include "ovra/tasks/face_align.h"

#include "ovra/tasks/face_align_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" const float g_dst_flm_norm[10] = {
    0.341916f, 0.461574f, // left eye
    0.656534f, 0.459834f, // right eye
    0.500262f, 0.640505f, // nose tip
    0.370976f, 0.824692f, // left mouth corner
    0.631517f, 0.823251f, // right mouth corner
};

namespace ovra::align {

namespace {

constexpr double min_length = 1e-6;

// Distance between two key points, from their integer differences.
double distance(const std::uint16_t a[2], const std::uint16_t b[2])
{
    const std::int64_t dx = std::int64_t{b[0]} - a[0];
    const std::int64_t dy = std::int64_t{b[1]} - a[1];
    return std::sqrt(static_cast<double>(dx * dx + dy * dy));
}

// Half the sum of two pixel coordinates: exact, no integer division.
double half_sum(std::uint32_t a, std::uint32_t b)
{
    return static_cast<double>(a + b) * 0.5;
}

point eye_centre(const key_points &p)
{
    return {half_sum(p[0][0], p[1][0]), half_sum(p[0][1], p[1][1])};
}

// The middle of the box spanned by the eyes and mouth corners.
point face_centre(const key_points &p)
{
    return {half_sum(std::min(p[0][0], p[3][0]), std::max(p[1][0], p[4][0])),
            half_sum(std::min(p[0][1], p[1][1]), std::max(p[3][1], p[4][1]))};
}

// A mouth corner lands inside the aligned image, above its lowest 20 %; the mapped point is
// truncated toward zero first.
bool mouth_inside(const affine &forward, const std::uint16_t corner[2], std::uint32_t width,
                  std::uint32_t height)
{
    const point m = forward.map({static_cast<double>(corner[0]), static_cast<double>(corner[1])});
    const double x = std::trunc(m.x), y = std::trunc(m.y);
    const double lowest = std::trunc(0.8 * static_cast<double>(height));
    return x >= 0 && x <= static_cast<double>(width) && y >= 0 && y <= lowest;
}

constexpr std::uint32_t white = 0xFFFFFFFFu;

void put_pixel(std::uint8_t *dst, const ovra_img &frame, std::uint32_t x, std::uint32_t y)
{
    std::memcpy(dst, frame.data + std::size_t{y} * frame.stride + std::size_t{x} * 4, 4);
}

// A sample position rounded as roundf rounds it (halves away from zero) is inside 0 to
// limit - 1 exactly when v + 0.5 lies in (0, limit), and then it is floor(v + 0.5), the
// truncation; v + 0.5 is exact in double. Not-a-number lies nowhere.
double rounding_base(float v)
{
    return static_cast<double>(v) + 0.5;
}

bool inside(double base, double limit)
{
    return base > 0 && base < limit;
}

// Columns per block of the column tables, which live on the stack.
constexpr std::uint32_t block = 256;

// Bilinear weights have 11 fraction bits.
constexpr std::uint32_t weight_one = 2048;

// roundf((v - whole) * 2048) for v >= 0 and whole = floor(v): the fraction is exact in
// float, its product exact in double, where adding a half and truncating rounds as roundf
// does for positive values.
std::uint32_t weight_of(float v, std::uint32_t whole)
{
    const float fraction = v - static_cast<float>(whole);
    return static_cast<std::uint32_t>(static_cast<double>(fraction) * weight_one + 0.5);
}

// R, G and B of the pixel at a blended with its right, lower and lower-right neighbours.
// The largest sum, 255 * 2048 * 2048, fits 32 bits, and the result never exceeds 255: the
// clamp to 255 that the pixel-by-pixel form keeps never bites here.
void blend(const std::uint8_t *a, std::size_t stride, std::uint32_t wx, std::uint32_t wy,
           std::uint8_t *dst)
{
    const std::uint8_t *c = a + stride;
    const std::uint32_t ix = weight_one - wx, iy = weight_one - wy;
    for (int ch = 0; ch < 3; ++ch) {
        const std::uint32_t top = ix * a[ch] + wx * a[ch + 4];
        const std::uint32_t bottom = ix * c[ch] + wx * c[ch + 4];
        dst[ch] = static_cast<std::uint8_t>((top * iy + bottom * wy) >> 22);
    }
}

// The first position whose floor has no neighbour after it: a position v samples inside
// exactly when 0 <= v < end (floor(v) <= limit - 2). No position is inside an empty frame
// or one a single pixel wide.
float neighbour_end(std::uint32_t limit)
{
    return limit > 0 ? static_cast<float>(limit - 1) : -1.0f;
}

warp_source source_of(const ovra_img &frame)
{
    return {frame.data, frame.stride, frame.width, frame.height};
}

// The vector kernels, or the scalar ones for a frame or transform they do not take.
const warp_kernels &kernels_taking(const warp_kernels &k, const warp_source &src, const affine &g)
{
    return vector_kernels_take(src, g.m) ? k : *warp_kernels_for(image::isa::scalar);
}

// Sample positions are G00 u + G01 v + G02 - 0.5 (and the same with row 1) at pixel centres
// u = k + 0.5, v = j + 0.5, summed in double from left to right and rounded as floats. The
// products of u come from a table per column block and those of v once per row: the same
// products and the same sums as pixel by pixel. kernel(span, j, k0) warps the columns k0 to
// k0 + span.n - 1 of row j.
template <typename Kernel>
void walk_rows(const affine &g, std::uint32_t width, std::uint32_t height, Kernel &&kernel)
{
    double gx[block], gy[block];
    for (std::uint32_t k0 = 0; k0 < width; k0 += block) {
        const std::uint32_t n = std::min(block, width - k0);
        for (std::uint32_t i = 0; i < n; ++i) {
            const double u = static_cast<double>(k0 + i) + 0.5;
            gx[i] = g.m[0][0] * u;
            gy[i] = g.m[1][0] * u;
        }
        for (std::uint32_t j = 0; j < height; ++j) {
            const double v = static_cast<double>(j) + 0.5;
            kernel(warp_span{gx, gy, g.m[0][1] * v, g.m[1][1] * v, g.m[0][2], g.m[1][2], n}, j, k0);
        }
    }
}

} // namespace

point affine::map(point p) const
{
    return {m[0][0] * p.x + m[0][1] * p.y + m[0][2], m[1][0] * p.x + m[1][1] * p.y + m[1][2]};
}

affine similarity(double angle, double scale, point centre, point target)
{
    const double alpha = scale * std::cos(angle);
    const double beta = scale * std::sin(angle);
    affine t{{{alpha, beta, (1 - alpha) * centre.x - beta * centre.y},
              {-beta, alpha, beta * centre.x + (1 - alpha) * centre.y}}};
    // Always moved, also when a target coordinate is 0 (a face at the frame's top or left
    // edge): the centre must land on the target.
    t.m[0][2] += target.x - centre.x;
    t.m[1][2] += target.y - centre.y;
    return t;
}

std::uint16_t to_pixel(float v)
{
    if (!(v > 0.0f))
        return 0;
    if (v >= 18446744073709551616.0f)
        return 0; // a multiple of 2^16
    return static_cast<std::uint16_t>(static_cast<std::uint64_t>(v) & 0xffff);
}

void template_points(std::uint32_t width, std::uint32_t height, key_points &out)
{
    for (int i = 0; i < 5; ++i) {
        out[i][0] = to_pixel(static_cast<float>(width) * g_dst_flm_norm[2 * i]);
        out[i][1] = to_pixel(static_cast<float>(height) * g_dst_flm_norm[2 * i + 1]);
    }
}

bool inverse_transform(const key_points &src, std::uint32_t width, std::uint32_t height,
                       affine &inverse)
{
    key_points dst;
    template_points(width, height, dst);
    const int dx = int{src[1][0]} - src[0][0];
    const int dy = int{src[1][1]} - src[0][1];
    const double theta = std::atan2(static_cast<double>(dy), static_cast<double>(dx));
    const double eyes_src = distance(src[0], src[1]);
    const double eyes_dst = distance(dst[0], dst[1]);
    if (std::fabs(eyes_src) <= min_length || std::fabs(eyes_dst) <= min_length)
        return false;
    const point cs = eye_centre(src), cd = eye_centre(dst);
    const affine forward = similarity(theta, eyes_dst / eyes_src, cs, cd);
    inverse = similarity(-theta, eyes_src / eyes_dst, cd, cs);
    if (mouth_inside(forward, src[3], width, height) &&
        mouth_inside(forward, src[4], width, height))
        return true;

    // A face turned so far that its eye distance says little of its size: scale it by the
    // longer eye-to-opposite-mouth-corner diagonal about the face centre, keeping the eye
    // line's rotation.
    const double e1 = distance(src[0], src[4]);
    const double e2 = distance(src[1], src[3]);
    const double c = distance(dst[0], dst[4]);
    if (std::fabs(e1) <= min_length || std::fabs(e2) <= min_length || std::fabs(c) <= min_length)
        return false;
    inverse = similarity(-theta, std::max(e1, e2) / c, face_centre(dst), face_centre(src));
    return true;
}

void nearest_span_scalar(const warp_source &src, const warp_span &s, std::uint8_t *dst)
{
    // Locals, so that the stores into dst cannot be taken to change them.
    const std::uint8_t *const pixels = src.pixels;
    const std::size_t stride = src.stride;
    const auto fw = static_cast<double>(src.width), fh = static_cast<double>(src.height);
    const double rx = s.rx, ry = s.ry, cx = s.cx, cy = s.cy;
    const auto *white_pixel = reinterpret_cast<const std::uint8_t *>(&white);
    for (std::uint32_t i = 0; i < s.n; ++i, dst += 4) {
        const double px = rounding_base(static_cast<float>(s.gx[i] + rx + cx - 0.5));
        const double py = rounding_base(static_cast<float>(s.gy[i] + ry + cy - 0.5));
        const bool in = inside(px, fw) && inside(py, fh);
        const auto sx = static_cast<std::size_t>(in ? px : 0);
        const auto sy = static_cast<std::size_t>(in ? py : 0);
        std::memcpy(dst, in ? pixels + sy * stride + sx * 4 : white_pixel, 4);
    }
}

void bilinear_span_scalar(const warp_source &src, const warp_span &s, std::uint8_t *dst)
{
    const std::uint8_t *const pixels = src.pixels;
    const std::size_t stride = src.stride;
    const float x_end = neighbour_end(src.width), y_end = neighbour_end(src.height);
    const double rx = s.rx, ry = s.ry, cx = s.cx, cy = s.cy;
    for (std::uint32_t i = 0; i < s.n; ++i, dst += 4) {
        const auto fx = static_cast<float>(s.gx[i] + rx + cx - 0.5);
        const auto fy = static_cast<float>(s.gy[i] + ry + cy - 0.5);
        if (!(fx >= 0 && fx < x_end && fy >= 0 && fy < y_end)) {
            std::memcpy(dst, &white, 4);
            continue;
        }
        const auto x0 = static_cast<std::uint32_t>(fx);
        const auto y0 = static_cast<std::uint32_t>(fy);
        blend(pixels + std::size_t{y0} * stride + std::size_t{x0} * 4, stride, weight_of(fx, x0),
              weight_of(fy, y0), dst);
    }
}

void warp_nearest_with(const warp_kernels &k, const ovra_img &frame, const affine &g,
                       std::uint8_t *out, std::uint32_t width, std::uint32_t height)
{
    const warp_source src = source_of(frame);
    nearest_span_fn *const span = kernels_taking(k, src, g).nearest;
    walk_rows(g, width, height, [&](const warp_span &s, std::uint32_t j, std::uint32_t k0) {
        span(src, s, out + (std::size_t{j} * width + k0) * 4);
    });
}

void warp_nearest(const ovra_img &frame, const affine &g, std::uint8_t *out, std::uint32_t width,
                  std::uint32_t height)
{
    warp_nearest_with(best_warp_kernels(), frame, g, out, width, height);
}

void warp_nearest_plain(const ovra_img &frame, const affine &g, std::uint8_t *out,
                        std::uint32_t width, std::uint32_t height)
{
    const auto last_x = static_cast<float>(frame.width) - 1;
    const auto last_y = static_cast<float>(frame.height) - 1;
    for (std::uint32_t j = 0; j < height; ++j) {
        for (std::uint32_t k = 0; k < width; ++k) {
            const double u = k + 0.5, v = j + 0.5;
            const float sx =
                std::roundf(static_cast<float>(g.m[0][0] * u + g.m[0][1] * v + g.m[0][2] - 0.5));
            const float sy =
                std::roundf(static_cast<float>(g.m[1][0] * u + g.m[1][1] * v + g.m[1][2] - 0.5));
            std::uint8_t *dst = out + (std::size_t{j} * width + k) * 4;
            if (sx >= 0 && sx <= last_x && sy >= 0 && sy <= last_y)
                put_pixel(dst, frame, static_cast<std::uint32_t>(sx),
                          static_cast<std::uint32_t>(sy));
            else
                std::memcpy(dst, &white, 4);
        }
    }
}

void warp_bilinear_with(const warp_kernels &k, const ovra_img &frame, const affine &g,
                        std::uint8_t *out, std::uint32_t out_stride, std::uint32_t width,
                        std::uint32_t height)
{
    const warp_source src = source_of(frame);
    bilinear_span_fn *const span = kernels_taking(k, src, g).bilinear;
    walk_rows(g, width, height, [&](const warp_span &s, std::uint32_t j, std::uint32_t k0) {
        span(src, s, out + std::size_t{j} * out_stride + std::size_t{k0} * 4);
    });
}

void warp_bilinear(const ovra_img &frame, const affine &g, std::uint8_t *out,
                   std::uint32_t out_stride, std::uint32_t width, std::uint32_t height)
{
    warp_bilinear_with(best_warp_kernels(), frame, g, out, out_stride, width, height);
}

void warp_bilinear_plain(const ovra_img &frame, const affine &g, std::uint8_t *out,
                         std::uint32_t out_stride, std::uint32_t width, std::uint32_t height)
{
    const float last_x = static_cast<float>(frame.width) - 1;
    const float last_y = static_cast<float>(frame.height) - 1;
    for (std::uint32_t j = 0; j < height; ++j) {
        for (std::uint32_t k = 0; k < width; ++k) {
            const double u = k + 0.5, v = j + 0.5;
            const auto fx = static_cast<float>(g.m[0][0] * u + g.m[0][1] * v + g.m[0][2] - 0.5);
            const auto fy = static_cast<float>(g.m[1][0] * u + g.m[1][1] * v + g.m[1][2] - 0.5);
            const float x0 = std::floor(fx), y0 = std::floor(fy);
            std::uint8_t *dst = out + std::size_t{j} * out_stride + std::size_t{k} * 4;
            if (!(x0 >= 0 && x0 < last_x && y0 >= 0 && y0 < last_y)) {
                std::memcpy(dst, &white, 4);
                continue;
            }
            const auto wx = static_cast<std::int32_t>(std::roundf((fx - x0) * 2048));
            const auto wy = static_cast<std::int32_t>(std::roundf((fy - y0) * 2048));
            const std::uint8_t *a = frame.data + static_cast<std::size_t>(y0) * frame.stride +
                                    static_cast<std::size_t>(x0) * 4;
            const std::uint8_t *c = a + frame.stride;
            for (int ch = 0; ch < 3; ++ch) {
                const std::int32_t top = (2048 - wx) * a[ch] + wx * a[ch + 4];
                const std::int32_t bottom = (2048 - wx) * c[ch] + wx * c[ch + 4];
                const std::int32_t value = (top * (2048 - wy) + bottom * wy) >> 22;
                dst[ch] = static_cast<std::uint8_t>(value > 255 ? 255 : value);
            }
        }
    }
}

} // namespace ovra::align
