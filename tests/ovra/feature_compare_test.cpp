// Feature vector comparisons: single-precision dot products in index order, clamped.
#include <ovra.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

// Seeded, so the same n and seed give the same vector again. The norm is summed in double, but the
// elements are narrowed to float, so the length is 1 only to within rounding.
std::vector<float> unit_vector(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> d;
    std::vector<float> v(n);
    double norm = 0;
    for (auto &x : v) {
        x = d(rng);
        norm += double{x} * x;
    }
    for (auto &x : v)
        x = static_cast<float>(x / std::sqrt(norm));
    return v;
}

// The reference: each product rounded to float before the float sum.
float reference(const std::vector<float> &a, const std::vector<float> &b)
{
    float sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        // volatile makes the compiler store the product as a float; otherwise it could fuse
        // multiply and add into one rounding and the last bits could differ.
        const volatile float product = a[i] * b[i];
        sum = sum + product;
    }
    return sum < 0 ? 0.0f : sum > 1 ? 1.0f : sum;
}

TEST(FeatureCompare, RefusesBadArguments)
{
    // 1536 floats are 6144 bytes, the longer of the two accepted lengths. An accepted call on
    // zeros would give 0, so -1 can only mean refusal.
    const std::vector<float> v(1536, 0.0f);
    // Lengths count bytes: 512 floats are 2048. Each function also refuses the other's length.
    for (uint32_t len : {2047u, 2049u, 6144u, 0u})
        EXPECT_EQ(ovra_cmp_face_feature(v.data(), v.data(), len), -1.0f) << len;
    for (uint32_t len : {2048u, 6143u, 6145u})
        EXPECT_EQ(ovra_cmp_person_feature(v.data(), v.data(), len), -1.0f) << len;
    EXPECT_EQ(ovra_cmp_face_feature(nullptr, v.data(), 2048), -1.0f);
    EXPECT_EQ(ovra_cmp_face_feature(v.data(), nullptr, 2048), -1.0f);
    EXPECT_EQ(ovra_cmp_person_feature(nullptr, v.data(), 6144), -1.0f);
}

TEST(FeatureCompare, IsTheClampedSumOfRoundedProducts)
{
    for (size_t n : {512u, 1536u}) {
        SCOPED_TRACE(n);
        auto cmp = n == 512 ? ovra_cmp_face_feature : ovra_cmp_person_feature;
        const uint32_t len = static_cast<uint32_t>(n * sizeof(float));
        const auto a = unit_vector(n, 1), b = unit_vector(n, 2);
        std::vector<float> minus_a(a);
        for (auto &x : minus_a)
            x = -x;
        const float same = cmp(a.data(), a.data(), len);
        EXPECT_GE(same, 0.999f);
        EXPECT_LE(same, 1.0f);
        EXPECT_EQ(cmp(a.data(), minus_a.data(), len), 0.0f); // a negative sum is clamped
        // Exact equality holds only if the products are added in index order, since float sums
        // depend on order.
        EXPECT_EQ(cmp(a.data(), b.data(), len), reference(a, b));
        // Bit-exact against the reference on random pairs.
        for (uint32_t seed = 3; seed < 40; seed += 2) {
            const auto x = unit_vector(n, seed), y = unit_vector(n, seed + 1);
            EXPECT_EQ(cmp(x.data(), y.data(), len), reference(x, y)) << seed;
        }
    }
}

TEST(FeatureCompare, ClampsRoundingAboveOneAndRefusesNotANumber)
{
    // 512 products of 1/512 and one extra ulp: the sum rounds just above 1.
    std::vector<float> a(512, 1.0f / 512), b(512, 1.0f);
    // b[0] is 1 + 2^-14, so its product is 2^-9 + 2^-23 and the whole sum is 1 + 2^-23, the next
    // float after 1.
    b[0] = 1.0f + 512 * std::numeric_limits<float>::epsilon();
    float raw = 0;
    for (size_t i = 0; i < a.size(); ++i)
        raw += a[i] * b[i];
    // Without a raw sum above 1 the clamp would go untested.
    ASSERT_GT(raw, 1.0f);
    EXPECT_EQ(ovra_cmp_face_feature(a.data(), b.data(), 2048), 1.0f);

    // NaN compares false with both bounds, so clamping alone would let it through.
    b[7] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(ovra_cmp_face_feature(a.data(), b.data(), 2048), -1.0f);
    // inf - inf is not a number either.
    std::vector<float> c(512, 0.0f), d(512, 1.0f);
    c[0] = std::numeric_limits<float>::infinity();
    c[1] = -std::numeric_limits<float>::infinity();
    EXPECT_EQ(ovra_cmp_face_feature(c.data(), d.data(), 2048), -1.0f);
    c[1] = 0;
    EXPECT_EQ(ovra_cmp_face_feature(c.data(), d.data(), 2048), 1.0f); // +inf clamps
}

} // namespace
