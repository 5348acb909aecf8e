// Time from a datagram arriving on a registered UDP socket to its on_event callback, ours
// against a plain poll() loop on the same socket (what a user would otherwise write).
//
// Both are timed as a ping-pong on loopback: the benchmark thread sends a datagram to the
// watched socket and blocks until the handler's answer comes back; the same handler runs
// from the event loop's thread or from the poll() thread. One iteration is one round trip.
#include <talo/loop.h>
#include <talo/net.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// A UDP socket on 127.0.0.1 with a port of the system's choice.
int loopback_udp()
{
    const int fd = sock_create_udp(INADDR_LOOPBACK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        std::abort();
    return fd;
}

void connect_to(int fd, int peer)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(peer, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&a), len) != 0)
        std::abort();
}

// The watched socket and the benchmark's own, connected to each other.
struct sockets {
    sockets()
    {
        connect_to(watched, client);
        connect_to(client, watched);
        timeval limit{5, 0}; // a lost datagram fails the run instead of hanging it
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    int watched = loopback_udp();
    int client = loopback_udp();
};

sockets &socks()
{
    static sockets s;
    return s;
}

// The handler both loops run: answer the datagram with itself.
int echo(int fd)
{
    uint64_t ping = 0;
    const ssize_t n = recv(fd, &ping, sizeof ping, MSG_DONTWAIT);
    if (n == sizeof ping)
        send(fd, &ping, sizeof ping, 0);
    return 0;
}

// One round trip; false when the answer is missing or wrong.
bool round_trip(uint64_t ping)
{
    const int fd = socks().client;
    uint64_t pong = ~ping;
    return send(fd, &ping, sizeof ping, 0) == sizeof ping &&
           recv(fd, &pong, sizeof pong, 0) == sizeof pong && pong == ping;
}

void start_loop_once()
{
    static const bool started = [] {
        const std::string path = "/tmp/inet_triger_" + std::to_string(getpid());
        unlink(path.c_str()); // a file left by an earlier process with this id
        inet_init();
        std::atexit([] { unlink(("/tmp/inet_triger_" + std::to_string(getpid())).c_str()); });
        std::thread(inet_start_loop).detach();
        return true;
    }();
    (void)started;
}

void run_round_trips(benchmark::State &state)
{
    // The handler has answered correctly before timing starts.
    if (!round_trip(1)) {
        state.SkipWithError("no answer from the handler");
        return;
    }
    uint64_t ping = 2;
    for (auto _ : state) {
        if (!round_trip(ping++)) {
            state.SkipWithError("lost or wrong answer");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void latency_ours(benchmark::State &state)
{
    start_loop_once();
    const int id = inet_add_socket(socks().watched, echo, nullptr, nullptr);
    if (id < 0) {
        state.SkipWithError("inet_add_socket failed");
        return;
    }
    // A new registration is watched from the loop's next pass, within a second.
    run_round_trips(state);
    inet_del_socket(id);
}

void latency_ref_poll(benchmark::State &state)
{
    std::atomic<bool> stop{false};
    std::thread poller([&stop] {
        const int fd = socks().watched;
        while (!stop.load(std::memory_order_relaxed)) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) > 0 && (p.revents & POLLIN) != 0)
                echo(fd);
        }
    });
    run_round_trips(state);
    stop = true;
    poller.join();
}

} // namespace

BENCHMARK(latency_ours)->Name("latency/ours")->UseRealTime();
BENCHMARK(latency_ref_poll)->Name("latency/ref_poll")->UseRealTime();

BENCHMARK_MAIN();
