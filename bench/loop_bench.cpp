// Time from a datagram arriving on a registered UDP socket to its on_event callback, ours
// against a plain poll() loop on a socket of its own (what a user would otherwise write).
//
// Both are timed as a ping-pong on loopback: the kernel sends a datagram to the watched
// socket and blocks until the handler's answer comes back; the same handler runs from the
// event loop's thread or from the poll() thread. One call is a few round trips, and its
// output is the answers that came back.
#include "bench/harness/bench.h"

#include <talo/loop.h>
#include <talo/net.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr std::size_t trips = 8;

// A UDP socket on 127.0.0.1 with a port of the system's choice.
int loopback_udp()
{
    const int fd = sock_create_udp(INADDR_LOOPBACK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        bench::fail("cannot bind a UDP socket on loopback");
    return fd;
}

void connect_to(int fd, int peer)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(peer, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&a), len) != 0)
        bench::fail("cannot connect the loopback sockets");
}

// The handler both loops run: answer the datagram with itself.
int echo(int fd)
{
    std::uint64_t ping = 0;
    const ssize_t n = recv(fd, &ping, sizeof ping, MSG_DONTWAIT);
    if (n == sizeof ping)
        send(fd, &ping, sizeof ping, 0);
    return 0;
}

// A watched socket and the kernel's own, connected to each other, one pair per side.
class ping_pong {
public:
    ping_pong()
    {
        connect_to(watched_, client_);
        connect_to(client_, watched_);
        timeval limit{5, 0}; // a lost datagram fails the run instead of hanging it
        setsockopt(client_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~ping_pong()
    {
        close(client_);
        close(watched_);
    }
    ping_pong(const ping_pong &) = delete;
    ping_pong &operator=(const ping_pong &) = delete;

    int watched() const { return watched_; }

    std::string_view run()
    {
        for (std::size_t i = 0; i < trips; ++i) {
            const std::uint64_t ping = i + 1;
            if (send(client_, &ping, sizeof ping, 0) != sizeof ping ||
                recv(client_, &answers_[i], sizeof answers_[i], 0) != sizeof answers_[i])
                bench::fail("no answer from the handler within 5 s");
        }
        return bench::bytes_of(answers_);
    }

private:
    int watched_ = loopback_udp();
    int client_ = loopback_udp();
    std::array<std::uint64_t, trips> answers_{};
};

// The event loop of the process, started on first use; it is never torn down.
void start_loop_once()
{
    static const bool started = [] {
        const std::string path = "/tmp/inet_triger_" + std::to_string(getpid());
        unlink(path.c_str()); // a file left by an earlier process with this id
        if (inet_init() != 0)
            bench::fail("inet_init");
        std::atexit([] { unlink(("/tmp/inet_triger_" + std::to_string(getpid())).c_str()); });
        std::thread(inet_start_loop).detach();
        return true;
    }();
    (void)started;
}

class loop_side {
public:
    loop_side()
    {
        start_loop_once();
        id_ = inet_add_socket(sockets_.watched(), echo, nullptr, nullptr);
        if (id_ < 0)
            bench::fail("inet_add_socket");
        // A new registration is watched from the loop's next pass, within a second; the
        // first answer, in the output check, waits for that.
    }
    ~loop_side() { inet_del_socket(id_); }
    loop_side(const loop_side &) = delete;
    loop_side &operator=(const loop_side &) = delete;

    std::string_view run() { return sockets_.run(); }

private:
    ping_pong sockets_;
    int id_ = -1;
};

class poll_side {
public:
    poll_side()
        : poller_([this] {
              const int fd = sockets_.watched();
              while (!stop_.load(std::memory_order_relaxed)) {
                  pollfd p{fd, POLLIN, 0};
                  if (poll(&p, 1, 100) > 0 && (p.revents & POLLIN) != 0)
                      echo(fd);
              }
          })
    {
    }
    ~poll_side()
    {
        stop_ = true;
        poller_.join();
    }
    poll_side(const poll_side &) = delete;
    poll_side &operator=(const poll_side &) = delete;

    std::string_view run() { return sockets_.run(); }

private:
    ping_pong sockets_;
    std::atomic<bool> stop_{false};
    std::thread poller_;
};

} // namespace

void bench::register_cases()
{
    auto ours =
        std::make_shared<bench::lazy<loop_side>>([] { return std::make_unique<loop_side>(); });
    auto plain =
        std::make_shared<bench::lazy<poll_side>>([] { return std::make_unique<poll_side>(); });
    bench::bench_case c;
    c.name = "loop_latency_8B";
    c.counted_in = bench::unit::item;
    c.units = trips;
    c.note = "8-byte datagrams on loopback to a watched UDP socket whose handler answers each; "
             "ours: the handler registered with inet_add_socket on the running event loop; "
             "reference: the same handler called from a plain poll() loop on its own thread; "
             "output: the answers; items are round trips";
    c.sides.push_back({"ours", [ours] { return ours->get().run(); }});
    c.sides.push_back({"ref_poll", [plain] { return plain->get().run(); }});
    bench::add(std::move(c));
}
