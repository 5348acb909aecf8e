// Several processes on the bus: this test program and children it forks, each with its own
// endpoint, in the program's private network namespace.
#include <kiro.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiro/bus_peer.h"
#include "kiro/bus_test.h"
#include "kiro/child_process.h"
#include "kiro/diag_text.h"
#include "kiro/raw_netlink.h"
#include "support/kiro_bus.h"
#include "support/stdout_capture.h"

namespace {

using namespace bus_test;

// Drives an endpoint in the test process against forked peers and checks which process receives
// each message. What reaches the local endpoint goes through record into the shared calls vector,
// which the fixture empties before a test; a peer reports what it receives as text on its channel.
// Discovery and delivery take time, so the tests pump the local endpoint until a condition holds
// before they assert on neighbours or calls.
struct call {
    uint32_t mid;
    uint32_t sender;
    std::string payload;
    bool operator==(const call &) const = default;
};
std::vector<call> calls;

// The callback is not handed the message id, so it is read from the receive buffer, as a
// little-endian 16-bit value at offset 16. The payload is copied by length and needs no
// terminating zero.
int record(kiro_handler *h, const void *payload, uint32_t len, uint32_t sender)
{
    calls.push_back({base::load_le16(h->recv_buf + 16), sender,
                     std::string(static_cast<const char *>(payload), len)});
    return 0;
}

class Bus : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_BUS();
        calls.clear();
    }

    // gtest's ASSERT macros need a void function, so a failed creation is only recorded here and
    // the caller gets an empty pointer.
    static endpoint_ptr make(uint32_t id)
    {
        kiro_handler *h = nullptr;
        support::capture_stdout([&] { h = kiro_create_handler(id); });
        EXPECT_NE(h, nullptr);
        return endpoint_ptr(h);
    }
};

TEST_F(Bus, ProcessesFindEachOtherAndMessagesReachExactlyTheirHandlers)
{
    endpoint_ptr a = make(7001);
    ASSERT_EQ(kiro_attach_event(a.get(), 40, record), 0);
    START_PEER(b, 7002, 41);
    START_PEER(c, 7003, 40);
    // a hears them come; they hear about a from its answer to their probes.
    ASSERT_TRUE(support::pump_until(a.get(), [&] {
        return support::knows(a.get(), 7002, 41) && support::knows(a.get(), 7003, 40);
    }));
    // The later send of 40 must reach both a and c, so b has to know both before it is told to
    // send.
    b.say("knows 7001 40");
    ASSERT_EQ(b.hear(), "yes");
    b.say("knows 7003 40");
    ASSERT_EQ(b.hear(), "yes");

    ASSERT_EQ(kiro_send(a.get(), 41, "to b", 4), 0);
    EXPECT_EQ(b.hear(), "got 41 7001 to b");
    // c handles only 40. Silence can be shown only by waiting, so the timeout is 100 ms instead of
    // the default three seconds.
    EXPECT_EQ(c.hear(std::chrono::milliseconds(100)), std::nullopt);

    b.say("send 40 from b");
    EXPECT_EQ(b.hear(), "sent 0");
    EXPECT_EQ(c.hear(), "got 40 7002 from b");
    ASSERT_TRUE(support::pump_until(a.get(), [] { return !calls.empty(); }));
    EXPECT_EQ(calls, (std::vector<call>{{40, 7002, "from b"}}));
    EXPECT_EQ(b.hear(std::chrono::milliseconds(100)), std::nullopt); // b handles no 40

    // A process that ends its endpoint says so; the others forget it.
    b.say("quit");
    EXPECT_EQ(b.wait(), 0);
    EXPECT_TRUE(
        support::pump_until(a.get(), [&] { return !support::neighbor_mids(a.get(), 7002); }));
    c.say("forgets 7002");
    EXPECT_EQ(c.hear(), "yes");
}

TEST_F(Bus, ADeadNeighbourIsDroppedAndTheOthersStillGetTheMessage)
{
    endpoint_ptr a = make(7001);
    START_PEER(d, 7004, 40);
    START_PEER(c, 7003, 40); // newer, so first in a's table
    ASSERT_TRUE(support::pump_until(a.get(), [&] {
        return support::knows(a.get(), 7003, 40) && support::knows(a.get(), 7004, 40);
    }));

    // kill_now also reaps the child, so its socket is closed before the send. c comes before d in
    // the table, so the message d still gets shows that the send went on past the refused
    // delivery.
    c.kill_now(); // no leave: its port is simply gone
    int rc = 0;
    const std::string out =
        support::capture_stdout([&] { rc = kiro_send(a.get(), 40, "still there?", 12); });
    // One refused delivery makes the result a failure, even though d got its copy.
    EXPECT_EQ(rc, KIRO_ERR_FAILURE);
    EXPECT_EQ(diag_texts(out),
              (std::vector<std::string>{"sendto error: Connection refused\n",
                                        "handler->id[7001] neighbor[7003] is gone, removed.\n"}));
    EXPECT_EQ(d.hear(), "got 40 7001 still there?");
    EXPECT_FALSE(support::neighbor_mids(a.get(), 7003));

    ASSERT_EQ(kiro_send(a.get(), 40, "again", 5), 0);
    EXPECT_EQ(d.hear(), "got 40 7001 again");
}

TEST_F(Bus, ALogCollectorThatDiedIsForgotten)
{
    endpoint_ptr a = make(7001);
    START_PEER(collector, KIRO_LOG_COLLECTOR_ID, KIRO_MID_LOG_DEBUG);
    ASSERT_TRUE(support::pump_until(a.get(), [&] { return support::knows(a.get(), 5000, 33); }));
    ASSERT_EQ(kiro_log_sendto(a.get(), a->log_fd, 33, "rec", 3, 5000), 0);
    // The record leaves through log_fd, so the sender the collector sees is that socket's port,
    // not the endpoint id 7001.
    EXPECT_EQ(collector.hear(), "got 33 " + std::to_string(port_of(a->log_fd)) + " rec");

    collector.kill_now();
    int rc = 0;
    std::string out = support::capture_stdout(
        [&] { rc = kiro_log_sendto(a.get(), a->log_fd, 33, "rec", 3, 5000); });
    EXPECT_EQ(rc, KIRO_ERR_FAILURE);
    EXPECT_EQ(diag_texts(out),
              (std::vector<std::string>{"sendto error: Connection refused\n",
                                        "handler->id[7001] neighbor[5000] is gone, removed.\n",
                                        "msg mid(33) mlen(3) send failed\n"}));
    // From now on log records stay home, quietly, until a collector comes again.
    out = support::capture_stdout(
        [&] { rc = kiro_log_sendto(a.get(), a->log_fd, 33, "rec", 3, 5000); });
    // Having no collector counts as success, unlike a collector that refuses the record.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "");
}

TEST_F(Bus, LogRecordsOfAProcessReachACollectorProcess)
{
    // This process is the collector; the child has a message box and logs.
    endpoint_ptr collector = make(KIRO_LOG_COLLECTOR_ID);
    ASSERT_EQ(kiro_attach_event(collector.get(), KIRO_MID_LOG_DEBUG, record), 0);
    ASSERT_EQ(kiro_attach_event(collector.get(), KIRO_MID_LOG_PUSH, record), 0);
    child_process logger([](const channel &ch) {
        if (msg_box_init(7100) != 0)
            return 2;
        // The box learns of the collector from its answer to the box's probe.
        while (!support::knows(g_msg_box_handler, KIRO_LOG_COLLECTOR_ID, KIRO_MID_LOG_DEBUG))
            support::pump_for(g_msg_box_handler, std::chrono::milliseconds(10));
        msg_debug(2, "child_main", 12, "[libovra] hello %d", 5);
        // Logged between the two expected records: if it got through, it would take second place
        // in calls and the checks on calls[1] would fail.
        msg_debug(1, "child_main", 13, "below the threshold");
        // Level 0 is lower than the debug record dropped above, yet this one must arrive: the
        // debug threshold does not hold back pushed records.
        msg_push_log(0, "child_main", 14, "pushed");
        ch.say(std::to_string(port_of(g_msg_box_handler->log_fd)));
        ch.hear();
        return 0;
    });
    ASSERT_TRUE(logger.ok());
    // Pumping here also lets the collector answer the child's probe, without which the child would
    // never start logging. The result is not checked, because a timeout shows up in the size check
    // below.
    support::pump_until(collector.get(), [] { return calls.size() >= 2; });
    const auto log_port = logger.hear();
    ASSERT_TRUE(log_port);
    logger.say("quit");
    EXPECT_EQ(logger.wait(), 0);

    ASSERT_EQ(calls.size(), 2u);
    for (const auto &c : calls) {
        EXPECT_EQ(std::to_string(c.sender), *log_port);
        // The size must match before the payloads are copied into whole records below, or memcpy
        // could read past a short one.
        ASSERT_EQ(c.payload.size(), sizeof(kiro_log_record));
    }
    kiro_log_record rec[2];
    std::memcpy(&rec[0], calls[0].payload.data(), sizeof rec[0]);
    std::memcpy(&rec[1], calls[1].payload.data(), sizeof rec[1]);
    EXPECT_EQ(calls[0].mid, KIRO_MID_LOG_DEBUG);
    EXPECT_EQ(rec[0].level, 2u);
    EXPECT_EQ(rec[0].line, 12);
    EXPECT_STREQ(rec[0].func, "child_main");
    EXPECT_STREQ(rec[0].text, "[libovra] hello 5");
    EXPECT_NEAR(rec[0].time, static_cast<double>(time(nullptr)), 5);
    EXPECT_EQ(calls[1].mid, KIRO_MID_LOG_PUSH);
    EXPECT_EQ(rec[1].level, 0u);
    EXPECT_STREQ(rec[1].text, "pushed");
}

} // namespace
