// Cancelling the loop thread: it ends in its wait, never inside a callback, and never with
// the loop's lock held. A program of its own, since the loop thread does not come back.
#include <talo/loop.h>

#include "talo/loop/loop_internal.h"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <string>

namespace {

std::atomic<int> callback_steps{0};

// Asks for its own thread's cancellation and then reaches a cancellation point: the thread
// must get through the callback, which runs with the loop's lock held.
int cancel_self(int fd)
{
    char byte;
    recv(fd, &byte, 1, MSG_DONTWAIT);
    callback_steps = 1;
    pthread_cancel(pthread_self());
    usleep(1000);
    callback_steps = 2;
    return 0;
}

#if defined(__SANITIZE_ADDRESS__)
// The C library unwinds a cancelled thread without telling AddressSanitizer, which then
// finds the unwound frames' red zones still poisoned when its own teardown of the thread
// uses that part of the stack. Run during the unwinding, this clears the thread's stack
// below the frame it runs in, which nothing uses any more.
void clear_unwound_frames(void *)
{
    pthread_attr_t attr;
    void *base = nullptr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return;
    pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
    char here;
    const auto low = static_cast<char *>(base);
    if (&here > low)
        __asan_unpoison_memory_region(low, static_cast<std::size_t>(&here - low));
}
#endif

void *run_loop(void *)
{
#if defined(__SANITIZE_ADDRESS__)
    pthread_cleanup_push(clear_unwound_frames, nullptr);
#endif
    inet_start_loop();
#if defined(__SANITIZE_ADDRESS__)
    pthread_cleanup_pop(0);
#endif
}

char not_ended_mark;
void *const not_ended = &not_ended_mark;

// The loop thread's value, or not_ended when it has not ended within ten seconds.
void *join_within_deadline(pthread_t thread)
{
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 10;
    void *result = nullptr;
    if (pthread_timedjoin_np(thread, &result, &until) != 0)
        return not_ended;
    return result;
}

TEST(LoopCancel, EndsInItsWaitWithTheLockFree)
{
    const std::string path = "/tmp/inet_triger_" + std::to_string(getpid());
    unlink(path.c_str());
    ASSERT_EQ(inet_init(), 0);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, pair), 0);
    const int reg = inet_add_socket(pair[0], cancel_self, nullptr, nullptr);
    ASSERT_GE(reg, 0);

    // A cancel request made inside a callback acts when the thread next waits. (The C
    // library gives the thread the value PTHREAD_CANCELED only when the request finds it
    // waiting, so the value is not checked here.)
    pthread_t loop;
    ASSERT_EQ(pthread_create(&loop, nullptr, run_loop, nullptr), 0);
    ASSERT_EQ(write(pair[1], "x", 1), 1);
    EXPECT_NE(join_within_deadline(loop), not_ended);
    EXPECT_EQ(callback_steps, 2);
    {
        talo::loop::lock_guard hold; // the loop let go of its lock
        EXPECT_EQ(inet_del_socket(reg), 0);
    }

    // A request from another thread ends a loop that waits.
    ASSERT_EQ(pthread_create(&loop, nullptr, run_loop, nullptr), 0);
    usleep(100000);
    ASSERT_EQ(pthread_cancel(loop), 0);
    EXPECT_EQ(join_within_deadline(loop), PTHREAD_CANCELED);

    close(pair[0]);
    close(pair[1]);
    unlink(path.c_str());
}

} // namespace
