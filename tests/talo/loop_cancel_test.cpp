// Cancelling the loop thread: it ends in its wait, never inside a callback, and never with
// the loop's lock held. A program of its own, since the loop thread does not come back.
#include <talo/loop.h>

#include "talo/loop/loop_internal.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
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

void *run_loop(void *)
{
    inet_start_loop();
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
