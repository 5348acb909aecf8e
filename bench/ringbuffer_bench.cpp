// Units from one writer through two readers, for 1 KiB and 64 KiB units: the ring buffer,
// where readers pin the unit in place, against what a user would otherwise write, a bounded
// mutex-and-condition-variable queue per reader into which the writer copies every unit.
//
// In both the writer has the unit in a buffer of its own, copies it onward (into the data
// area, or into each queue) and stamps it with its sequence number; each reader checks the
// stamp and length of every unit and counts the intact ones. Both let the writer run at most
// `window` units ahead of the slower reader, so every reader sees every unit. The readers
// run for the whole program; one kernel call writes a stream of units and returns once both
// readers have the last of them, with the number of intact units each reader counted in
// that stream as its output.
#include "bench/harness/bench.h"

#include <talo/ringbuffer.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint16_t slots = 32;
constexpr std::uint32_t window = slots - 4;
constexpr int readers = 2;

void stamp(std::uint8_t *p, std::uint32_t seq)
{
    std::memcpy(p, &seq, sizeof seq);
}

std::uint32_t stamp_of(const std::uint8_t *p)
{
    std::uint32_t seq = 0;
    std::memcpy(&seq, p, sizeof seq);
    return seq;
}

// What both readers found in one call's stream: the kernels' output.
using intact_counts = std::array<std::uint32_t, readers>;

// A reader's progress, shared with the writer: the last sequence number it has finished
// with, and how many units so far were intact (right length, right stamp, none skipped).
struct progress {
    std::atomic<std::uint32_t> consumed{0};
    std::atomic<std::uint32_t> intact{0};

    void finished(std::uint32_t seq, bool ok)
    {
        intact.store(intact.load(std::memory_order_relaxed) + (ok ? 1 : 0),
                     std::memory_order_relaxed);
        consumed.store(seq, std::memory_order_release);
        consumed.notify_one();
    }
};

// Both sides' writer loop around their own publish(seq): at most `window` units ahead of
// the slower reader, then waits until both have the last unit. published: the units the
// side wrote before its readers started.
class stream_writer {
public:
    stream_writer(std::uint32_t units, std::uint32_t published) : units_(units), seq_(published) {}

    template <typename Publish>
    std::string_view write(std::array<progress, readers> &readers_progress, Publish publish)
    {
        intact_counts before{};
        for (int i = 0; i < readers; ++i)
            before[i] = readers_progress[i].intact.load(std::memory_order_relaxed);
        const std::uint32_t last = seq_ + units_;
        while (seq_ != last) {
            ++seq_;
            wait_for(readers_progress, seq_ > window ? seq_ - window : 0);
            publish(seq_);
        }
        wait_for(readers_progress, last);
        for (int i = 0; i < readers; ++i)
            counts_[i] = readers_progress[i].intact.load(std::memory_order_relaxed) - before[i];
        return bench::bytes_of(counts_);
    }

    // Waits until both readers have finished with unit seq.
    static void wait_for(std::array<progress, readers> &readers_progress, std::uint32_t seq)
    {
        for (progress &p : readers_progress)
            for (std::uint32_t seen = p.consumed.load(std::memory_order_acquire); seen < seq;
                 seen = p.consumed.load(std::memory_order_acquire))
                p.consumed.wait(seen);
    }

private:
    const std::uint32_t units_;
    std::uint32_t seq_;
    intact_counts counts_{};
};

// ---------------------------------------------------------------- the ring buffer

class ring_fixture {
public:
    ring_fixture(std::uint32_t len, std::uint32_t units)
        : len_(len), unit_(bench::random_bytes(len)), writer_(units, 1)
    {
        static std::atomic<std::int32_t> next_key{0x5eed0000};
        const std::int32_t key = next_key++;
        rb_ = ringbuffer_create(key, len * slots, slots);
        if (rb_ == nullptr)
            bench::fail("ringbuffer_create");
        // Unit 1 is there before the readers start, so both begin with it.
        publish(1);
        for (int i = 0; i < readers; ++i)
            threads_.emplace_back([this, key, i] { read(key, progress_[i]); });
        stream_writer::wait_for(progress_, 1);
    }

    ~ring_fixture()
    {
        stop_ = true;
        pushed_.store(pushed_.load() + 1);
        pushed_.notify_all();
        for (std::thread &t : threads_)
            t.join();
        ringbuffer_destroy(rb_);
    }

    ring_fixture(const ring_fixture &) = delete;
    ring_fixture &operator=(const ring_fixture &) = delete;

    std::string_view run()
    {
        return writer_.write(progress_, [this](std::uint32_t seq) { publish(seq); });
    }

private:
    void publish(std::uint32_t seq)
    {
        ringbuffer_space space{};
        if (ringbuffer_get_empty_buffer(rb_, len_, &space) != 0)
            bench::fail("ringbuffer_get_empty_buffer");
        stamp(unit_.data(), seq);
        std::memcpy(space.ptr, unit_.data(), len_);
        if (ringbuffer_push_unit(rb_, &space) != 0)
            bench::fail("ringbuffer_push_unit");
        // Woken here rather than from a push callback: those run under the ring's mutex,
        // and a wake-up is a system call the readers would queue behind.
        pushed_.store(seq, std::memory_order_release);
        pushed_.notify_all();
    }

    void read(std::int32_t key, progress &mine)
    {
        ringbuffer_reader r{};
        ringbuffer_unit u{};
        if (ringbuffer_attach(key, &r) != 0 || ringbuffer_get_latest_unit(&r, &u) != 0)
            bench::fail("a reader cannot attach to the ring buffer");
        ringbuffer_put_unit(&r, &u);
        mine.finished(r.seq, r.seq == 1);
        while (!stop_) {
            // Sleep until the writer has pushed past our unit, then take the next one.
            pushed_.wait(r.seq, std::memory_order_acquire);
            const std::uint32_t previous = r.seq;
            const std::int32_t rc = ringbuffer_get_next_unit(&r, &u);
            if (rc == RB_ERR_NO_NEW)
                continue;
            if (rc != 0)
                bench::fail("a reader lost its place in the ring buffer (" + std::to_string(rc) +
                            ")");
            const bool ok = r.seq == previous + 1 && u.len == len_ && stamp_of(u.ptr) == r.seq;
            ringbuffer_put_unit(&r, &u);
            mine.finished(r.seq, ok);
        }
        ringbuffer_detach(&r);
    }

    const std::uint32_t len_;
    std::vector<std::uint8_t> unit_;
    ringbuffer *rb_ = nullptr;
    std::atomic<std::uint32_t> pushed_{0};
    std::atomic<bool> stop_{false};
    std::array<progress, readers> progress_;
    stream_writer writer_;
    std::vector<std::thread> threads_;
};

// ---------------------------------------------------------------- the copying queue

class copy_queue {
public:
    void push(const std::uint8_t *p, std::size_t len)
    {
        std::unique_lock lock(mutex_);
        not_full_.wait(lock, [&] { return items_.size() < window; });
        items_.emplace_back(p, p + len);
        lock.unlock();
        not_empty_.notify_one();
    }

    std::vector<std::uint8_t> pop()
    {
        std::unique_lock lock(mutex_);
        not_empty_.wait(lock, [&] { return !items_.empty(); });
        std::vector<std::uint8_t> item = std::move(items_.front());
        items_.pop_front();
        lock.unlock();
        not_full_.notify_one();
        return item;
    }

private:
    std::mutex mutex_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::deque<std::vector<std::uint8_t>> items_;
};

class queue_fixture {
public:
    queue_fixture(std::uint32_t len, std::uint32_t units)
        : len_(len), unit_(bench::random_bytes(len)), writer_(units, 0)
    {
        for (int i = 0; i < readers; ++i)
            threads_.emplace_back([this, i] { read(queues_[i], progress_[i]); });
    }

    ~queue_fixture()
    {
        // An empty unit ends each reader.
        for (copy_queue &q : queues_)
            q.push(nullptr, 0);
        for (std::thread &t : threads_)
            t.join();
    }

    queue_fixture(const queue_fixture &) = delete;
    queue_fixture &operator=(const queue_fixture &) = delete;

    std::string_view run()
    {
        return writer_.write(progress_, [this](std::uint32_t seq) {
            stamp(unit_.data(), seq);
            for (copy_queue &q : queues_)
                q.push(unit_.data(), len_);
        });
    }

private:
    void read(copy_queue &q, progress &mine)
    {
        for (std::uint32_t seq = 1;; ++seq) {
            const std::vector<std::uint8_t> item = q.pop();
            if (item.empty())
                return;
            mine.finished(seq, item.size() == len_ && stamp_of(item.data()) == seq);
        }
    }

    const std::uint32_t len_;
    std::vector<std::uint8_t> unit_;
    std::array<copy_queue, readers> queues_;
    std::array<progress, readers> progress_;
    stream_writer writer_;
    std::vector<std::thread> threads_;
};

void add_size(const char *name, std::uint32_t len, std::uint32_t units)
{
    auto ring = std::make_shared<bench::lazy<ring_fixture>>(
        [len, units] { return std::make_unique<ring_fixture>(len, units); });
    auto queue = std::make_shared<bench::lazy<queue_fixture>>(
        [len, units] { return std::make_unique<queue_fixture>(len, units); });
    bench::bench_case c;
    c.name = name;
    c.counted_in = bench::unit::item;
    c.units = units;
    c.threaded = true;
    c.note = "a stream of " + std::to_string(units) + " units of " + std::to_string(len) +
             " bytes, each stamped and copied in by the writer, through a ring buffer of " +
             std::to_string(slots) + " slots to two reader threads that check every unit in " +
             "place, the writer at most " + std::to_string(window) +
             " units ahead; output: the intact units each reader saw; reference: a mutex and "
             "condition variable queue per reader into which the writer copies every unit; "
             "items are units";
    c.sides.push_back({"ours", [ring] { return ring->get().run(); }});
    c.sides.push_back({"ref_copy_queue", [queue] { return queue->get().run(); }});
    bench::add(std::move(c));
}

} // namespace

void bench::register_cases()
{
    add_size("ringbuffer_1KiB", 1024, 256);
    add_size("ringbuffer_64KiB", 64 * 1024, 64);
}
