// The message box finding its neighbours: asking whether another endpoint handles an id, and
// waiting for one, with peer processes that start later, leave or never come. This program's
// box is received by its test thread only (no loop runs here), so the wait receives itself.
#include <kiro.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kiro/bus_peer.h"
#include "kiro/bus_test.h"
#include "kiro/child_process.h"
#include "kiro/diag_text.h"
#include "support/kiro_bus.h"
#include "support/stdout_capture.h"

namespace {

using namespace bus_test;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr uint32_t box_id = 4400;

// What the box's handler for 70 received, and whether on the test's thread.
std::vector<std::string> box_got;
pthread_t test_thread;
bool all_on_test_thread = true;
int on_70(kiro_handler *, const void *payload, uint32_t len, uint32_t)
{
    box_got.emplace_back(static_cast<const char *>(payload), len);
    all_on_test_thread &= pthread_equal(pthread_self(), test_thread) != 0;
    return 0;
}

class MsgBoxWait : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_BUS();
        support::capture_stdout([] { ASSERT_EQ(msg_box_init(box_id), 0); });
        test_thread = pthread_self();
        box_got.clear();
        all_on_test_thread = true;
    }
};

TEST_F(MsgBoxWait, FindsANeighbourThatStartsLaterAndDispatchesWhileItWaits)
{
    ASSERT_EQ(msg_attach_handler(70, on_70), 0);
    EXPECT_EQ(msg_find_handler(60), 0);
    // The peer comes some time after the wait has begun. It learns from the box's answer to
    // its probe that the box handles 70, sends it a message and only then takes 60.
    child_process later([](const channel &ch) {
        usleep(300 * 1000);
        kiro_handler *h = kiro_create_handler(7301);
        if (h == nullptr)
            return 2;
        if (!support::pump_until(h, [&] { return support::knows(h, box_id, 70); }))
            return 3;
        if (kiro_send(h, 70, "early", 5) != 0 || kiro_attach_event(h, 60, report) != 0)
            return 4;
        return serve(ch, h);
    });
    ASSERT_TRUE(later.ok());
    const auto start = clock_type::now();
    EXPECT_EQ(msg_wait_handler(60, 5000), 1);
    EXPECT_GE(clock_type::now() - start, 250ms); // it waited for the peer
    // The box's own handler got its message during the wait, on the waiting thread.
    EXPECT_EQ(box_got, std::vector<std::string>{"early"});
    EXPECT_TRUE(all_on_test_thread);

    EXPECT_EQ(msg_find_handler(60), 1);
    ASSERT_EQ(later.hear(), "ready");
    ASSERT_EQ(msg_send(60, "first", 5), 0); // the first send right after the wait arrives
    EXPECT_EQ(later.hear(), "got 60 4400 first");
    later.say("quit");
    EXPECT_EQ(later.wait(), 0);
    support::capture_stdout([] { msg_detach_handler(70, on_70); });
}

TEST_F(MsgBoxWait, AnIdNobodyHandlesTimesOut)
{
    START_PEER(other, 7302, 63); // someone is there, but not for 61
    ASSERT_GT(msg_wait_handler(63, 3000), 0);
    EXPECT_EQ(msg_find_handler(61), 0);
    auto start = clock_type::now();
    EXPECT_EQ(msg_wait_handler(61, 200), 0);
    EXPECT_GE(clock_type::now() - start, 190ms);
    start = clock_type::now();
    EXPECT_EQ(msg_wait_handler(61, 0), 0); // looks once
    EXPECT_LT(clock_type::now() - start, 150ms);

    // Ids that never reach a neighbour through the box are refused, quietly.
    const std::string out = support::capture_stdout([] {
        for (uint32_t mid : {0u, 32u, 12289u, 20480u, 20481u, 70000u}) {
            EXPECT_EQ(msg_find_handler(mid), -1) << mid;
            EXPECT_EQ(msg_wait_handler(mid, 100), -1) << mid;
        }
    });
    EXPECT_EQ(out, "");
}

TEST_F(MsgBoxWait, TwoThreadsWaitingAtOnceBothReceive)
{
    // No thread receives the box's frames but the waiting ones.
    int first = -9, second = -9;
    std::jthread a([&] { first = msg_wait_handler(65, 5000); });
    START_PEER(peer_process, 7305, 67);
    // a has received the peer's advertisements (nobody else could have).
    const auto until = clock_type::now() + 3s;
    while (msg_find_handler(67) == 0 && clock_type::now() < until)
        std::this_thread::sleep_for(2ms);
    ASSERT_EQ(msg_find_handler(67), 1);

    std::jthread b([&] { second = msg_wait_handler(66, 3000); });
    std::this_thread::sleep_for(50ms);
    peer_process.say("attach 65");
    EXPECT_EQ(peer_process.hear(), "attached 0");
    a.join();
    EXPECT_EQ(first, 1);
    // a is gone; b is left to receive for itself.
    std::this_thread::sleep_for(50ms);
    peer_process.say("attach 66");
    EXPECT_EQ(peer_process.hear(), "attached 0");
    b.join();
    EXPECT_EQ(second, 1);
}

TEST_F(MsgBoxWait, CountsEveryNeighbourAndForgetsOneThatLeaves)
{
    START_PEER(first, 7303, 62);
    START_PEER(second, 7304, 62, 64);
    kiro_handler *box = g_msg_box_handler;
    ASSERT_TRUE(support::pump_until(box, [] { return msg_find_handler(62) == 2; }));
    EXPECT_EQ(msg_wait_handler(62, 1000), 2);
    EXPECT_EQ(msg_wait_handler(64, 1000), 1);

    first.say("quit");
    EXPECT_EQ(first.wait(), 0);
    EXPECT_TRUE(support::pump_until(box, [] { return msg_find_handler(62) == 1; }));
    second.say("quit");
    EXPECT_EQ(second.wait(), 0);
    EXPECT_TRUE(support::pump_until(box, [] { return msg_find_handler(64) == 0; }));
    // Gone, so waiting for them times out again.
    EXPECT_EQ(msg_find_handler(62), 0);
    EXPECT_EQ(msg_wait_handler(62, 100), 0);
}

} // namespace
