// Chooses the warp kernels for the CPU at run time, with the sets the image kernels find:
// the camera's SoC and a development PC run the same library, and the armhf build must also
// run on cores without NEON.
#include "ovra/tasks/face_align_kernels.h"

#include <initializer_list>

namespace ovra::align {

namespace {

constexpr warp_kernels scalar_table{image::isa::scalar, nearest_span_scalar, bilinear_span_scalar};
#if defined(__x86_64__) || defined(__i386__)
constexpr warp_kernels sse41_table{image::isa::sse41, nearest_span_sse41, bilinear_span_sse41};
constexpr warp_kernels avx2_table{image::isa::avx2, nearest_span_avx2, bilinear_span_avx2};
#endif
#if defined(__arm__)
constexpr warp_kernels neon_table{image::isa::neon, nearest_span_neon, bilinear_span_neon};
#endif

const warp_kernels *table_of(image::isa set)
{
    switch (set) {
    case image::isa::scalar: return &scalar_table;
#if defined(__x86_64__) || defined(__i386__)
    case image::isa::sse41: return &sse41_table;
    case image::isa::avx2: return &avx2_table;
#endif
#if defined(__arm__)
    case image::isa::neon: return &neon_table;
#endif
    default: return nullptr;
    }
}

const warp_kernels &pick_best()
{
    for (image::isa set : {image::isa::avx2, image::isa::sse41, image::isa::neon}) {
        if (const warp_kernels *k = warp_kernels_for(set))
            return *k;
    }
    return scalar_table;
}

} // namespace

const warp_kernels *warp_kernels_for(image::isa set)
{
    // The image kernels' table of a set exists exactly when this build has the set and this
    // CPU runs it.
    return image::kernels_for(set) != nullptr ? table_of(set) : nullptr;
}

const warp_kernels &best_warp_kernels()
{
    static const warp_kernels &best = pick_best();
    return best;
}

bool vector_kernels_take(const warp_source &src, const double (&m)[2][3])
{
    // Below 2^60, products with pixel centres below 2^32 and their sums stay far below the
    // largest float.
    constexpr double max_entry = 1152921504606846976.0; // 2^60
    for (const auto &row : m) {
        for (double e : row) {
            if (!(e > -max_entry && e < max_entry))
                return false; // also not-a-number
        }
    }
    constexpr std::uint32_t max_side = 1u << 19;
    constexpr std::uint64_t max_span = std::uint64_t{1} << 31;
    if (src.width >= max_side || src.height >= max_side)
        return false;
    if (src.width == 0 || src.height == 0)
        return true; // nothing is read
    const std::uint64_t span =
        std::uint64_t{src.height - 1} * src.stride + std::uint64_t{src.width} * 4;
    return span < max_span;
}

} // namespace ovra::align
