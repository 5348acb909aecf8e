// Similarity of feature vectors. Stateless: any thread, any time, no engine needed.
#include <ovra.h>

#include <cmath>

namespace {

constexpr uint32_t face_floats = 512;
constexpr uint32_t person_floats = 1536;

float similarity(const float *a, const float *b, uint32_t len, uint32_t floats)
{
    if (a == nullptr || b == nullptr || len != floats * sizeof(float))
        return -1.0f;
    // In index order and single precision: each product is rounded before it is added
    // (the build never fuses the two).
    float sum = 0.0f;
    for (uint32_t i = 0; i < floats; ++i)
        sum += a[i] * b[i];
    if (std::isnan(sum))
        return -1.0f;
    if (sum < 0.0f)
        return 0.0f;
    if (sum > 1.0f)
        return 1.0f;
    return sum;
}

} // namespace

extern "C" float ovra_cmp_face_feature(const float *a, const float *b, uint32_t len)
{
    return similarity(a, b, len, face_floats);
}

extern "C" float ovra_cmp_person_feature(const float *a, const float *b, uint32_t len)
{
    return similarity(a, b, len, person_floats);
}
