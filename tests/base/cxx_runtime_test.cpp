// The C++ run-time pieces the shared libraries carry for themselves, tested in a program that
// uses them for everything (this file includes them, so they replace the toolchain's).
#include "base/cxx_runtime.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace {

std::atomic<int> constructions{0};

struct slow_to_build {
    slow_to_build()
    {
        constructions.fetch_add(1);
        usleep(20000); // long enough for every other thread to arrive and wait
        value = 42;
    }
    int value = 0;
};

int read_shared()
{
    static slow_to_build shared;
    return shared.value;
}

std::atomic<int> destroyed{0};

struct counted_at_exit {
    ~counted_at_exit() { destroyed.fetch_add(1); }
    int touched = 0;
};

thread_local counted_at_exit per_thread;

} // namespace

TEST(CxxRuntime, AFunctionLocalStaticIsBuiltOnceAndSeenBuiltByEveryThread)
{
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&] {
            if (read_shared() != 42)
                wrong.fetch_add(1);
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(constructions.load(), 1);
    EXPECT_EQ(wrong.load(), 0);
}

TEST(CxxRuntime, ThreadLocalObjectsAreDestroyedAtThreadExit)
{
    const int before = destroyed.load();
    std::thread([] { per_thread.touched = 1; }).join();
    EXPECT_EQ(destroyed.load(), before + 1);
}

TEST(CxxRuntime, AllocationsFollowTheirForms)
{
    EXPECT_NE(::operator new(0), nullptr);
    void *small = ::operator new(0, std::nothrow);
    EXPECT_NE(small, nullptr);
    ::operator delete(small);
    // A request no allocator can meet: the nothrow form says so instead of ending the process.
    volatile std::size_t huge = static_cast<std::size_t>(-1) - 4096;
    EXPECT_EQ(::operator new(huge, std::nothrow), nullptr);
    auto *aligned = static_cast<char *>(::operator new (100, std::align_val_t{256}));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned) % 256, 0u);
    ::operator delete (aligned, std::align_val_t{256});
    auto owned = std::make_unique<std::vector<int>>(1000, 7);
    EXPECT_EQ((*owned)[999], 7);
}

TEST(CxxRuntimeDeathTest, AnAllocationThatMustNotFailEndsTheProcess)
{
    EXPECT_DEATH(
        {
            volatile std::size_t huge = static_cast<std::size_t>(-1) - 4096;
            void *p = ::operator new(huge);
            ::operator delete(p);
        },
        "");
}
