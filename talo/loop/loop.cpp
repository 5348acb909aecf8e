// The loop itself: one pass builds the descriptor sets, waits, dispatches ready
// descriptors and runs due timers; inet_start_loop() repeats passes for ever.
#include <talo/loop.h>
#include <talo/net.h>

#include "talo/loop/loop_internal.h"
#include "talo/loop/loop_state.h"

#include <sys/prctl.h>

#include <algorithm>
#include <cstdint>

namespace talo::loop {

namespace {

// Timers alone never make the loop pass more often than once a millisecond.
constexpr uint64_t shortest_wait_us = 1000;

timeval to_timeval(uint64_t us)
{
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    return tv;
}

} // namespace

void run_pass()
{
    loop_state &s = state();
    fd_set read_set, write_set;
    FD_ZERO(&read_set);
    FD_ZERO(&write_set);
    int max_fd;
    {
        lock_guard guard;
        max_fd = fill_sets(read_set, write_set);
    }
    const int wake_fd = s.wake_fd.load(std::memory_order_acquire);
    max_fd = sock_fd_add(wake_fd, max_fd, &read_set);

    // With nothing to watch there is no select(); the pass sleeps at its end instead.
    bool sleep_after = true;
    int ready = 0;
    if (max_fd > 0) {
        timeval timeout = to_timeval(s.next_wait_us);
        ready = sys()->select(max_fd + 1, &read_set, &write_set, nullptr, &timeout);
        sleep_after = ready < 0;
    }
    if (ready > 0) {
        if (wake_fd > 0 && wake_fd <= max_watched_fd && FD_ISSET(wake_fd, &read_set))
            drain_wakeup(wake_fd);
        lock_guard guard;
        dispatch(read_set, write_set);
    }

    uint64_t wait;
    {
        lock_guard guard;
        wait = run_timers(static_cast<uint64_t>(sys()->now_us()));
    }
    s.next_wait_us = std::max(wait, shortest_wait_us);
    if (sleep_after)
        sys()->usleep(static_cast<useconds_t>(s.next_wait_us));
}

} // namespace talo::loop

extern "C" void inet_start_loop(void)
{
    prctl(PR_SET_NAME, "inet_loop", 0, 0, 0);
    for (;;)
        talo::loop::run_pass();
}
