// The C++ run-time pieces the shared libraries use, so that they need no libstdc++ on the
// camera. The libraries are built without exceptions: an allocation that must not fail and
// fails, or a container asked for more than it can hold, ends the process where libstdc++
// would throw. Every library includes this once, in its shared object only (tests and
// tools that link the static archives keep the toolchain's runtime and its sanitizer hooks);
// the version script keeps all of it private to the library.
#ifndef BASE_CXX_RUNTIME_H
#define BASE_CXX_RUNTIME_H

#include <cxxabi.h>
#include <pthread.h>

#include <cstddef>
#include <cstdlib>
#include <new>

namespace base::runtime {

[[noreturn]] inline void fail(const char *what)
{
    (void)what;
    std::abort();
}

inline void *allocate(std::size_t size)
{
    return std::malloc(size != 0 ? size : 1);
}

inline void *allocate_or_fail(std::size_t size)
{
    void *p = allocate(size);
    if (p == nullptr)
        fail("out of memory");
    return p;
}

inline void *allocate_aligned(std::size_t size, std::align_val_t align)
{
    void *p = nullptr;
    const std::size_t a = static_cast<std::size_t>(align) < sizeof(void *)
                              ? sizeof(void *)
                              : static_cast<std::size_t>(align);
    return posix_memalign(&p, a, size != 0 ? size : 1) == 0 ? p : nullptr;
}

} // namespace base::runtime

void *operator new(std::size_t size)
{
    return base::runtime::allocate_or_fail(size);
}
void *operator new[](std::size_t size)
{
    return base::runtime::allocate_or_fail(size);
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    return base::runtime::allocate(size);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
    return base::runtime::allocate(size);
}
void *operator new(std::size_t size, std::align_val_t align)
{
    void *p = base::runtime::allocate_aligned(size, align);
    if (p == nullptr)
        base::runtime::fail("out of memory");
    return p;
}
void *operator new[](std::size_t size, std::align_val_t align)
{
    return operator new(size, align);
}
void *operator new(std::size_t size, std::align_val_t align, const std::nothrow_t &) noexcept
{
    return base::runtime::allocate_aligned(size, align);
}
void *operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t &) noexcept
{
    return base::runtime::allocate_aligned(size, align);
}

void operator delete(void *p) noexcept
{
    std::free(p);
}
void operator delete[](void *p) noexcept
{
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept
{
    std::free(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept
{
    std::free(p);
}
void operator delete(void *p, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete[](void *p, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete(void *p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}

// What libstdc++'s containers call where they would throw.
namespace std {
[[noreturn]] void __throw_bad_alloc()
{
    base::runtime::fail("bad_alloc");
}
[[noreturn]] void __throw_bad_array_new_length()
{
    base::runtime::fail("bad_array_new_length");
}
[[noreturn]] void __throw_length_error(const char *what)
{
    base::runtime::fail(what);
}
[[noreturn]] void __throw_out_of_range(const char *what)
{
    base::runtime::fail(what);
}
[[noreturn]] void __throw_out_of_range_fmt(const char *what, ...)
{
    base::runtime::fail(what);
}
[[noreturn]] void __throw_logic_error(const char *what)
{
    base::runtime::fail(what);
}
[[noreturn]] void __throw_invalid_argument(const char *what)
{
    base::runtime::fail(what);
}
[[noreturn]] void __throw_system_error(int)
{
    base::runtime::fail("system_error");
}
[[noreturn]] void __throw_bad_function_call()
{
    base::runtime::fail("bad_function_call");
}
} // namespace std

// Guards of function-local statics. Byte 0 of a guard is the "done" flag the compiler tests
// (bit 0 of the 32-bit guard on ARM EABI, which is byte 0 on a little-endian target); byte 1
// marks an initialisation in progress, which other threads wait out.
namespace base::runtime {
inline pthread_mutex_t guard_mutex = PTHREAD_MUTEX_INITIALIZER;
inline pthread_cond_t guard_done = PTHREAD_COND_INITIALIZER;
} // namespace base::runtime

extern "C" int __cxxabiv1::__cxa_guard_acquire(__guard *guard)
{
    auto *flags = reinterpret_cast<unsigned char *>(guard);
    if (__atomic_load_n(&flags[0], __ATOMIC_ACQUIRE) != 0)
        return 0;
    // The wait is not a cancellation point here: a thread cancelled in it would leave
    // guard_mutex locked, and the next first use of any static would block for good.
    int cancel_state = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    pthread_mutex_lock(&base::runtime::guard_mutex);
    int result;
    for (;;) {
        if (__atomic_load_n(&flags[0], __ATOMIC_ACQUIRE) != 0) {
            result = 0;
            break;
        }
        if (flags[1] == 0) {
            flags[1] = 1;
            result = 1;
            break;
        }
        pthread_cond_wait(&base::runtime::guard_done, &base::runtime::guard_mutex);
    }
    pthread_mutex_unlock(&base::runtime::guard_mutex);
    pthread_setcancelstate(cancel_state, nullptr);
    return result;
}

extern "C" void __cxxabiv1::__cxa_guard_release(__guard *guard) noexcept
{
    auto *flags = reinterpret_cast<unsigned char *>(guard);
    pthread_mutex_lock(&base::runtime::guard_mutex);
    __atomic_store_n(&flags[0], 1, __ATOMIC_RELEASE);
    flags[1] = 0;
    pthread_cond_broadcast(&base::runtime::guard_done);
    pthread_mutex_unlock(&base::runtime::guard_mutex);
}

extern "C" void __cxxabiv1::__cxa_guard_abort(__guard *guard) noexcept
{
    auto *flags = reinterpret_cast<unsigned char *>(guard);
    pthread_mutex_lock(&base::runtime::guard_mutex);
    flags[1] = 0;
    pthread_cond_broadcast(&base::runtime::guard_done);
    pthread_mutex_unlock(&base::runtime::guard_mutex);
}

// Destructors of thread_local objects: glibc runs them at thread exit.
extern "C" int __cxa_thread_atexit_impl(void (*dtor)(void *), void *obj, void *dso_symbol);

extern "C" int __cxxabiv1::__cxa_thread_atexit(void (*dtor)(void *), void *obj,
                                               void *dso_symbol) noexcept
{
    return __cxa_thread_atexit_impl(dtor, obj, dso_symbol);
}

#endif // BASE_CXX_RUNTIME_H
