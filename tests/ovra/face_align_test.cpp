// The alignment warps (nearest and bilinear) with every kernel table this CPU runs (the
// scalar column tables, SSE4.1 and AVX2 on x86, NEON on ARM; under qemu-arm too) against
// the pixel-by-pixel forms, on random transforms, frames and image sizes (more columns than
// one table block holds, widths that end inside a vector step), with translations on half
// and quarter pixels so that rounding ties and zero weights occur, frames of one or two
// pixels, and transforms that send samples far outside the frame or to not-a-number.
#include "ovra/tasks/face_align.h"

#include "image_fixture.h"
#include "kernel_sets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

using ovra::align::affine;
using ovra::align::warp_kernels;
using ovra::image::isa;

using kernel_sets::name_of;

std::vector<const warp_kernels *> runnable_tables()
{
    return kernel_sets::runnable(ovra::align::warp_kernels_for);
}

struct warp_case {
    std::uint32_t frame_w, frame_h, frame_stride;
    std::uint32_t w, h;
    affine g;
};

// A turned and scaled face for most rounds; every third an axis-aligned transform whose
// samples fall on grid steps of the frame (step 1 / 2 for nearest: ties; 1 / 4 for bilinear:
// weights 0, 512, 1024 and 1536, and samples on the last column and row); a few that miss
// the frame by far or give not-a-number.
warp_case random_case(std::mt19937 &rng, int round, double grid)
{
    std::uniform_real_distribution<double> angle(-3.2, 3.2), scale(0.25, 4), shift(-300, 300);
    warp_case c;
    const bool tiny = round % 7 == 6;
    c.frame_w = tiny ? 1 + rng() % 3 : 1 + rng() % 400;
    c.frame_h = tiny ? 1 + rng() % 3 : 1 + rng() % 300;
    c.frame_stride = c.frame_w * 4 + (rng() % 3) * 4;
    c.w = 1 + rng() % 600;
    c.h = 1 + rng() % 40;
    const auto on_grid = [&] {
        return std::floor(shift(rng)) + grid * static_cast<double>(rng() % std::uint32_t(1 / grid));
    };
    if (round % 20 == 9) {
        // The frame's own grid, moved by grid steps: the image spans the frame's last column
        // and row, with whole vector steps of samples on them.
        c.frame_w = 8 + rng() % 40;
        c.frame_h = 8 + rng() % 30;
        c.frame_stride = c.frame_w * 4 + (rng() % 3) * 4;
        c.w = c.frame_w + 16 + rng() % 8;
        c.h = c.frame_h + 8;
        const auto step = [&] {
            return -static_cast<double>(rng() % 9) + grid * (rng() % std::uint32_t(1 / grid));
        };
        c.g = {{{1, 0, step()}, {0, 1, step()}}};
    } else if (round % 3 == 0) {
        const double s = grid * (1 + rng() % 8);
        c.g = {{{s, 0, tiny ? grid * (rng() % 8) - 1 : on_grid()},
                {0, s, tiny ? grid * (rng() % 8) - 1 : on_grid()}}};
    } else if (round % 20 == 1) {
        c.g = {{{1, 0, 3e9}, {0, 1, -3e9}}};
    } else if (round % 20 == 5) {
        c.g = {{{1, 0, std::numeric_limits<double>::quiet_NaN()}, {0, 1, 0}}};
    } else if (round % 20 == 13) {
        c.g = {{{1e-3, 0, 0}, {0, std::numeric_limits<double>::infinity(), 0}}};
    } else {
        c.g = ovra::align::similarity(angle(rng), scale(rng), {shift(rng), shift(rng)},
                                      {shift(rng), shift(rng)});
    }
    return c;
}

TEST(FaceAlignWarp, NearestKernelsGiveThePixelByPixelResult)
{
    std::mt19937 rng(14);
    const auto tables = runnable_tables();
    for (int round = 0; round < 120; ++round) {
        SCOPED_TRACE(round);
        const warp_case c = random_case(rng, round, 0.5);
        image_test::test_image frame(c.frame_w, c.frame_h, c.frame_stride);
        frame.fill_random(rng);
        std::vector<uint8_t> plain(std::size_t{c.w} * c.h * 4), got(plain.size());
        ovra::align::warp_nearest_plain(frame.img(), c.g, plain.data(), c.w, c.h);
        for (const warp_kernels *k : tables) {
            std::fill(got.begin(), got.end(), 0x3c);
            ovra::align::warp_nearest_with(*k, frame.img(), c.g, got.data(), c.w, c.h);
            ASSERT_EQ(got, plain) << name_of(k->set) << ": " << c.frame_w << "x" << c.frame_h
                                  << " -> " << c.w << "x" << c.h;
        }
        ovra::align::warp_nearest(frame.img(), c.g, got.data(), c.w, c.h);
        ASSERT_EQ(got, plain);
    }
}

TEST(FaceAlignWarp, BilinearKernelsGiveThePixelByPixelResult)
{
    std::mt19937 rng(15);
    const auto tables = runnable_tables();
    for (int round = 0; round < 120; ++round) {
        SCOPED_TRACE(round);
        const warp_case c = random_case(rng, round, 0.25);
        image_test::test_image frame(c.frame_w, c.frame_h, c.frame_stride);
        frame.fill_random(rng);
        const uint32_t stride = c.w * 4 + (rng() % 3) * 16;
        // The A bytes are not written, nor the bytes after each row: all images start alike.
        std::vector<uint8_t> plain(std::size_t{c.h} * stride, 0x3c), got(plain.size());
        ovra::align::warp_bilinear_plain(frame.img(), c.g, plain.data(), stride, c.w, c.h);
        for (const warp_kernels *k : tables) {
            std::fill(got.begin(), got.end(), 0x3c);
            ovra::align::warp_bilinear_with(*k, frame.img(), c.g, got.data(), stride, c.w, c.h);
            ASSERT_EQ(got, plain) << name_of(k->set) << ": " << c.frame_w << "x" << c.frame_h
                                  << " -> " << c.w << "x" << c.h;
        }
        std::fill(got.begin(), got.end(), 0x3c);
        ovra::align::warp_bilinear(frame.img(), c.g, got.data(), stride, c.w, c.h);
        ASSERT_EQ(got, plain);
    }
}

// A frame without pixels: every sample is white, and none is read.
TEST(FaceAlignWarp, EmptyFrameGivesWhite)
{
    const ovra_img empty{nullptr, 0, 0, 0};
    const affine g{{{1, 0, 0}, {0, 1, 0}}};
    const std::vector<uint8_t> white(13 * 3 * 4, 0xFF);
    for (const warp_kernels *k : runnable_tables()) {
        std::vector<uint8_t> got(white.size(), 0x3c);
        ovra::align::warp_nearest_with(*k, empty, g, got.data(), 13, 3);
        EXPECT_EQ(got, white) << name_of(k->set);
        std::fill(got.begin(), got.end(), 0x3c);
        ovra::align::warp_bilinear_with(*k, empty, g, got.data(), 13 * 4, 13, 3);
        EXPECT_EQ(got, white) << name_of(k->set);
    }
}

} // namespace
