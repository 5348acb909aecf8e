// The event loop on its own thread, with real descriptors: registrations from the test
// thread, from other threads and from inside callbacks. Every wait for the loop is bounded
// by a generous deadline; no check depends on the machine being idle.
#include <talo/clock.h>
#include <talo/loop.h>
#include <talo/net.h>

#include "talo/loop/loop_internal.h"

#include "support/stdout_capture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr auto deadline = 10s;

std::string wake_path()
{
    return "/tmp/inet_triger_" + std::to_string(getpid());
}

// One loop for the whole program, as in an application.
class loop_environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // A file left by an earlier test program with the same process id would block the
        // wake-up socket.
        unlink(wake_path().c_str());
        ASSERT_EQ(inet_init(), 0);
        std::thread(inet_start_loop).detach();
    }
    void TearDown() override { unlink(wake_path().c_str()); }
};

const auto *const environment = ::testing::AddGlobalTestEnvironment(new loop_environment);

std::string thread_name()
{
    char name[16] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    return name;
}

// What the callbacks saw, for the test thread to wait on.
struct call {
    int fd_or_count;
    int64_t at_us;
    std::string thread;
};

class event_log {
public:
    void add(int fd_or_count)
    {
        std::lock_guard lock(mutex_);
        calls_.push_back({fd_or_count, sarv_get_us(), thread_name()});
        changed_.notify_all();
    }
    bool wait_for(std::size_t n)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return calls_.size() >= n; });
    }
    std::vector<call> calls()
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<call> calls_;
};

// Socket callbacks only get their descriptor, so they report to logs of the program.
event_log socket_events, second_callback, after_calls, timer_calls;

struct socket_pair {
    socket_pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fd), 0); }
    ~socket_pair()
    {
        close(fd[0]);
        close(fd[1]);
    }
    void send() const { EXPECT_EQ(write(fd[1], "x", 1), 1); }
    int fd[2] = {-1, -1};
};

int read_and_log(int fd)
{
    char buf[64];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    socket_events.add(fd);
    return 0;
}

class Loop : public ::testing::Test {
protected:
    void SetUp() override
    {
        socket_events.clear();
        second_callback.clear();
        after_calls.clear();
        timer_calls.clear();
    }
};

// ---------------------------------------------------------------- sockets

TEST_F(Loop, ReadableSocketsRunOnEventOnTheLoopThread)
{
    // A UDP socket on loopback and one end of a socket pair.
    const int udp = sock_create_udp(INADDR_LOOPBACK, 0);
    ASSERT_GE(udp, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(udp, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    socket_pair pair;

    const int udp_id = inet_add_socket(udp, read_and_log, nullptr, nullptr);
    const int pair_id = inet_add_socket(pair.fd[0], read_and_log, nullptr, nullptr);
    ASSERT_GE(udp_id, 0);
    ASSERT_GE(pair_id, 0);

    const int sender = sock_create_udp(0, 0);
    ASSERT_EQ(sendto(sender, "hello", 5, 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 5);
    ASSERT_TRUE(socket_events.wait_for(1));
    pair.send();
    ASSERT_TRUE(socket_events.wait_for(2));

    const auto calls = socket_events.calls();
    EXPECT_EQ(calls[0].fd_or_count, udp);
    EXPECT_EQ(calls[1].fd_or_count, pair.fd[0]);
    EXPECT_EQ(calls[0].thread, "inet_loop");
    EXPECT_EQ(inet_del_socket(udp_id), 0);
    EXPECT_EQ(inet_del_socket(pair_id), 0);
    close(sender);
    close(udp);
}

int read_and_log_second(int fd)
{
    second_callback.add(fd);
    return read_and_log(fd);
}

TEST_F(Loop, DescriptorRegisteredAgainAfterDeleteGoesToTheNewCallback)
{
    socket_pair pair;
    const int first = inet_add_socket(pair.fd[0], read_and_log, nullptr, nullptr);
    ASSERT_GE(first, 0);
    support::capture_stdout(
        [&] { EXPECT_EQ(inet_add_socket(pair.fd[0], read_and_log_second, nullptr, nullptr), -1); });
    ASSERT_EQ(inet_del_socket(first), 0);
    const int second = inet_add_socket(pair.fd[0], read_and_log_second, nullptr, nullptr);
    ASSERT_GE(second, 0);

    pair.send();
    ASSERT_TRUE(second_callback.wait_for(1));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(socket_events.calls().size(), 1u); // the deleted registration stayed quiet
    EXPECT_EQ(inet_del_socket(second), 0);
}

std::atomic<int> self_deleting_id{-1};
// The descriptor prepare_write puts into the write set and log_after looks for.
std::atomic<int> watched_fd{-1};

int prepare_write(int max_fd, fd_set *, fd_set *write_set)
{
    const int fd = watched_fd;
    FD_SET(fd, write_set);
    return std::max(max_fd, fd);
}

int log_and_delete_self(int fd)
{
    socket_events.add(fd);
    EXPECT_EQ(inet_del_socket(self_deleting_id.load()), 0);
    return 0;
}

void log_after(fd_set *read_set)
{
    const int fd = watched_fd;
    after_calls.add(fd >= 0 && FD_ISSET(fd, read_set));
}

TEST_F(Loop, RegistrationDeletedByItsOwnOnEventGetsNoAfterCall)
{
    // The descriptor has nothing to read: on_event comes from the write set that prepare
    // fills, and deletes its own registration.
    socket_pair pair;
    watched_fd = pair.fd[0];
    {
        talo::loop::lock_guard hold; // the id is in place before the loop sees the record
        self_deleting_id =
            inet_add_socket(pair.fd[0], log_and_delete_self, prepare_write, log_after);
        ASSERT_GE(self_deleting_id.load(), 0);
    }
    ASSERT_TRUE(socket_events.wait_for(1));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(socket_events.calls().size(), 1u);
    EXPECT_TRUE(after_calls.calls().empty());
    EXPECT_EQ(inet_del_socket(self_deleting_id), -1);
    watched_fd = -1;
}

int never_called(int fd)
{
    ADD_FAILURE() << "on_event for idle descriptor " << fd;
    return 0;
}

TEST_F(Loop, AfterRunsInEveryPassWithAReadyDescriptor)
{
    // The registration with after watches an idle descriptor; another one becomes ready.
    socket_pair idle, busy;
    watched_fd = busy.fd[0]; // log_after reports whether this one was ready
    const int idle_id = inet_add_socket(idle.fd[0], never_called, nullptr, log_after);
    const int busy_id = inet_add_socket(busy.fd[0], read_and_log, nullptr, nullptr);
    ASSERT_GE(idle_id, 0);
    ASSERT_GE(busy_id, 0);

    busy.send();
    ASSERT_TRUE(socket_events.wait_for(1));
    ASSERT_TRUE(after_calls.wait_for(1));
    EXPECT_EQ(after_calls.calls()[0].fd_or_count, 1); // it saw the read set of the pass

    EXPECT_EQ(inet_del_socket(idle_id), 0);
    EXPECT_EQ(inet_del_socket(busy_id), 0);
    watched_fd = -1;
}

// ---------------------------------------------------------------- timers

struct timer_probe {
    std::mutex mutex;
    int id = -1;
    int delete_on_call = 0; // 1-based; 0 never
    int calls = 0;
};

void log_timer(void *arg, int count)
{
    auto *probe = static_cast<timer_probe *>(arg);
    int delete_id = -1;
    {
        std::lock_guard lock(probe->mutex);
        if (++probe->calls == probe->delete_on_call)
            delete_id = probe->id;
    }
    if (delete_id >= 0) {
        EXPECT_EQ(inet_del_timer(delete_id), 0);
    }
    timer_calls.add(count);
}

int add_timer(timer_probe &probe, uint64_t interval_ms, int mode)
{
    // The id is stored before the loop can run the timer.
    talo::loop::lock_guard hold;
    std::lock_guard lock(probe.mutex);
    probe.id = inet_add_high_precision_timer(log_timer, &probe, interval_ms, mode);
    return probe.id;
}

TEST_F(Loop, OneShotTimerFiresOnceAfterItsInterval)
{
    timer_probe probe;
    const int64_t before = sarv_get_us();
    ASSERT_GE(add_timer(probe, 30, INET_TIMER_ONCE), 0);
    ASSERT_TRUE(timer_calls.wait_for(1));
    const auto calls = timer_calls.calls();
    EXPECT_EQ(calls[0].fd_or_count, 1);
    EXPECT_GE(calls[0].at_us - before, 30000);
    EXPECT_EQ(calls[0].thread, "inet_loop");
    EXPECT_EQ(inet_del_timer(probe.id), -1);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(timer_calls.calls().size(), 1u);
}

TEST_F(Loop, PeriodicTimerRepeatsUntilDeleted)
{
    timer_probe probe;
    const int64_t before = sarv_get_us();
    ASSERT_GE(add_timer(probe, 10, INET_TIMER_PERIODIC), 0);
    ASSERT_TRUE(timer_calls.wait_for(5));
    ASSERT_EQ(inet_del_timer(probe.id), 0);
    const std::size_t calls_at_delete = timer_calls.calls().size();

    // Each call stands for one period and comes on or after that period's end.
    const auto calls = timer_calls.calls();
    for (std::size_t i = 0; i < calls.size(); ++i)
        EXPECT_GE(calls[i].at_us - before, static_cast<int64_t>(i + 1) * 10000) << "call " << i;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(timer_calls.calls().size(), calls_at_delete);
}

TEST_F(Loop, LatePeriodicTimerIsCalledCountTimesInARow)
{
    // The test holds the loop's lock while the 100 ms timer falls 250 ms behind. On a
    // busy machine the loop may take the lock later still, so count is at least 3.
    for (int delete_on_call : {0, 2}) {
        SCOPED_TRACE(delete_on_call);
        timer_calls.clear();
        timer_probe probe;
        probe.delete_on_call = delete_on_call;
        {
            talo::loop::lock_guard hold;
            ASSERT_GE(add_timer(probe, 100, INET_TIMER_PERIODIC), 0);
            std::this_thread::sleep_for(350ms);
        }
        ASSERT_TRUE(timer_calls.wait_for(1));
        {
            // The series runs in one go under the lock: once we hold it, it is complete.
            talo::loop::lock_guard hold;
            if (delete_on_call == 0) {
                EXPECT_EQ(inet_del_timer(probe.id), 0);
            }
        }
        const auto calls = timer_calls.calls();
        const int count = calls[0].fd_or_count;
        EXPECT_GE(count, 3);
        const std::size_t expected = delete_on_call != 0 ? 2 : static_cast<std::size_t>(count);
        ASSERT_GE(calls.size(), expected);
        for (std::size_t i = 0; i < expected; ++i)
            EXPECT_EQ(calls[i].fd_or_count, count) << "call " << i;
        if (delete_on_call != 0) {
            std::this_thread::sleep_for(250ms);
            EXPECT_EQ(timer_calls.calls().size(), 2u);
            EXPECT_EQ(inet_del_timer(probe.id), -1);
        }
    }
}

TEST_F(Loop, NewTimerWakesAWaitingSelect)
{
    // A socket event ends a pass; with no timer left the loop then waits a whole second.
    socket_pair pair;
    const int reg = inet_add_socket(pair.fd[0], read_and_log, nullptr, nullptr);
    ASSERT_GE(reg, 0);
    pair.send();
    ASSERT_TRUE(socket_events.wait_for(1));
    std::this_thread::sleep_for(50ms);

    timer_probe probe;
    const int64_t added = sarv_get_us();
    ASSERT_GE(add_timer(probe, 10, INET_TIMER_ONCE), 0);
    ASSERT_TRUE(timer_calls.wait_for(1));
    // Without the wake-up the timer would run when the wait ends, some 950 ms from now.
    EXPECT_LT(timer_calls.calls()[0].at_us - added, 500000);
    EXPECT_EQ(inet_del_socket(reg), 0);
}

// ---------------------------------------------------------------- from callbacks

socket_pair *chain_pair = nullptr;
std::atomic<int> chain_socket_id{-1};

void chain_last_timer(void *, int count)
{
    timer_calls.add(count);
}

int chain_on_event(int fd)
{
    read_and_log(fd);
    EXPECT_EQ(inet_del_socket(chain_socket_id), 0);
    EXPECT_GE(inet_add_high_precision_timer(chain_last_timer, nullptr, 1, INET_TIMER_ONCE), 0);
    return 0;
}

void chain_first_timer(void *, int)
{
    chain_socket_id = inet_add_socket(chain_pair->fd[0], chain_on_event, nullptr, nullptr);
    EXPECT_GE(chain_socket_id.load(), 0);
}

TEST_F(Loop, CallbacksRegisterAndDelete)
{
    // timer -> registers a ready socket -> its on_event deletes itself and adds a timer.
    socket_pair pair;
    chain_pair = &pair;
    pair.send();
    ASSERT_GE(inet_add_high_precision_timer(chain_first_timer, nullptr, 1, INET_TIMER_ONCE), 0);
    ASSERT_TRUE(socket_events.wait_for(1));
    ASSERT_TRUE(timer_calls.wait_for(1));
    EXPECT_EQ(inet_del_socket(chain_socket_id), -1);
    chain_pair = nullptr;
}

// ---------------------------------------------------------------- other threads

std::atomic<int> concurrent_fired{0};

void count_fired(void *, int)
{
    ++concurrent_fired;
}

void deleted_before_due(void *, int)
{
    ADD_FAILURE() << "a periodic timer ran after its delete";
}

TEST_F(Loop, RegistrationsFromManyThreads)
{
    constexpr int threads = 4, rounds = 100;
    concurrent_fired = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([] {
            socket_pair pair;
            for (int i = 0; i < rounds; ++i) {
                EXPECT_GE(inet_add_high_precision_timer(count_fired, nullptr, 1, INET_TIMER_ONCE),
                          0);
                const int periodic = inet_add_high_precision_timer(deleted_before_due, nullptr,
                                                                   5000, INET_TIMER_PERIODIC);
                const int reg = inet_add_socket(pair.fd[0], read_and_log, nullptr, nullptr);
                EXPECT_GE(reg, 0);
                pair.send();
                EXPECT_EQ(inet_del_timer(periodic), 0);
                EXPECT_EQ(inet_del_socket(reg), 0);
            }
        });
    }
    for (auto &w : workers)
        w.join();
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (concurrent_fired < threads * rounds && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(concurrent_fired, threads * rounds);
}

} // namespace
