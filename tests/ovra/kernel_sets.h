// The instruction sets a test of the fast paths runs: every kernel table this CPU can use,
// each compared with the plain algorithm by the test.
#ifndef TESTS_OVRA_KERNEL_SETS_H
#define TESTS_OVRA_KERNEL_SETS_H

#include "ovra/image/kernels.h"

#include <vector>

namespace kernel_sets {

inline const char *name_of(ovra::image::isa set)
{
    using ovra::image::isa;
    switch (set) {
    case isa::scalar: return "scalar";
    case isa::sse41: return "sse4.1";
    case isa::avx2: return "avx2";
    case isa::neon: return "neon";
    }
    return "?";
}

// The tables `table_for` gives for the sets this CPU runs (it gives null for the others).
template <class Table>
std::vector<const Table *> runnable(const Table *(*table_for)(ovra::image::isa))
{
    using ovra::image::isa;
    std::vector<const Table *> tables;
    for (isa set : {isa::scalar, isa::sse41, isa::avx2, isa::neon}) {
        if (const Table *t = table_for(set))
            tables.push_back(t);
    }
    return tables;
}

} // namespace kernel_sets

#endif
