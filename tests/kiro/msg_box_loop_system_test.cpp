// The message box received by libtalo's event loop, as an application runs it: the box's
// socket registered with inet_add_socket, its frames received and its callbacks run on the
// loop thread, and another thread waiting for a neighbour meanwhile. One box and one loop
// for the whole program.
#include <kiro.h>
#include <talo/loop.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kiro/bus_peer.h"
#include "kiro/bus_test.h"
#include "kiro/child_process.h"
#include "kiro/raw_netlink.h"
#include "support/loop_thread.h"
#include "support/kiro_bus.h"
#include "support/stdout_capture.h"

namespace {

using namespace bus_test;
using namespace std::chrono_literals;

constexpr uint32_t box_id = 4500;

// What the box's handler for 80 got, and on which thread.
struct arrival {
    std::string payload;
    std::string thread;
};
std::mutex arrivals_mutex;
std::condition_variable arrived;
std::vector<arrival> arrivals;

std::string thread_name()
{
    char name[16] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    return name;
}

int on_80(kiro_handler *, const void *payload, uint32_t len, uint32_t)
{
    std::lock_guard lock(arrivals_mutex);
    arrivals.push_back({std::string(static_cast<const char *>(payload), len), thread_name()});
    arrived.notify_all();
    return 0;
}

// The arrivals once there are n of them (or after a generous time).
std::vector<arrival> wait_for_arrivals(std::size_t n)
{
    std::unique_lock lock(arrivals_mutex);
    arrived.wait_for(lock, 5s, [&] { return arrivals.size() >= n; });
    return arrivals;
}

void forget_arrivals()
{
    std::lock_guard lock(arrivals_mutex);
    arrivals.clear();
}

std::string wake_path()
{
    return "/tmp/inet_triger_" + std::to_string(getpid());
}

// The application's start-up: the box, its handler, the loop watching its socket.
class box_in_loop : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (!problem().empty())
            return;
        support::capture_stdout([] { ASSERT_EQ(msg_box_init(box_id), 0); });
        ASSERT_EQ(msg_attach_handler(80, on_80), 0);
        unlink(wake_path().c_str()); // a file left by an earlier program with this pid
        ASSERT_EQ(inet_init(), 0);
        ASSERT_GE(inet_add_socket(msg_get_fd(), msg_recv_handler, nullptr, nullptr), 0);
        ASSERT_TRUE(support::start_loop_thread());
    }
    void TearDown() override { unlink(wake_path().c_str()); }
};

const auto *const environment = ::testing::AddGlobalTestEnvironment(new box_in_loop);

class MsgBoxLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_BUS();
        forget_arrivals();
    }

    // Sends n messages of id 80 to the box from an endpoint of this process, back to back.
    static void send_80(int n, const std::string &text)
    {
        kiro_handler *s = nullptr;
        support::capture_stdout([&] { s = kiro_create_handler(7402); });
        const endpoint_ptr sender(s);
        ASSERT_NE(s, nullptr);
        for (int i = 0; i < n; ++i) {
            const std::string payload = text + " " + std::to_string(i);
            ASSERT_EQ(kiro_sendto(s, s->fd, 80, payload.data(),
                                  static_cast<uint32_t>(payload.size()), box_id),
                      0);
        }
    }
};

TEST_F(MsgBoxLoop, TheLoopThreadReceivesTheBoxsMessages)
{
    // More than one msg_recv_handler call takes: the loop comes back for the rest.
    send_80(25, "hello");
    const auto got = wait_for_arrivals(25);
    ASSERT_EQ(got.size(), 25u);
    for (int i = 0; i < 25; ++i) {
        EXPECT_EQ(got[static_cast<std::size_t>(i)].payload, "hello " + std::to_string(i));
        EXPECT_EQ(got[static_cast<std::size_t>(i)].thread, "inet_loop");
    }
}

TEST_F(MsgBoxLoop, AnotherThreadWaitsForANeighbourWhileTheLoopReceives)
{
    // The loop has received the box's frames: it is the box's receiving thread.
    send_80(1, "first");
    ASSERT_EQ(wait_for_arrivals(1).size(), 1u);
    forget_arrivals();

    // A peer comes later; before it takes 81 it sends the box a message, which the loop
    // dispatches while this thread waits.
    child_process later([](const channel &ch) {
        usleep(300 * 1000);
        kiro_handler *h = kiro_create_handler(7403);
        if (h == nullptr)
            return 2;
        if (!support::pump_until(h, [&] { return support::knows(h, box_id, 80); }))
            return 3;
        if (kiro_send(h, 80, "meanwhile", 9) != 0 || kiro_attach_event(h, 81, report) != 0)
            return 4;
        return serve(ch, h);
    });
    ASSERT_TRUE(later.ok());
    EXPECT_EQ(msg_wait_handler(81, 5000), 1);
    const auto got = wait_for_arrivals(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, "meanwhile");
    EXPECT_EQ(got[0].thread, "inet_loop"); // not this thread: the wait left receiving alone

    ASSERT_EQ(later.hear(), "ready");
    ASSERT_EQ(msg_send(81, "found you", 9), 0);
    EXPECT_EQ(later.hear(), "got 81 4500 found you");
    later.say("quit");
    EXPECT_EQ(later.wait(), 0);
    // The loop reads the leave too.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (msg_find_handler(81) != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(msg_find_handler(81), 0);
}

} // namespace
