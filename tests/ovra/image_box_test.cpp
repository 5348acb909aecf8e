// Box expansion and cropping.
#include "image_fixture.h"

#include <ovra.h>

#include <gtest/gtest.h>

#include <cstdint>

namespace {

void expect_box(const ovra_bbox &b, float xmin, float ymin, float xmax, float ymax)
{
    EXPECT_FLOAT_EQ(b.xmin, xmin);
    EXPECT_FLOAT_EQ(b.ymin, ymin);
    EXPECT_FLOAT_EQ(b.xmax, xmax);
    EXPECT_FLOAT_EQ(b.ymax, ymax);
}

TEST(BboxExpand, GrowsBothSidesAndClampsEachEdgeAlone)
{
    ovra_bbox out;
    const ovra_bbox box = {0.1f, 0.1f, 0.5f, 0.5f};
    bbox_expand(&box, &out, 0.5f, 0.5f);
    expect_box(out, 0.0f, 0.0f, 0.7f, 0.7f); // the near edges clamp, the far ones do not move

    const ovra_bbox face = {0.2f, 0.4f, 0.6f, 0.9f};
    bbox_expand(&face, &out, 0.025f, 0.0f);
    expect_box(out, 0.19f, 0.4f, 0.61f, 0.9f);

    const ovra_bbox edge = {0.8f, 0.0f, 0.95f, 0.2f};
    bbox_expand(&edge, &out, 1.0f, 1.0f);
    expect_box(out, 0.65f, 0.0f, 1.0f, 0.4f);
}

TEST(BboxExpand, SourceAndDestinationMayBeOneRecord)
{
    ovra_bbox b = {0.4f, 0.4f, 0.6f, 0.5f};
    bbox_expand(&b, &b, 0.5f, 1.0f);
    expect_box(b, 0.3f, 0.3f, 0.7f, 0.6f);
    fas_bbox_expand(&b, &b, 1.5f);
    expect_box(b, 0.2f, 0.225f, 0.8f, 0.675f);
    bbox_expand(nullptr, &b, 1, 1); // nothing to do, nothing touched
    fas_bbox_expand(&b, nullptr, 1);
    expect_box(b, 0.2f, 0.225f, 0.8f, 0.675f);
}

TEST(FasBboxExpand, ScalesAboutTheCentreAndShiftsBackInside)
{
    struct tc {
        ovra_bbox in;
        float scale;
        ovra_bbox out;
    } cases[] = {
        {{0.4f, 0.4f, 0.6f, 0.6f}, 2.7f, {0.23f, 0.23f, 0.77f, 0.77f}},
        // Sticks out on the right: moved left, its width 0.54 kept.
        {{0.8f, 0.4f, 1.0f, 0.6f}, 2.7f, {0.46f, 0.23f, 1.0f, 0.77f}},
        // Sticks out at the top: moved down.
        {{0.4f, 0.0f, 0.6f, 0.2f}, 2.7f, {0.23f, 0.0f, 0.77f, 0.54f}},
        // Half the square: the scale is limited to 2, the box becomes the whole square.
        {{0.25f, 0.25f, 0.75f, 0.75f}, 2.7f, {0.0f, 0.0f, 1.0f, 1.0f}},
        // A wide box limits the scale by its width for both axes.
        {{0.1f, 0.45f, 0.6f, 0.55f}, 3.0f, {0.0f, 0.4f, 1.0f, 0.6f}},
    };
    for (const tc &c : cases) {
        ovra_bbox out;
        fas_bbox_expand(&c.in, &out, c.scale);
        SCOPED_TRACE(c.in.xmin);
        expect_box(out, c.out.xmin, c.out.ymin, c.out.xmax, c.out.ymax);
    }
}

TEST(CropImage, MakesAViewUnderTheBox)
{
    image_test::test_image src(100, 80, 100 * 4 + 16);
    ovra_img view;
    const ovra_bbox box = {0.25f, 0.5f, 0.75f, 1.0f};
    crop_image(src.ptr(), &view, &box);
    EXPECT_EQ(view.data, src.img().data + 40 * src.img().stride + 100);
    EXPECT_EQ(view.stride, src.img().stride);
    EXPECT_EQ(view.width, 50u);
    EXPECT_EQ(view.height, 40u);

    // Corners truncate toward zero: 100 * 0.019 = 1.9 gives column 1.
    const ovra_bbox small = {0.019f, 0.0f, 0.031f, 0.05f};
    crop_image(src.ptr(), &view, &small);
    EXPECT_EQ(view.data, src.img().data + 4);
    EXPECT_EQ(view.width, 2u);
    EXPECT_EQ(view.height, 4u);
}

// The view never reaches outside its source: corners beyond it stop at its edges, negative
// ones at 0, and an inverted box gives an empty view (which the resizes then refuse).
TEST(CropImage, KeepsTheViewInsideItsSource)
{
    image_test::test_image src(100, 80);
    ovra_img view;
    const ovra_bbox outside = {-0.2f, 0.9f, 1.3f, 1.5f};
    crop_image(src.ptr(), &view, &outside);
    EXPECT_EQ(view.data, src.img().data + 72 * src.img().stride);
    EXPECT_EQ(view.width, 100u);
    EXPECT_EQ(view.height, 8u);

    const ovra_bbox inverted = {0.6f, 0.5f, 0.4f, 0.2f};
    crop_image(src.ptr(), &view, &inverted);
    EXPECT_EQ(view.width, 0u);
    EXPECT_EQ(view.height, 0u);
    image_test::test_image dst(8, 8);
    EXPECT_EQ(img_resize_bl(&view, dst.ptr()), -1);

    // Corners keep their low 16 bits: 70000 * 1.0 becomes 4464, left of 35000, so the view
    // is empty instead of 4464 - 35000 wrapped to four billion pixels.
    image_test::test_image wide(70000, 1);
    const ovra_bbox right_half = {0.5f, 0.0f, 1.0f, 1.0f};
    crop_image(wide.ptr(), &view, &right_half);
    EXPECT_EQ(view.data, wide.img().data + 35000 * 4);
    EXPECT_EQ(view.width, 0u);
    EXPECT_EQ(view.height, 1u);
}

} // namespace
