// The frame and face the alignment benchmarks share: a 1920 x 1080 frame of random pixels
// and the key points of a face turned by 12 degrees in it, 150 pixels between the eyes.
#ifndef BENCH_FACE_FRAME_H
#define BENCH_FACE_FRAME_H

#include "bench/harness/bench.h"
#include "ovra/tasks/face_align.h"

#include <ovra.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace face_frame {

constexpr std::uint32_t frame_w = 1920, frame_h = 1080;

struct frame {
    std::vector<std::uint8_t> px = bench::random_bytes(std::size_t{frame_w} * frame_h * 4);
    ovra_img img{px.data(), frame_w * 4, frame_w, frame_h};
};

inline std::string_view view_of(const std::vector<std::uint8_t> &v)
{
    return {reinterpret_cast<const char *>(v.data()), v.size()};
}

inline void face_points(ovra::align::key_points &p)
{
    const double a = 12 * 3.14159265358979 / 180, c = std::cos(a), s = std::sin(a);
    const double local[5][2] = {{-75, -60}, {75, -60}, {0, 0}, {-55, 70}, {55, 70}};
    for (int i = 0; i < 5; ++i) {
        p[i][0] = static_cast<std::uint16_t>(900 + c * local[i][0] - s * local[i][1]);
        p[i][1] = static_cast<std::uint16_t>(500 + s * local[i][0] + c * local[i][1]);
    }
}

} // namespace face_frame

#endif
