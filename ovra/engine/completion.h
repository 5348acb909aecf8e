// The engine's two hand-offs between threads, on futex words: a task's completion, set once
// by the worker and waited for by its submitter, and the worker's wake-ups. Internal:
// nothing here is exported.
//
// On the camera's CPU a semaphore's wait and post in the C library cost a few hundred
// instructions besides their system calls (cancellation bookkeeping, the waiters' count),
// about as much as the rest of a load task; a futex word needs the system calls alone.
// Neither wait is a cancellation point: a submitter must not be cancelled while the ring
// points at its completion, and the worker is not cancelled at all. A wait interrupted by a
// signal is resumed.
#ifndef OVRA_ENGINE_COMPLETION_H
#define OVRA_ENGINE_COMPLETION_H

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace ovra::engine {

namespace futex {

inline void wait(std::atomic<uint32_t> &word, uint32_t expected)
{
    syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

inline void wake(std::atomic<uint32_t> &word)
{
    syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

} // namespace futex

// Set once, by one thread, after the result it carries; waited for by one thread. The
// waiter may return, and its frame with the word end, as soon as it sees the word set: a
// wake-up that then meets another word at the same address only makes that word's waiter
// look again.
class completion {
public:
    // Before the completion is handed to the ring again (a completion the caller never
    // waited for must not satisfy its next wait).
    void reset() { word_.store(pending, std::memory_order_relaxed); }

    void post()
    {
        if (word_.exchange(done, std::memory_order_release) == sleeping)
            futex::wake(word_);
    }

    void wait()
    {
        uint32_t seen = word_.load(std::memory_order_acquire);
        while (seen != done) {
            if (seen == sleeping ||
                word_.compare_exchange_strong(seen, sleeping, std::memory_order_acquire))
                futex::wait(word_, sleeping);
            seen = word_.load(std::memory_order_acquire);
        }
    }

private:
    static constexpr uint32_t pending = 0, sleeping = 1, done = 2;
    std::atomic<uint32_t> word_{pending};
};

// The worker's wake-ups: a count of posts, which the worker reads before it looks for work
// and sleeps on only while it is unchanged, so that no post is lost however it meets the
// look. Posters wake it only while it sleeps.
class wake_count {
public:
    uint32_t seen() const { return posts_.load(std::memory_order_seq_cst); }

    void post()
    {
        posts_.fetch_add(1, std::memory_order_seq_cst);
        if (sleeping_.load(std::memory_order_seq_cst) != 0)
            futex::wake(posts_);
    }

    // Returns once there was a post since seen (at once if there already was one).
    void wait(uint32_t seen)
    {
        sleeping_.store(1, std::memory_order_seq_cst);
        while (posts_.load(std::memory_order_seq_cst) == seen)
            futex::wait(posts_, seen);
        sleeping_.store(0, std::memory_order_seq_cst);
    }

private:
    std::atomic<uint32_t> posts_{0};
    std::atomic<uint32_t> sleeping_{0};
};

} // namespace ovra::engine

#endif // OVRA_ENGINE_COMPLETION_H
