// Chooses the image kernels for the CPU at run time: the camera's SoC and a development PC
// run the same library, and the armhf build must also run on cores without NEON.
#include "ovra/image/kernels.h"

#include <initializer_list>

#if defined(__arm__)
#include <sys/auxv.h>
#endif

namespace ovra::image {

namespace {

constexpr kernels scalar_table{isa::scalar,    bl_hline_scalar, bl_vline_scalar,
                               bl_pack_scalar, bl_row_scalar,   nn_row_scalar,
                               nullptr,        pad_row_scalar,  grey_row_scalar};
#if defined(__x86_64__) || defined(__i386__)
// The x86 sets keep the two steps: their 16-bit rows are wide vectors, and gathers are not.
constexpr kernels sse41_table{isa::sse41,    bl_hline_sse41, bl_vline_sse41,          bl_pack_sse41,
                              nullptr,       nn_row_sse41,   nn_two_rows_interleaved, pad_row_sse41,
                              grey_row_sse41};
constexpr kernels avx2_table{isa::avx2,    bl_hline_avx2, bl_vline_avx2,           bl_pack_avx2,
                             nullptr,      nn_row_avx2,   nn_two_rows_interleaved, pad_row_avx2,
                             grey_row_avx2};
#endif
#if defined(__arm__)
constexpr kernels neon_table{isa::neon,   bl_hline_neon, bl_vline_neon, bl_pack_neon, bl_row_neon,
                             nn_row_neon, nullptr,       pad_row_neon,  grey_row_neon};
#endif

// Sets compiled out for this architecture reach default, so isa::neon on x86 gives false.
bool cpu_runs(isa set)
{
    switch (set) {
    case isa::scalar: return true;
#if defined(__x86_64__) || defined(__i386__)
    // The init call keeps the query valid even from a static constructor that runs before the CPU
    // data is set up.
    case isa::sse41: __builtin_cpu_init(); return __builtin_cpu_supports("sse4.1");
    case isa::avx2: __builtin_cpu_init(); return __builtin_cpu_supports("avx2");
#endif
#if defined(__arm__)
    case isa::neon: return (getauxval(AT_HWCAP) & HWCAP_ARM_NEON) != 0;
#endif
    default: return false;
    }
}

const kernels *table_of(isa set)
{
    switch (set) {
    case isa::scalar: return &scalar_table;
#if defined(__x86_64__) || defined(__i386__)
    case isa::sse41: return &sse41_table;
    case isa::avx2: return &avx2_table;
#endif
#if defined(__arm__)
    case isa::neon: return &neon_table;
#endif
    default: return nullptr;
    }
}

const kernels &pick_best()
{
    // Order matters: a CPU with AVX2 also has SSE4.1, so trying sse41 first would never select
    // avx2.
    for (isa set : {isa::avx2, isa::sse41, isa::neon}) {
        if (const kernels *k = kernels_for(set))
            return *k;
    }
    return scalar_table;
}

} // namespace

const kernels *kernels_for(isa set)
{
    return cpu_runs(set) ? table_of(set) : nullptr;
}

const kernels &best_kernels()
{
    // Initialised once, even with concurrent first callers; later calls skip the CPU queries.
    static const kernels &best = pick_best();
    return best;
}

} // namespace ovra::image
