// The libraries' heap allocations that may fail, through one seam, so that a test can make
// any one of them fail and check what the caller does then.
//
//     auto *rec = new (base::may_fail) record{};     // null when the allocation fails
//     auto *buf = static_cast<char *>(base::alloc::calloc(n, 1));
//
// `new (base::may_fail)` is a non-throwing new: it gives null instead of ending the process,
// and what it made is released with plain `delete` (`delete[]` for an array), as after
// `new (std::nothrow)`. base::alloc::malloc and calloc are released with std::free. The real
// table calls the C library and the nothrow operator new, so a sanitizer sees each allocation
// as the kind it is released as. When no test has swapped the table, an allocation costs one
// load and an indirect call more than the direct call.
//
// Out of reach: what the C library and json-c allocate inside their own calls (fopen, iconv,
// json_object_from_file), the throwing operator new of the containers, and the process-wide
// states that a library makes once, at their first use.
#ifndef BASE_ALLOC_H
#define BASE_ALLOC_H

#include "base/seam.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace base::alloc {

struct sys_ops {
    void *(*malloc)(std::size_t size);
    void *(*calloc)(std::size_t count, std::size_t size);
    void *(*new_object)(std::size_t size); // released with delete
    void *(*new_array)(std::size_t size);  // released with delete[]
};

inline constexpr sys_ops real_ops = {
    [](std::size_t size) { return std::malloc(size); },
    [](std::size_t count, std::size_t size) { return std::calloc(count, size); },
    [](std::size_t size) { return ::operator new(size, std::nothrow); },
    [](std::size_t size) { return ::operator new[](size, std::nothrow); },
};

// One table in each library (and in each program that links the static archives).
inline base::seam<sys_ops> &sys()
{
    static constinit base::seam<sys_ops> s(real_ops);
    return s;
}

inline void *malloc(std::size_t size)
{
    return sys()->malloc(size);
}

inline void *calloc(std::size_t count, std::size_t size)
{
    return sys()->calloc(count, size);
}

} // namespace base::alloc

namespace base {

struct may_fail_t {
    explicit may_fail_t() = default;
};
inline constexpr may_fail_t may_fail{};

} // namespace base

inline void *operator new(std::size_t size, base::may_fail_t) noexcept
{
    return base::alloc::sys()->new_object(size);
}

inline void *operator new[](std::size_t size, base::may_fail_t) noexcept
{
    return base::alloc::sys()->new_array(size);
}

#endif // BASE_ALLOC_H
