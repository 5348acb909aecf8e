// The resizes and the padding on small images whose every result is worked out by hand.
#include "image_fixture.h"

#include <ovra.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using image_test::test_image;

// Source pixel x of a one-row image carries R = 10 * (x + 1), G = x, B = 200 - x, A = 7.
test_image numbered_row(std::uint32_t width)
{
    test_image t(width, 1);
    for (std::uint32_t x = 0; x < width; ++x)
        t.set(x, 0, static_cast<std::uint8_t>(10 * (x + 1)), static_cast<std::uint8_t>(x),
              static_cast<std::uint8_t>(200 - x), 7);
    return t;
}

std::vector<int> channel(test_image &t, int c, bool by_column = true)
{
    std::vector<int> v;
    const std::uint32_t n = by_column ? t.img().width : t.img().height;
    for (std::uint32_t i = 0; i < n; ++i)
        v.push_back(by_column ? t.px(i, 0)[c] : t.px(0, i)[c]);
    return v;
}

TEST(ImgResizeBl, RefusesInvalidSizesAndLeavesTheDestination)
{
    struct tc {
        std::uint32_t sw, sh, dw, dh;
    } cases[] = {{8, 8, 513, 4}, {8, 8, 4, 513}, {8, 8, 0, 4},
                 {8, 8, 4, 0},   {0, 8, 4, 4},   {8, 0, 4, 4}};
    for (const tc &c : cases) {
        test_image src(c.sw, c.sh, 4 * 8 + 4), dst(c.dw, c.dh, 4 * 520);
        dst.fill(0x5a);
        EXPECT_EQ(img_resize_bl(src.ptr(), dst.ptr()), -1)
            << c.sw << "x" << c.sh << " to " << c.dw << "x" << c.dh;
        for (std::uint8_t b : dst.bytes())
            ASSERT_EQ(b, 0x5a);
    }
    test_image img(4, 4);
    EXPECT_EQ(img_resize_bl(nullptr, img.ptr()), -1);
    EXPECT_EQ(img_resize_bl(img.ptr(), nullptr), -1);
}

TEST(ImgResizeBl, AcceptsTheLargestDestinationAndAnySource)
{
    test_image big(2000, 3, 2000 * 4), dst512(512, 512), src(3, 3);
    big.fill(90);
    EXPECT_EQ(img_resize_bl(big.ptr(), dst512.ptr()), 0);
    EXPECT_EQ(dst512.px(511, 511)[0], 90);
    EXPECT_EQ(img_resize_bl(src.ptr(), dst512.ptr()), 0);
}

TEST(ImgResizeBl, UpscalesTwoPixelsToFourWithoutARightNeighbourAtTheEnd)
{
    // Steps of 64 (half a pixel): 10, 10 + 20 / 2, 30, and 30 again past the last pixel.
    test_image src(2, 1), dst(4, 1);
    src.set(0, 0, 10, 0, 0, 7);
    src.set(1, 0, 30, 0, 0, 7);
    ASSERT_EQ(img_resize_bl(src.ptr(), dst.ptr()), 0);
    EXPECT_EQ(channel(dst, 0), (std::vector<int>{10, 20, 30, 30}));
    EXPECT_EQ(channel(dst, 3), (std::vector<int>{255, 255, 255, 255}));

    // The same down a column: the last row has no row below it.
    test_image col(1, 2), out(1, 4);
    col.set(0, 0, 10, 0, 0);
    col.set(0, 1, 30, 0, 0);
    ASSERT_EQ(img_resize_bl(col.ptr(), out.ptr()), 0);
    EXPECT_EQ(channel(out, 0, false), (std::vector<int>{10, 20, 30, 30}));
}

TEST(ImgResizeBl, RoundsTowardMinusInfinity)
{
    // 2 to 256 pixels: step 1, so destination pixel 1 sits at fraction 1/128 between 30
    // and 10: 30 + (-20 >> 7) = 29, where rounding to nearest would keep 30.
    test_image src(2, 1), dst(256, 1);
    src.set(0, 0, 30, 10, 200);
    src.set(1, 0, 10, 30, 0);
    ASSERT_EQ(img_resize_bl(src.ptr(), dst.ptr()), 0);
    EXPECT_EQ(dst.px(1, 0)[0], 29);
    EXPECT_EQ(dst.px(1, 0)[1], 10);  // 10 + (20 >> 7)
    EXPECT_EQ(dst.px(1, 0)[2], 198); // 200 + (-200 >> 7)

    test_image col(1, 2), out(1, 256);
    col.set(0, 0, 30, 0, 0);
    col.set(0, 1, 10, 0, 0);
    ASSERT_EQ(img_resize_bl(col.ptr(), out.ptr()), 0);
    EXPECT_EQ(out.px(0, 1)[0], 29);
}

TEST(ImgResizeBl, BlendsRowsAfterColumns)
{
    // 2 x 2 to 3 x 3: steps of 85, so columns and rows 0 and 1 lie on source 0 with
    // fractions 0 and 85, and column and row 2 on the last source pixel, which has no
    // neighbour. The centre: top = 0 + (85 * 100 >> 7) = 66, bottom = 100 + (85 * 155 >> 7)
    // = 202, result 66 + (85 * 136 >> 7) = 156.
    test_image src(2, 2), dst(3, 3);
    src.set(0, 0, 0, 0, 0);
    src.set(1, 0, 100, 0, 0);
    src.set(0, 1, 100, 0, 0);
    src.set(1, 1, 255, 0, 0);
    ASSERT_EQ(img_resize_bl(src.ptr(), dst.ptr()), 0);
    EXPECT_EQ(dst.px(1, 1)[0], 156);
    EXPECT_EQ(dst.px(2, 0)[0], 100);
    EXPECT_EQ(dst.px(0, 2)[0], 100);
    EXPECT_EQ(dst.px(2, 2)[0], 255);
    EXPECT_EQ(dst.px(2, 1)[0], 100 + (85 * 155 >> 7));
}

// Equal sizes copy every byte of every pixel, A included, as one block when the strides
// agree and row by row when they do not; the bytes after each row stay the caller's.
TEST(ImgResizeSameSize, CopiesPixelsWithAlpha)
{
    for (auto resize : {img_resize_bl, img_resize_nn}) {
        for (std::uint32_t dst_stride : {5 * 4 + 8, 5 * 4 + 12}) {
            test_image src(5, 3, 5 * 4 + 8), dst(5, 3, dst_stride);
            for (std::uint32_t y = 0; y < 3; ++y) {
                for (std::uint32_t x = 0; x < 5; ++x)
                    src.set(x, y, static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 9,
                            static_cast<std::uint8_t>(100 + x + y));
            }
            dst.fill(0xee);
            ASSERT_EQ(resize(src.ptr(), dst.ptr()), 0);
            for (std::uint32_t y = 0; y < 3; ++y) {
                for (std::uint32_t x = 0; x < 5; ++x) {
                    EXPECT_EQ(dst.px(x, y)[3], 100 + x + y);
                    EXPECT_EQ(dst.px(x, y)[1], y);
                }
            }
            if (dst_stride != src.img().stride) {
                EXPECT_EQ(dst.px(5, 0)[0], 0xee) << "row padding written";
            }
        }
    }
}

// A crop at the bottom-right corner ends exactly at its buffer's end; a same-size copy
// into an image of the same stride must stop at the last pixel (ASan reports otherwise).
TEST(ImgResizeSameSize, CopyOfABottomRightViewStaysInItsBuffer)
{
    test_image frame(8, 6), canvas(8, 6);
    frame.fill(42);
    ovra_img view;
    const ovra_bbox corner = {0.5f, 0.5f, 1.0f, 1.0f};
    crop_image(frame.ptr(), &view, &corner);
    ovra_img out = view;
    out.data = canvas.img().data; // same stride, same size
    for (auto resize : {img_resize_bl, img_resize_nn}) {
        canvas.fill(0);
        ASSERT_EQ(resize(&view, &out), 0);
        EXPECT_EQ(out.data[std::size_t{2} * out.stride + 3 * 4 + 3], 42);
    }
}

TEST(ImgResizeNn, TakesTheNearestColumnsAndRowsBelow)
{
    test_image three = numbered_row(3), two(2, 1);
    ASSERT_EQ(img_resize_nn(three.ptr(), two.ptr()), 0);
    EXPECT_EQ(channel(two, 0), (std::vector<int>{10, 20}));

    test_image src = numbered_row(2), four(4, 1);
    ASSERT_EQ(img_resize_nn(src.ptr(), four.ptr()), 0);
    EXPECT_EQ(channel(four, 0), (std::vector<int>{10, 10, 20, 20}));
    EXPECT_EQ(channel(four, 3), (std::vector<int>{7, 7, 7, 7})) << "A is copied";

    // Rows the same way, with repeated rows and a destination stride of its own.
    test_image col(1, 3), tall(1, 7, 12);
    for (std::uint32_t y = 0; y < 3; ++y)
        col.set(0, y, static_cast<std::uint8_t>(y + 1), 0, 0);
    ASSERT_EQ(img_resize_nn(col.ptr(), tall.ptr()), 0);
    EXPECT_EQ(channel(tall, 0, false), (std::vector<int>{1, 1, 1, 2, 2, 3, 3}));
}

TEST(ImgResizeNn, RefusesWhatCannotBeSampled)
{
    test_image img(4, 4), empty(0, 0);
    EXPECT_EQ(img_resize_nn(nullptr, img.ptr()), -1);
    EXPECT_EQ(img_resize_nn(img.ptr(), nullptr), -1);
    img.fill(3);
    EXPECT_EQ(img_resize_nn(empty.ptr(), img.ptr()), -1);
    EXPECT_EQ(img.px(0, 0)[0], 3);
    // An empty destination has nothing to write.
    EXPECT_EQ(img_resize_nn(img.ptr(), empty.ptr()), 0);
}

TEST(ImgResizeNn, HasNoSizeLimit)
{
    test_image src = numbered_row(3), wide(1500, 2);
    ASSERT_EQ(img_resize_nn(src.ptr(), wide.ptr()), 0);
    EXPECT_EQ(wide.px(499, 1)[0], 10);
    EXPECT_EQ(wide.px(500, 1)[0], 20);
    EXPECT_EQ(wide.px(1499, 1)[0], 30);

    // Beyond 65536 pixels j * src.width passes 32 bits: column 45000 of 100000 -> 50000
    // is source column 90000, not the 4100 a wrapped product would give.
    test_image long_row(100000, 1), half(50000, 1);
    for (std::uint32_t x = 0; x < 100000; ++x)
        long_row.set(x, 0, static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(x >> 8),
                     static_cast<std::uint8_t>(x >> 16));
    ASSERT_EQ(img_resize_nn(long_row.ptr(), half.ptr()), 0);
    for (std::uint32_t j : {0u, 42949u, 42950u, 45000u, 49999u}) {
        const std::uint8_t *p = half.px(j, 0);
        EXPECT_EQ(p[0] | p[1] << 8 | p[2] << 16, 2 * j) << j;
    }
}

TEST(ImgPadding, FillsTheCanvasGreyAndCopiesTheSourceTopLeft)
{
    test_image src(2, 2, 12), canvas(4, 3, 20, 0, 3 * 20);
    src.fill(7);
    canvas.fill(0);
    ASSERT_EQ(img_padding(src.ptr(), canvas.ptr()), 0);
    const std::vector<std::uint8_t> b = canvas.bytes();
    for (std::size_t i = 0; i < b.size(); ++i) {
        const std::size_t row = i / 20, col = i % 20;
        const bool copied = row < 2 && col < 8;
        EXPECT_EQ(b[i], copied ? 7 : 128) << "byte " << i;
    }
}

TEST(ImgPadding, RefusesACanvasSmallerThanTheSource)
{
    struct tc {
        std::uint32_t w, h, stride;
        const char *why;
    } cases[] = {
        {4, 4, 12, "narrower stride, even though wider in pixels"},
        {1, 4, 16, "narrower"},
        {4, 1, 16, "lower"},
    };
    test_image src(2, 2, 16);
    for (const tc &c : cases) {
        test_image canvas(c.w, c.h, c.stride, 0, std::size_t{c.h} * c.stride);
        canvas.fill(1);
        EXPECT_EQ(img_padding(src.ptr(), canvas.ptr()), -1) << c.why;
        for (std::uint8_t b : canvas.bytes())
            ASSERT_EQ(b, 1) << c.why;
    }
    test_image canvas(4, 4, 16, 0, 64);
    ovra_img no_data = src.img();
    no_data.data = nullptr;
    EXPECT_EQ(img_padding(&no_data, canvas.ptr()), -1);
    EXPECT_EQ(img_padding(src.ptr(), nullptr), -1);
    EXPECT_EQ(img_padding(nullptr, canvas.ptr()), -1);
    // Rows that overlap (stride below 4 x width) would not fit the canvas rows.
    ovra_img overlapping = src.img();
    overlapping.stride = 4;
    EXPECT_EQ(img_padding(&overlapping, canvas.ptr()), -1);
}

} // namespace
