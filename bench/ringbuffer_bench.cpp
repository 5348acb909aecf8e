// Units per second from one writer through two readers, for 1 KiB and 64 KiB units: the
// ring buffer, where readers pin the unit in place, against what a user would otherwise
// write, a mutex-protected queue per reader into which the writer copies every unit.
//
// In both the writer has the unit in a buffer of its own, copies it onward (into the data
// area, or into each queue) and stamps it with its sequence number; each reader checks the
// stamp and length of every unit, so a lost or misread unit fails the run. Both let the
// writer run at most `window` units ahead of the slower reader, so every reader sees every
// unit, and both sleep and wake the same way: the writer publishes each unit's sequence
// number in the stream's counter and wakes the readers waiting on it, each reader publishes
// the last unit it has consumed and wakes the writer if it waits for it. The two differ
// only in how a unit gets from the writer to the readers. The rate is over wall-clock time,
// from the first unit until both readers have the last one: the writer thread blocks while
// it waits, so its CPU time would overstate it.
#include <talo/ringbuffer.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr uint16_t slots = 32;
constexpr uint32_t window = slots - 4;
constexpr int readers = 2;

std::vector<uint8_t> source_unit(uint32_t len)
{
    std::vector<uint8_t> v(len);
    for (uint32_t i = 0; i < len; ++i)
        v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

void stamp(uint8_t *p, uint32_t seq)
{
    std::memcpy(p, &seq, sizeof seq);
}

uint32_t stamp_of(const uint8_t *p)
{
    uint32_t seq = 0;
    std::memcpy(&seq, p, sizeof seq);
    return seq;
}

using wall_clock = std::chrono::steady_clock;

void report(benchmark::State &state, uint64_t units, wall_clock::time_point start, bool ok)
{
    const std::chrono::duration<double> took = wall_clock::now() - start;
    if (!ok)
        state.SkipWithError("a reader missed or misread a unit");
    state.counters["items_per_second"] =
        benchmark::Counter(static_cast<double>(units) / took.count());
}

// ---------------------------------------------------------------- the ring buffer

struct ring_stream {
    std::atomic<uint32_t> pushed{0};
    std::array<std::atomic<uint32_t>, readers> consumed{};
};

bool read_ring(int32_t key, ring_stream &s, int who, uint32_t len, uint32_t last)
{
    ringbuffer_reader r{};
    ringbuffer_unit u{};
    bool ok = ringbuffer_attach(key, &r) == 0 && ringbuffer_get_latest_unit(&r, &u) == 0 &&
              r.seq == 1 && ringbuffer_put_unit(&r, &u) == 0;
    s.consumed[who].store(r.seq);
    s.consumed[who].notify_one();
    while (ok && r.seq != last) {
        // Sleep until the writer has pushed past our unit, then take everything there is.
        s.pushed.wait(r.seq, std::memory_order_acquire);
        const int32_t rc = ringbuffer_get_next_unit(&r, &u);
        if (rc == RB_ERR_NO_NEW)
            continue;
        ok = rc == 0 && u.len == len && stamp_of(u.ptr) == r.seq;
        ringbuffer_put_unit(&r, &u);
        s.consumed[who].store(r.seq, std::memory_order_release);
        s.consumed[who].notify_one();
    }
    s.consumed[who].store(last);
    s.consumed[who].notify_one();
    ringbuffer_detach(&r);
    return ok;
}

template <uint32_t len> void ring_ours(benchmark::State &state)
{
    static std::atomic<int32_t> next_key{0x5eed0000};
    const int32_t key = next_key++;
    ringbuffer *rb = ringbuffer_create(key, len * slots, slots);
    ring_stream s;
    std::vector<uint8_t> unit = source_unit(len);
    const auto last = static_cast<uint32_t>(state.max_iterations + 1);

    auto publish = [&](uint32_t seq) {
        ringbuffer_space space{};
        if (ringbuffer_get_empty_buffer(rb, len, &space) != 0)
            return false;
        stamp(unit.data(), seq);
        std::memcpy(space.ptr, unit.data(), len);
        if (ringbuffer_push_unit(rb, &space) != 0)
            return false;
        // Woken here rather than from a push callback: those run under the ring's mutex,
        // and a wake-up is a system call the readers would queue behind.
        s.pushed.store(seq, std::memory_order_release);
        s.pushed.notify_all();
        return true;
    };
    auto wait_for_readers = [&](uint32_t seq) {
        for (auto &c : s.consumed)
            for (uint32_t seen = c.load(); seen + window < seq; seen = c.load())
                c.wait(seen);
    };

    // Unit 1 is there before the readers start, so both begin with it.
    bool ok = publish(1);
    std::array<bool, readers> read_ok{};
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i)
        threads.emplace_back([&, i] { read_ok[i] = read_ring(key, s, i, len, last); });
    wait_for_readers(window + 1);

    const auto start = wall_clock::now();
    uint32_t seq = 1;
    for (auto _ : state) {
        ++seq;
        wait_for_readers(seq);
        ok = publish(seq) && ok;
    }
    for (auto &t : threads)
        t.join();
    ok = ok && std::all_of(read_ok.begin(), read_ok.end(), [](bool b) { return b; });
    report(state, state.iterations(), start, ok);
    ringbuffer_destroy(rb);
}

// ---------------------------------------------------------------- the copying queue

// One per reader, each under its own mutex; the stream's counters bound it as they bound
// the ring buffer.
class copy_queue {
public:
    void push(const uint8_t *p, std::size_t len)
    {
        std::lock_guard lock(mutex_);
        items_.emplace_back(p, p + len);
    }

    // Called once the writer has published a unit the reader has not had: never empty.
    std::vector<uint8_t> pop()
    {
        std::lock_guard lock(mutex_);
        std::vector<uint8_t> item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

private:
    std::mutex mutex_;
    std::deque<std::vector<uint8_t>> items_;
};

bool read_queue(copy_queue &q, ring_stream &s, int who, uint32_t len, uint32_t last)
{
    bool ok = true;
    for (uint32_t seq = 0; seq != last;) {
        // Sleep until the writer has pushed past our unit, then take everything there is.
        s.pushed.wait(seq, std::memory_order_acquire);
        const std::vector<uint8_t> item = q.pop();
        ++seq;
        ok = ok && item.size() == len && stamp_of(item.data()) == seq;
        s.consumed[who].store(seq, std::memory_order_release);
        s.consumed[who].notify_one();
    }
    return ok;
}

template <uint32_t len> void ring_ref_copy_queue(benchmark::State &state)
{
    std::array<copy_queue, readers> queues;
    ring_stream s;
    std::vector<uint8_t> unit = source_unit(len);
    const auto last = static_cast<uint32_t>(state.max_iterations + 1);
    auto publish = [&](uint32_t seq) {
        stamp(unit.data(), seq);
        for (copy_queue &q : queues)
            q.push(unit.data(), len);
        s.pushed.store(seq, std::memory_order_release);
        s.pushed.notify_all();
    };
    auto wait_for_readers = [&](uint32_t seq) {
        for (auto &c : s.consumed)
            for (uint32_t seen = c.load(); seen + window < seq; seen = c.load())
                c.wait(seen);
    };

    // Unit 1 is there before the readers start, so both begin with it.
    publish(1);
    std::array<bool, readers> read_ok{};
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i)
        threads.emplace_back([&, i] { read_ok[i] = read_queue(queues[i], s, i, len, last); });
    wait_for_readers(window + 1);

    const auto start = wall_clock::now();
    uint32_t seq = 1;
    for (auto _ : state) {
        ++seq;
        wait_for_readers(seq);
        publish(seq);
    }
    for (auto &t : threads)
        t.join();
    const bool ok = std::all_of(read_ok.begin(), read_ok.end(), [](bool b) { return b; });
    report(state, state.iterations(), start, ok);
}

} // namespace

BENCHMARK(ring_ours<1024>)->Name("ringbuffer_1KiB/ours");
BENCHMARK(ring_ref_copy_queue<1024>)->Name("ringbuffer_1KiB/ref_copy_queue");
BENCHMARK(ring_ours<64 * 1024>)->Name("ringbuffer_64KiB/ours");
BENCHMARK(ring_ref_copy_queue<64 * 1024>)->Name("ringbuffer_64KiB/ref_copy_queue");

BENCHMARK_MAIN();
