// The alignment warps (nearest and bilinear) with their column tables against the
// pixel-by-pixel forms, on random transforms, frames and image sizes (more columns than one
// table block holds), with translations on half pixels so that rounding ties occur.
#include "ovra/tasks/face_align.h"

#include "image_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

TEST(FaceAlignWarp, TablesGiveThePixelByPixelResult)
{
    std::mt19937 rng(14);
    std::uniform_real_distribution<double> angle(-3.2, 3.2), scale(0.25, 4), shift(-300, 300);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        const uint32_t fw = 24 + rng() % 400, fh = 24 + rng() % 300;
        image_test::test_image frame(fw, fh, fw * 4 + (rng() % 3) * 4);
        frame.fill_random(rng);
        const uint32_t w = 1 + rng() % 600, h = 1 + rng() % 40;
        ovra::align::affine g;
        if (round % 3 == 0) {
            // Axis-aligned, scale 1 or 2, on half pixels: every sample is a tie.
            const double s = 1 + rng() % 2;
            g = {{{s, 0, std::floor(shift(rng)) + 0.5}, {0, s, std::floor(shift(rng)) + 0.5}}};
        } else {
            g = ovra::align::similarity(angle(rng), scale(rng), {shift(rng), shift(rng)},
                                        {shift(rng), shift(rng)});
        }
        std::vector<uint8_t> fast(std::size_t{w} * h * 4), plain(fast.size());
        ovra::align::warp_nearest(frame.img(), g, fast.data(), w, h);
        ovra::align::warp_nearest_plain(frame.img(), g, plain.data(), w, h);
        ASSERT_EQ(fast, plain) << fw << "x" << fh << " -> " << w << "x" << h;
    }
}

TEST(FaceAlignWarp, BilinearTablesGiveThePixelByPixelResult)
{
    std::mt19937 rng(15);
    std::uniform_real_distribution<double> angle(-3.2, 3.2), scale(0.25, 4), shift(-300, 300);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        const uint32_t fw = 1 + rng() % 400, fh = 1 + rng() % 300;
        image_test::test_image frame(fw, fh, fw * 4 + (rng() % 3) * 4);
        frame.fill_random(rng);
        const uint32_t w = 1 + rng() % 600, h = 1 + rng() % 40;
        const uint32_t stride = w * 4 + (rng() % 3) * 16;
        ovra::align::affine g;
        if (round % 3 == 0) {
            // Axis-aligned on quarter pixels: weights of 0, 512, 1024 and 1536, and samples on
            // the frame's last column and row.
            const double s = 0.25 * (1 + rng() % 8);
            g = {{{s, 0, std::floor(shift(rng)) + 0.25 * (rng() % 4)},
                  {0, s, std::floor(shift(rng)) + 0.25 * (rng() % 4)}}};
        } else {
            g = ovra::align::similarity(angle(rng), scale(rng), {shift(rng), shift(rng)},
                                        {shift(rng), shift(rng)});
        }
        // The A bytes are not written: both images start alike.
        std::vector<uint8_t> fast(std::size_t{h} * stride, 0x3c), plain(fast.size(), 0x3c);
        ovra::align::warp_bilinear(frame.img(), g, fast.data(), stride, w, h);
        ovra::align::warp_bilinear_plain(frame.img(), g, plain.data(), stride, w, h);
        ASSERT_EQ(fast, plain) << fw << "x" << fh << " -> " << w << "x" << h;
    }
}

} // namespace
