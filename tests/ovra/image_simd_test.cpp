// Every fast path against the plain algorithm, byte for byte, on thousands of random sizes,
// strides, alignments and pixels: each kernel table this CPU runs (the plain kernels, SSE4.1
// and AVX2 on x86, NEON on ARM; under qemu-arm too). Destination buffers start with the
// same filler, so a stray write between rows differs as well.
#include "image_fixture.h"
#include "kernel_sets.h"

#include "ovra/image/image_ops.h"
#include "ovra/image/kernels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using image_test::test_image;
using ovra::image::isa;
using ovra::image::kernels;

using kernel_sets::name_of;

// The order matters to the first test, which expects the last table to be the one best_kernels
// returns.
std::vector<const kernels *> runnable_sets()
{
    return kernel_sets::runnable(ovra::image::kernels_for);
}

// Mostly small sizes, where the vector loops hand over to their tails, and some large.
std::uint32_t random_side(std::mt19937 &rng, std::uint32_t large)
{
    // One draw in four gives 1 to 8, two give 1 to 64 and one gives 1 to large. The result is at
    // least 1, so no geometry built from it is empty.
    switch (rng() % 4) {
    case 0: return 1 + rng() % 8;
    case 1:
    case 2: return 1 + rng() % 64;
    default: return 1 + rng() % large;
    }
}

// stride and offset count bytes, width and height count pixels; offset is the distance from the
// buffer's start to the first pixel.
struct geometry {
    std::uint32_t width, height, stride;
    std::size_t offset;
};

geometry random_geometry(std::mt19937 &rng, std::uint32_t large_w, std::uint32_t large_h)
{
    geometry g;
    g.width = random_side(rng, large_w);
    g.height = random_side(rng, large_h);
    // Rows are followed by 0 to 12 spare bytes, so a stride need not be a multiple of 4: width 5
    // gives 20 to 32.
    g.stride = g.width * 4 + (rng() % 3 == 0 ? 0 : rng() % 13);
    g.offset = rng() % 16;
    return g;
}

// No size is passed, so the buffer ends at the last pixel of the last row and the final row has no
// spare bytes after it.
test_image make(const geometry &g)
{
    return test_image(g.width, g.height, g.stride, g.offset);
}

// Random bytes, or only 0 and 255 for the largest differences between neighbours.
void fill(test_image &t, std::mt19937 &rng)
{
    // The gaps between rows get random bytes too, so a kernel that reads them as pixels gives a
    // different result.
    t.fill_random(rng);
    if (rng() % 2 == 0)
        return;
    // bytes() returns a copy of the whole image, so its size is taken once, outside the loop.
    const std::size_t n = t.bytes().size();
    // The low bit of the random byte decides: 6 becomes 0 and 7 becomes 255.
    for (std::size_t i = 0; i < n; ++i)
        t.ptr()->data[i] = t.ptr()->data[i] & 1 ? 255 : 0;
}

std::string describe(const geometry &s, const geometry &d)
{
    std::ostringstream o;
    o << s.width << "x" << s.height << " stride " << s.stride << " +" << s.offset << " to "
      << d.width << "x" << d.height << " stride " << d.stride << " +" << d.offset;
    return o.str();
}

TEST(ImageSimd, TheInstructionSetsOfThisCpu)
{
    std::string names;
    for (const kernels *k : runnable_sets())
        names += std::string(" ") + name_of(k->set);
    RecordProperty("instruction_sets", names);
    std::cout << "kernel tables under test:" << names << "\n";
    // Addresses are compared, so the library must pick the very table that comes last in the list.
    EXPECT_EQ(&ovra::image::best_kernels(), runnable_sets().back());
}

TEST(ImageSimd, BilinearEqualsThePlainAlgorithm)
{
    // The fixed seed makes a failing case come back on every run.
    std::mt19937 rng(41);
    const auto sets = runnable_sets();
    for (int n = 0; n < 1500; ++n) {
        const geometry gs = random_geometry(rng, 1300, 700);
        // Destination sides stop at 512, the largest that img_resize_bl accepts; the source may be
        // larger.
        geometry gd = random_geometry(rng, 512, 512);
        test_image src = make(gs), ref = make(gd), out = make(gd);
        fill(src, rng);
        ref.fill(0x33);
        ovra::image::resize_bl_scalar(src.img(), ref.img());
        for (const kernels *k : sets) {
            // Refilled for each table, otherwise pixels left by the previous one would hide any
            // that this one fails to write.
            out.fill(0x33);
            ovra::image::resize_bl_fast(*k, src.img(), out.img());
            ASSERT_EQ(out.bytes(), ref.bytes()) << name_of(k->set) << ": " << describe(gs, gd);
        }
    }
}

TEST(ImageSimd, ShrinkingBilinearInOneStepEqualsThePlainAlgorithm)
{
    // Resizes that shrink the image vertically blend each destination row in one step: the
    // face task's detector input (rows alternate between fractions 0 and 64) and crops, a
    // vertical shrink with a horizontal stretch (the last columns lie on the last source
    // column), and widths that are no multiple of the vector step.
    struct tc {
        geometry src, dst;
    };
    const tc cases[] = {
        {{1920, 1080, 1920 * 4, 0}, {426, 240, 426 * 4, 0}},
        {{252, 252, 1920 * 4, 4}, {64, 64, 64 * 4, 0}},
        {{252, 252, 1920 * 4, 4}, {112, 112, 112 * 4 + 16, 0}},
        {{10, 400, 10 * 4, 3}, {37, 100, 37 * 4, 1}},
        {{1000, 9, 1000 * 4 + 8, 0}, {301, 4, 301 * 4, 2}},
        {{3, 300, 3 * 4, 0}, {7, 11, 7 * 4 + 5, 0}},
    };
    std::mt19937 rng(43);
    for (const tc &c : cases) {
        test_image src = make(c.src), ref = make(c.dst), out = make(c.dst);
        fill(src, rng);
        ref.fill(0x33);
        ovra::image::resize_bl_scalar(src.img(), ref.img());
        for (const kernels *k : runnable_sets()) {
            out.fill(0x33);
            ovra::image::resize_bl_fast(*k, src.img(), out.img());
            EXPECT_EQ(out.bytes(), ref.bytes())
                << name_of(k->set) << ": " << describe(c.src, c.dst);
        }
    }
}

TEST(ImageSimd, NearestEqualsThePlainAlgorithm)
{
    std::mt19937 rng(42);
    const auto sets = runnable_sets();
    for (int n = 0; n < 1500; ++n) {
        const geometry gs = random_geometry(rng, 900, 400);
        // Widths go past 512 here because nearest-neighbour resizing has no such limit.
        const geometry gd = random_geometry(rng, 700, 400);
        test_image src = make(gs), ref = make(gd), out = make(gd);
        fill(src, rng);
        ref.fill(0x33);
        ASSERT_EQ(ovra::image::resize_nn_scalar(src.img(), ref.img()), 0);
        for (const kernels *k : sets) {
            out.fill(0x33);
            ASSERT_EQ(ovra::image::resize_nn_fast(*k, src.img(), out.img()), 0);
            ASSERT_EQ(out.bytes(), ref.bytes()) << name_of(k->set) << ": " << describe(gs, gd);
        }
    }
}

// Reductions strong enough that the columns lie a cache line apart or more, where rows go
// through two at a time, with rows repeated (fewer source rows than destination rows) or not.
TEST(ImageSimd, NearestStrongReductionsEqualThePlainAlgorithm)
{
    std::mt19937 rng(44);
    const auto sets = runnable_sets();
    for (int n = 0; n < 300; ++n) {
        geometry gs{1200 + static_cast<std::uint32_t>(rng() % 800),
                    1 + static_cast<std::uint32_t>(rng() % 300), 0, rng() % 16};
        gs.stride = gs.width * 4 + (rng() % 2 == 0 ? 0 : rng() % 13);
        geometry gd{1 + static_cast<std::uint32_t>(rng() % 80),
                    1 + static_cast<std::uint32_t>(rng() % 120), 0, rng() % 16};
        gd.stride = gd.width * 4 + (rng() % 2 == 0 ? 0 : rng() % 13);
        test_image src = make(gs), ref = make(gd), out = make(gd);
        fill(src, rng);
        ref.fill(0x33);
        ASSERT_EQ(ovra::image::resize_nn_scalar(src.img(), ref.img()), 0);
        for (const kernels *k : sets) {
            out.fill(0x33);
            ASSERT_EQ(ovra::image::resize_nn_fast(*k, src.img(), out.img()), 0);
            ASSERT_EQ(out.bytes(), ref.bytes()) << name_of(k->set) << ": " << describe(gs, gd);
        }
    }
}

TEST(ImageSimd, PaddingEqualsThePlainAlgorithm)
{
    std::mt19937 rng(43);
    const auto sets = runnable_sets();
    for (int n = 0; n < 800; ++n) {
        const geometry gs = random_geometry(rng, 400, 40);
        // The canvas starts from the source's geometry and only grows, so the source always fits.
        geometry gd = gs;
        gd.width += rng() % 3 == 0 ? 0 : rng() % 40;
        gd.height += rng() % 3 == 0 ? 0 : rng() % 10;
        // The canvas stride must also hold a whole source row with its gap: a source 10 wide with
        // stride 52 needs at least 52, even if the canvas is 10 wide too.
        gd.stride = std::max(gs.stride, gd.width * 4) + (rng() % 2 == 0 ? 0 : rng() % 70);
        gd.offset = rng() % 16;
        const std::size_t canvas = std::size_t{gd.height} * gd.stride; // all of it is written
        test_image src = make(gs);
        test_image ref(gd.width, gd.height, gd.stride, gd.offset, canvas);
        test_image out(gd.width, gd.height, gd.stride, gd.offset, canvas);
        fill(src, rng);
        ref.fill(0x33);
        ovra::image::padding_scalar(src.img(), ref.img());
        for (const kernels *k : sets) {
            out.fill(0x33);
            ovra::image::padding_fast(*k, src.img(), out.img());
            ASSERT_EQ(out.bytes(), ref.bytes()) << name_of(k->set) << ": " << describe(gs, gd);
        }
    }
}

TEST(ImageSimd, GreyEqualsThePlainFormula)
{
    std::mt19937 rng(44);
    const auto sets = runnable_sets();
    for (int n = 0; n < 3000; ++n) {
        // Zero pixels is a possible draw, and small counts leave vector loops with little or
        // nothing but a tail.
        const std::uint32_t pixels = rng() % 300;
        const std::size_t offset = rng() % 16;
        support::exact_buffer rgba(offset + std::size_t{pixels} * 4);
        // Every third round uses only 0 and 255, the extremes of the grey formula.
        for (std::size_t i = 0; i < rgba.size(); ++i)
            rgba.data()[i] = static_cast<std::uint8_t>(n % 3 == 0 ? (rng() & 1) * 255 : rng());
        support::exact_buffer want(pixels), got(pixels);
        // The buffer is empty only when both offset and pixels are 0; the kernels then get a null
        // pointer with a count of 0.
        const std::uint8_t *in = rgba.size() ? rgba.data() + offset : nullptr;
        ovra::image::grey_row_scalar(in, pixels, want.data());
        for (const kernels *k : sets) {
            k->grey_row(in, pixels, got.data());
            ASSERT_EQ(std::vector<std::uint8_t>(got.data(), got.data() + pixels),
                      std::vector<std::uint8_t>(want.data(), want.data() + pixels))
                << name_of(k->set) << ": " << pixels << " pixels +" << offset;
        }
    }
}

} // namespace
