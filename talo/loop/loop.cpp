// The loop itself: one pass builds the descriptor sets, waits, dispatches ready
// descriptors and runs due timers; inet_start_loop() repeats passes for ever.
//
// What a pass costs does not grow with the registrations that stay idle: the sets come
// from the read set the socket table keeps, the ready records from the bits select()
// leaves, and the timers are walked only when one is due or was deleted. A pass takes the
// loop's lock once, to dispatch and run timers, and not at all when select() timed out
// with no timer registered.
//
// Cancellation. The lock is held across callbacks, which may reach cancellation points, so
// no thread may be cancelled while it holds it. The loop thread therefore keeps
// cancellation disabled, and asynchronous, for good, and enables it only while it waits:
// the wait is where it can be cancelled, as in a select() of the C library (which makes
// its thread asynchronously cancellable for the system call), and the pass pays for two
// changes of the cancellation state instead of two for every lock and two more inside
// every cancellation point its callbacks reach. run_pass(), for threads that are not the
// loop's, turns cancellation off around the lock instead.
#include <talo/loop.h>

#include "talo/loop/loop_internal.h"
#include "talo/loop/loop_state.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cstdint>

namespace talo::loop {

namespace {

// Timers alone never make the loop pass more often than once a millisecond.
constexpr uint64_t shortest_wait_us = 1000;
constexpr uint64_t longest_wait_us = 1000000;

timeval to_timeval(uint64_t us)
{
    timeval tv{};
    // The wait is at most a second: no division for it.
    if (us <= 1000000) {
        tv.tv_sec = us == 1000000 ? 1 : 0;
        tv.tv_usec = static_cast<suseconds_t>(us == 1000000 ? 0 : us);
        return tv;
    }
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    return tv;
}

bool in_sets(int fd)
{
    return fd >= 1 && fd <= max_watched_fd;
}

// Without the lock: the read set of the live registrations and the wake-up socket,
// copied. Returns its highest descriptor (0 when none).
inline __attribute__((always_inline)) int build_from_table(loop_state &s)
{
    // First: a registration this order covers is already in the set copied below.
    s.watched_below = s.next_order.load(std::memory_order_acquire);
    const int highest = s.highest_watched.load(std::memory_order_relaxed);
    const int words = highest / bits_per_word + 1;
    fd_word *read_words = words_of(s.read_set);
    fd_word *write_words = words_of(s.write_set);
    for (int w = 0; w < words; ++w) {
        read_words[w] = s.watched[w].load(std::memory_order_relaxed);
        write_words[w] = 0;
    }
    s.set_words_used = words;
    return highest;
}

// The lock as run_pass() takes it on any thread: with cancellation off.
struct any_thread {
    class lock {
    public:
        explicit lock(loop_state &) {}

    private:
        lock_guard guard_;
    };

    template <typename Call> static auto cancellable(Call call) { return call(); }
};

// The lock as the loop thread takes it, whose cancellation is already off.
struct loop_thread {
    class lock {
    public:
        explicit lock(loop_state &s) : m_(&s.lock.native()) { pthread_mutex_lock(m_); }
        ~lock() { pthread_mutex_unlock(m_); }
        lock(const lock &) = delete;
        lock &operator=(const lock &) = delete;

    private:
        pthread_mutex_t *m_;
    };

    // The loop thread's one cancellation point: cancellation is asynchronous, so a cancel
    // request ends the thread in the wait; one made before acts as cancellation comes on.
    template <typename Call> static auto cancellable(Call call)
    {
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
        const auto result = call();
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        return result;
    }
};

template <typename Thread> void pass(loop_state &s)
{
    const int wake_fd = s.wake_fd.load(std::memory_order_acquire);
    int max_fd;
    if (s.with_prepare.load(std::memory_order_relaxed) != 0) {
        // Prepare callbacks see the sets being built, in table order.
        {
            typename Thread::lock guard(s);
            s.set_words_used = set_words;
            s.watched_below = s.next_order.load(std::memory_order_relaxed);
            max_fd = fill_sets(s, s.read_set, s.write_set);
        }
        if (in_sets(wake_fd)) {
            FD_SET(wake_fd, &s.read_set);
            max_fd = std::max(max_fd, wake_fd);
        }
    } else {
        if (s.deleted_sockets.load(std::memory_order_relaxed) != 0) {
            typename Thread::lock guard(s);
            sweep_sockets(s);
        }
        max_fd = build_from_table(s);
    }

    // With nothing to watch there is no select(); the pass sleeps at its end instead.
    bool sleep_after = true;
    int ready = 0;
    if (max_fd > 0) {
        timeval timeout = s.next_timeout; // select() may write the time left into it
        ready = Thread::cancellable([&] {
            return sys()->select(max_fd + 1, &s.read_set, &s.write_set, nullptr, &timeout);
        });
        sleep_after = ready < 0;
    }
    if (ready > 0 && in_sets(wake_fd) && FD_ISSET(wake_fd, &s.read_set))
        drain_wakeup(wake_fd);

    uint64_t wait = longest_wait_us;
    if (ready > 0 || s.timer_records.load(std::memory_order_relaxed) != 0) {
        typename Thread::lock guard(s);
        if (ready == 1)
            dispatch_one(s, s.read_set, s.write_set, s.set_words_used);
        else if (ready > 1)
            dispatch(s, s.read_set, s.write_set, s.set_words_used);
        if (s.timer_records.load(std::memory_order_relaxed) != 0)
            wait = run_timers(s, static_cast<uint64_t>(sys()->now_us()));
    }
    wait = std::max(wait, shortest_wait_us);
    if (wait != s.next_wait_us) {
        s.next_wait_us = wait;
        s.next_timeout = to_timeval(wait);
    }
    if (sleep_after)
        Thread::cancellable([&] { return sys()->usleep(static_cast<useconds_t>(s.next_wait_us)); });
}

} // namespace

void run_pass()
{
    pass<any_thread>(state());
}

} // namespace talo::loop

extern "C" void inet_start_loop(void)
{
    prctl(PR_SET_NAME, "inet_loop", 0, 0, 0);
    // Off first: the thread is never cancellable outside its waits.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    talo::loop::loop_state &s = talo::loop::state();
    for (;;)
        talo::loop::pass<talo::loop::loop_thread>(s);
}
