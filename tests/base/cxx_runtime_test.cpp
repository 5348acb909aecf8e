// The C++ run-time pieces the shared libraries carry for themselves, tested in a program that
// uses them for everything (this file includes them, so they replace the toolchain's).
#include "base/cxx_runtime.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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

// Built only once the test lets it, so that another thread can be made to wait for it.
std::atomic<bool> building{false};
std::atomic<bool> let_go{false};

struct held_up {
    held_up()
    {
        building = true;
        while (!let_go)
            std::this_thread::yield();
    }
    int value = 7;
};

int read_held_up()
{
    static held_up shared;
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

// A thread cancelled while it waits for another thread to build a static must not leave
// the guards' lock behind: the builder needs it to finish, and so does every later first use.
TEST(CxxRuntime, AThreadCancelledWhileWaitingForAStaticLeavesTheGuardsUnlocked)
{
    std::thread builder([] { EXPECT_EQ(read_held_up(), 7); });
    while (!building)
        std::this_thread::yield();
    pthread_t waiter;
    ASSERT_EQ(pthread_create(
                  &waiter, nullptr,
                  [](void *) -> void * {
                      read_held_up();
                      return nullptr;
                  },
                  nullptr),
              0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // into its wait
    pthread_cancel(waiter);
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // time to act on it
    const bool locked = pthread_mutex_trylock(&base::runtime::guard_mutex) != 0;
    // Held now by this test or by the cancelled waiter: let go, so the builder can finish.
    pthread_mutex_unlock(&base::runtime::guard_mutex);
    EXPECT_FALSE(locked) << "the cancelled waiter left the guards locked";
    let_go = true;
    builder.join();
    pthread_join(waiter, nullptr);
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
