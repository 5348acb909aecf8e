// The message bus against what a camera developer would otherwise use: a raw AF_UNIX
// datagram socket pair between the same two processes, doing the same work in the same run
// (an event loop that waits with poll and reads until the socket is empty). And frame
// packing with its CRC against zlib's crc32 over the same bytes.
//
//   one_way_<size>:    messages from this process to a child, which acknowledges every
//                      batch (the sender keeps at most two batches in flight)
//   round_trip_64:     a 64-byte ping answered by the child with a 64-byte pong
//   pack_crc_<size>:   packing a frame of that payload (header, payload copy, CRC)
#include <kiro.h>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kiro/frame/crc.h"
#include "kiro/frame/frame.h"
#include "support/kiro_bus.h"
#include "support/netns.h"

namespace {

constexpr uint32_t mid_data = 40;
constexpr uint32_t mid_reply = 41;

// Endpoint ids: fixed in the private namespace, derived from the process id outside it.
uint32_t parent_id = 7001;
uint32_t child_id = 7002;

enum class mode { one_way, round_trip };

uint32_t batch_for(std::size_t payload)
{
    return payload > 1024 ? 4 : 32;
}

// Two processes take turns, so this process's CPU time says little: the rates of the
// exchanges are taken over the wall-clock time of the timing loop.
class wall_clock {
public:
    wall_clock() : start_(std::chrono::steady_clock::now()) {}
    void report(benchmark::State &state, std::size_t bytes_each) const
    {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        const auto n = static_cast<double>(state.iterations());
        if (seconds <= 0)
            return;
        state.counters["items_per_second"] = benchmark::Counter(n / seconds);
        if (bytes_each != 0)
            state.counters["bytes_per_second"] =
                benchmark::Counter(n * static_cast<double>(bytes_each) / seconds);
        state.counters["us_each"] = benchmark::Counter(seconds * 1e6 / n);
    }

private:
    std::chrono::steady_clock::time_point start_;
};

// ---- a child process ------------------------------------------------------------------

// Runs fn in a child; it writes one byte to the pipe when it is ready.
class peer {
public:
    template <typename Fn> explicit peer(Fn fn)
    {
        int p[2];
        if (pipe(p) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(p[0]);
            _exit(fn(p[1]));
        }
        close(p[1]);
        char c = 0;
        ok_ = read(p[0], &c, 1) == 1;
        close(p[0]);
    }
    ~peer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ok() const { return ok_; }

private:
    pid_t pid_ = -1;
    bool ok_ = false;
};

void tell_ready(int fd)
{
    const char c = 1;
    (void)!write(fd, &c, 1);
    close(fd);
}

bool wait_readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 5000) > 0;
}

// ---- the bus ----------------------------------------------------------------------------

namespace bus_child {
mode m;
uint32_t batch;
uint32_t seen = 0;

int on_data(kiro_handler *h, const void *payload, uint32_t len, uint32_t)
{
    if (m == mode::round_trip)
        kiro_send(h, mid_reply, payload, len);
    else if (++seen % batch == 0)
        kiro_send(h, mid_reply, nullptr, 0);
    return 0;
}

int run(int ready, mode how, uint32_t per_batch)
{
    m = how;
    batch = per_batch;
    kiro_handler *h = kiro_create_handler(child_id);
    if (h == nullptr || kiro_attach_event(h, mid_data, on_data) != 0)
        return 1;
    // Ready once the parent's endpoint (made after this one) is known to handle replies.
    tell_ready(ready);
    for (;;) {
        wait_readable(h->fd);
        while (kiro_receive(h) != KIRO_ERR_NOTHING) {
        }
    }
}
} // namespace bus_child

uint32_t replies = 0;
int on_reply(kiro_handler *, const void *, uint32_t, uint32_t)
{
    ++replies;
    return 0;
}

// This process's endpoint, once both sides know each other.
kiro_handler *connect_bus(benchmark::State &state)
{
    kiro_handler *h = kiro_create_handler(parent_id);
    if (h == nullptr || kiro_attach_event(h, mid_reply, on_reply) != 0) {
        state.SkipWithError("cannot create the endpoint");
        return h;
    }
    // The child learns of this endpoint from its advertisements, this one of the child from
    // its answer to the probe; a first exchange shows that both have.
    if (!support::pump_until(h, [&] { return support::knows(h, child_id, mid_data); })) {
        state.SkipWithError("the child endpoint did not answer");
        return h;
    }
    replies = 0;
    for (int attempt = 0; attempt < 100 && replies == 0; ++attempt) {
        kiro_send(h, mid_data, "warm", 4);
        support::pump_for(h, std::chrono::milliseconds(10));
    }
    if (replies == 0)
        state.SkipWithError("the child endpoint does not reply");
    return h;
}

// Waits for replies until at least n have come.
bool await_replies(kiro_handler *h, uint32_t n)
{
    while (replies < n) {
        if (!wait_readable(h->fd))
            return false;
        while (replies < n && kiro_receive(h) != KIRO_ERR_NOTHING) {
        }
    }
    return true;
}

template <std::size_t size> void bus_one_way(benchmark::State &state)
{
    const uint32_t batch = batch_for(size);
    peer child([&](int ready) { return bus_child::run(ready, mode::one_way, batch); });
    kiro_handler *h = child.ok() ? connect_bus(state) : nullptr;
    if (h == nullptr || !child.ok()) {
        state.SkipWithError("no child");
        kiro_destroy_handler(h);
        return;
    }
    const std::vector<uint8_t> payload(size, 0x5A);
    // The child has counted the warm-up message; acknowledgements count from here on.
    const uint32_t warm = replies;
    uint64_t sent = 1;
    const wall_clock clock;
    for (auto _ : state) {
        // At most two batches in flight.
        if (!await_replies(h,
                           warm + static_cast<uint32_t>(sent / batch > 1 ? sent / batch - 1 : 0))) {
            state.SkipWithError("acknowledgements stopped");
            break;
        }
        if (kiro_send(h, mid_data, payload.data(), static_cast<uint32_t>(size)) != 0) {
            state.SkipWithError("send failed");
            break;
        }
        ++sent;
    }
    clock.report(state, size);
    kiro_destroy_handler(h);
}

void bus_round_trip(benchmark::State &state)
{
    peer child([](int ready) { return bus_child::run(ready, mode::round_trip, 1); });
    kiro_handler *h = child.ok() ? connect_bus(state) : nullptr;
    if (h == nullptr || !child.ok()) {
        state.SkipWithError("no child");
        kiro_destroy_handler(h);
        return;
    }
    support::pump_for(h, std::chrono::milliseconds(20)); // late warm-up replies
    const std::vector<uint8_t> ping(64, 0x5A);
    const wall_clock clock;
    for (auto _ : state) {
        const uint32_t before = replies;
        kiro_send(h, mid_data, ping.data(), 64);
        if (!await_replies(h, before + 1)) {
            state.SkipWithError("no reply");
            break;
        }
    }
    clock.report(state, 0);
    kiro_destroy_handler(h);
}

// ---- the raw AF_UNIX datagram pair ------------------------------------------------------

int unix_child(int ready, int fd, mode how, uint32_t batch)
{
    tell_ready(ready);
    std::vector<uint8_t> buf(KIRO_MAX_FRAME);
    uint32_t seen = 0;
    for (;;) {
        wait_readable(fd);
        for (;;) {
            const ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0)
                break;
            if (how == mode::round_trip)
                send(fd, buf.data(), static_cast<std::size_t>(n), 0);
            else if (++seen % batch == 0)
                send(fd, "", 0, 0);
        }
    }
}

// Reads replies (waiting with poll, reading until empty) until n have come.
bool unix_await(int fd, uint32_t &got, uint32_t n)
{
    char buf[KIRO_MAX_FRAME];
    while (got < n) {
        if (!wait_readable(fd))
            return false;
        while (got < n && recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0)
            ++got;
    }
    return true;
}

template <std::size_t size> void unix_one_way(benchmark::State &state)
{
    const uint32_t batch = batch_for(size);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    {
        peer child([&](int ready) {
            close(sv[0]);
            return unix_child(ready, sv[1], mode::one_way, batch);
        });
        close(sv[1]);
        const std::vector<uint8_t> payload(size, 0x5A);
        uint32_t got = 0;
        uint64_t sent = 0;
        const wall_clock clock;
        for (auto _ : state) {
            if (!unix_await(sv[0], got,
                            static_cast<uint32_t>(sent / batch > 1 ? sent / batch - 1 : 0))) {
                state.SkipWithError("acknowledgements stopped");
                break;
            }
            if (send(sv[0], payload.data(), size, 0) != static_cast<ssize_t>(size)) {
                state.SkipWithError("send failed");
                break;
            }
            ++sent;
        }
        clock.report(state, size);
    }
    close(sv[0]);
}

void unix_round_trip(benchmark::State &state)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    {
        peer child([&](int ready) {
            close(sv[0]);
            return unix_child(ready, sv[1], mode::round_trip, 1);
        });
        close(sv[1]);
        const std::vector<uint8_t> ping(64, 0x5A);
        uint32_t got = 0;
        const wall_clock clock;
        for (auto _ : state) {
            send(sv[0], ping.data(), ping.size(), 0);
            if (!unix_await(sv[0], got, got + 1)) {
                state.SkipWithError("no reply");
                break;
            }
        }
        clock.report(state, 0);
    }
    close(sv[0]);
}

// ---- packing and CRC --------------------------------------------------------------------

std::vector<uint8_t> random_payload(std::size_t n)
{
    std::vector<uint8_t> v(n);
    std::mt19937 rng(0x20180921);
    for (auto &b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

template <uint32_t size> void pack_ours(benchmark::State &state)
{
    const auto payload = random_payload(size);
    std::vector<uint8_t> buf(KIRO_MAX_FRAME);
    for (auto _ : state) {
        kiro::frame::clear_header(buf.data());
        kiro::frame::kiro_pack_msg(buf.data(), 7001, mid_data, payload.data(), size, 7002);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * KIRO_MSG_LEN(size)));
}

template <uint32_t size> void pack_zlib(benchmark::State &state)
{
    // The same bytes the frame CRC covers.
    std::vector<uint8_t> frame(KIRO_MSG_LEN(size));
    const auto payload = random_payload(size);
    kiro::frame::kiro_pack_msg(frame.data(), 7001, mid_data, payload.data(), size, 7002);
    for (auto _ : state) {
        uLong crc = crc32(0L, frame.data(), static_cast<uInt>(frame.size()));
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

} // namespace

BENCHMARK(bus_one_way<64>)->Name("one_way_64/ours");
BENCHMARK(unix_one_way<64>)->Name("one_way_64/ref_unix_dgram");
BENCHMARK(bus_one_way<8192>)->Name("one_way_8192/ours");
BENCHMARK(unix_one_way<8192>)->Name("one_way_8192/ref_unix_dgram");
BENCHMARK(bus_round_trip)->Name("round_trip_64/ours");
BENCHMARK(unix_round_trip)->Name("round_trip_64/ref_unix_dgram");
BENCHMARK(pack_ours<64>)->Name("pack_crc_64/ours");
BENCHMARK(pack_zlib<64>)->Name("pack_crc_64/ref_zlib_crc32");
BENCHMARK(pack_ours<8192>)->Name("pack_crc_8192/ours");
BENCHMARK(pack_zlib<8192>)->Name("pack_crc_8192/ref_zlib_crc32");

int main(int argc, char **argv)
{
    // Port ids are machine-wide: a private namespace when one can be had, else ids of our own.
    std::string why;
    if (!support::enter_private_netns(&why)) {
        const auto pid = static_cast<uint32_t>(getpid());
        parent_id = (pid << 4) | 1;
        child_id = (pid << 4) | 2;
    }
    // The bus reports failed sends on standard output, which would garble the table.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
