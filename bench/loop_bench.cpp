// Time from a datagram arriving on a registered UDP socket to its on_event callback, ours
// against a plain poll() loop on a socket of its own (what a user would otherwise write).
//
// Both are timed as a ping-pong on loopback: the kernel sends a datagram to the watched
// socket and blocks until the handler's answer comes back; the same handler runs from the
// event loop's thread or from the poll() thread. One call is a few round trips, and its
// output is the answers that came back.
//
// loop_latency_8B_100_idle does the same with 100 more UDP sockets and 100 timers
// registered that stay idle (the timers are an hour away): the loop's pass should not
// cost more for them. Its reference is a poll() loop over the same 101 sockets that keeps
// the same 100 deadlines in a heap, as a user would: each pass reads the clock, waits
// until the nearest deadline, scans the descriptors for the ready one and runs the timers
// that are due.
//
// Neither poll() loop wakes on a time-out while it has nothing to do (a datagram to the
// watched socket stops it), so that the threads run the same way on every run.
#include "bench/harness/bench.h"

#include <talo/loop.h>
#include <talo/net.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <queue>
#include <string>
#include <thread>
#include <vector>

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

    // Wakes a poll() on the watched socket with a datagram (answered like any other).
    void poke() const
    {
        const std::uint64_t stop = 0;
        send(client_, &stop, sizeof stop, 0);
    }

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

// Idle registrations beside the watched socket: UDP sockets whose handler must never run
// and timers an hour away that must never fire.
constexpr int idle_sockets = 100;
constexpr int idle_timers = 100;
constexpr std::uint32_t idle_timer_s = 3600;

int never_ready(int)
{
    bench::fail("an idle socket became ready");
}

void never_due(void *, int)
{
    bench::fail("an idle timer fired");
}

class idle_set {
public:
    idle_set()
    {
        for (int i = 0; i < idle_sockets; ++i)
            fds_.push_back(loopback_udp());
    }
    ~idle_set()
    {
        for (int fd : fds_)
            close(fd);
    }
    idle_set(const idle_set &) = delete;
    idle_set &operator=(const idle_set &) = delete;

    const std::vector<int> &fds() const { return fds_; }

private:
    std::vector<int> fds_;
};

class loop_side {
public:
    explicit loop_side(bool with_idle)
    {
        start_loop_once();
        if (with_idle) {
            idle_ = std::make_unique<idle_set>();
            for (int fd : idle_->fds())
                idle_ids_.push_back(inet_add_socket(fd, never_ready, nullptr, nullptr));
            for (int i = 0; i < idle_timers; ++i)
                timer_ids_.push_back(
                    inet_add_timer(never_due, nullptr, idle_timer_s, INET_TIMER_PERIODIC));
            if (std::count(idle_ids_.begin(), idle_ids_.end(), -1) != 0 ||
                std::count(timer_ids_.begin(), timer_ids_.end(), -1) != 0)
                bench::fail("cannot register the idle sockets and timers");
        }
        // The watched socket comes last: its descriptor is above the idle ones.
        sockets_ = std::make_unique<ping_pong>();
        id_ = inet_add_socket(sockets_->watched(), echo, nullptr, nullptr);
        if (id_ < 0)
            bench::fail("inet_add_socket");
        // A new registration is watched from the loop's next pass, within a second; the
        // first answer, in the output check, waits for that.
    }
    ~loop_side()
    {
        inet_del_socket(id_);
        for (int id : idle_ids_)
            inet_del_socket(id);
        for (int id : timer_ids_)
            inet_del_timer(id);
    }
    loop_side(const loop_side &) = delete;
    loop_side &operator=(const loop_side &) = delete;

    std::string_view run() { return sockets_->run(); }

private:
    std::unique_ptr<idle_set> idle_;
    std::unique_ptr<ping_pong> sockets_;
    std::vector<int> idle_ids_, timer_ids_;
    int id_ = -1;
};

std::uint64_t monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // In 32 bits, a division the compiler turns into a multiplication.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 +
           static_cast<std::uint32_t>(ts.tv_nsec) / 1000000u;
}

// A plain poll() loop on its own thread: the watched socket, and with_idle the idle sockets
// and timers of the loop's side, kept as a user would keep them.
class poll_side {
public:
    explicit poll_side(bool with_idle)
    {
        if (with_idle) {
            idle_ = std::make_unique<idle_set>();
            for (int fd : idle_->fds())
                fds_.push_back({fd, POLLIN, 0});
            const std::uint64_t now = monotonic_ms();
            for (int i = 0; i < idle_timers; ++i)
                deadlines_.push({now + idle_timer_s * 1000, i});
        }
        fds_.push_back({sockets_.watched(), POLLIN, 0});
        poller_ = std::thread([this] { serve(); });
    }
    ~poll_side()
    {
        stop_ = true;
        sockets_.poke();
        poller_.join();
    }
    poll_side(const poll_side &) = delete;
    poll_side &operator=(const poll_side &) = delete;

    std::string_view run() { return sockets_.run(); }

private:
    struct deadline {
        std::uint64_t due_ms;
        int timer;
        bool operator>(const deadline &o) const { return due_ms > o.due_ms; }
    };

    void serve()
    {
        while (!stop_.load(std::memory_order_relaxed)) {
            // The due timers, then a wait until the nearest one.
            int timeout = -1;
            if (!deadlines_.empty()) {
                const std::uint64_t now = monotonic_ms();
                if (deadlines_.top().due_ms <= now)
                    never_due(nullptr, 1);
                timeout = static_cast<int>(deadlines_.top().due_ms - now);
            }
            if (poll(fds_.data(), fds_.size(), timeout) <= 0)
                continue;
            for (pollfd &p : fds_) {
                if ((p.revents & POLLIN) == 0)
                    continue;
                if (p.fd != sockets_.watched())
                    never_ready(p.fd);
                echo(p.fd);
            }
        }
    }

    std::unique_ptr<idle_set> idle_;
    ping_pong sockets_;
    std::vector<pollfd> fds_;
    std::priority_queue<deadline, std::vector<deadline>, std::greater<>> deadlines_;
    std::atomic<bool> stop_{false};
    std::thread poller_;
};

void add_case(const char *name, bool with_idle)
{
    auto ours = std::make_shared<bench::lazy<loop_side>>(
        [with_idle] { return std::make_unique<loop_side>(with_idle); });
    auto plain = std::make_shared<bench::lazy<poll_side>>(
        [with_idle] { return std::make_unique<poll_side>(with_idle); });
    bench::bench_case c;
    c.name = name;
    c.counted_in = bench::unit::item;
    c.units = trips;
    c.threaded = true;
    if (with_idle) {
        c.tag = "100 idle sockets and 100 idle timers registered";
        c.note = "as loop_latency_8B with 100 more UDP sockets and 100 periodic timers an hour "
                 "away registered on the loop; reference: a poll() loop over the same 101 "
                 "sockets keeping the 100 deadlines in a heap (clock, wait until the nearest, "
                 "scan of the descriptors, due timers); items are round trips";
    } else {
        c.note = "8-byte datagrams on loopback to a watched UDP socket whose handler answers "
                 "each; ours: the handler registered with inet_add_socket on the running event "
                 "loop; reference: the same handler called from a plain poll() loop on its own "
                 "thread; output: the answers; items are round trips";
    }
    c.sides.push_back({"ours", [ours] { return ours->get().run(); }});
    c.sides.push_back({"ref_poll", [plain] { return plain->get().run(); }});
    bench::add(std::move(c));
}

} // namespace

void bench::register_cases()
{
    add_case("loop_latency_8B", false);
    add_case("loop_latency_8B_100_idle", true);
}
