// The message box and the log call with a real log collector, endpoint 5000, in this
// process's private network namespace. The box is this process's and lives until it ends.
#include <kiro.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kiro/bus_test.h"
#include "kiro/diag_text.h"
#include "kiro/raw_netlink.h"
#include "support/kiro_bus.h"
#include "support/log_collector.h"
#include "support/stdout_capture.h"

namespace {

using namespace bus_test;
using namespace std::chrono_literals;

// The tests here share one box, whose id is checked below to be 4100, and each brings up its own
// collector for it. A test logs through the C calls, then compares the records the collector got.
// Level, keywords and attached handlers belong to the process, so what a test changes must be put
// back before the next one runs.
constexpr uint32_t box_id = 4100;

class MsgBox : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_BUS();
        msg_set_debug_level(2);
        msg_reset_debug_keywords();
        logs_ = std::make_unique<support::log_collector>(box_id);
        ASSERT_TRUE(logs_->ok()) << logs_->why();
    }
    // googletest runs this even when SetUp stopped early. logs_ may then still be null, and
    // reset() does nothing.
    void TearDown() override
    {
        logs_.reset();
        msg_set_debug_level(2);
        msg_reset_debug_keywords();
    }

    // The texts that arrived, once the record with text "end" (level 2, unfiltered by
    // keywords, since it is pushed) has come behind them.
    std::vector<std::string> texts_until_end()
    {
        // Waiting for a marker lets a test prove that a record was not sent: whatever was logged
        // earlier would have arrived before "end", so no guessed delay is needed.
        msg_push_log(2, "end", 0, "end");
        EXPECT_TRUE(logs_->wait_for_text("end"));
        std::vector<std::string> texts;
        for (const auto &r : logs_->records())
            if (r.text != "end")
                texts.push_back(r.text);
        // Without this a second call in the same test would find the old "end" at once and return
        // before its own records had come.
        logs_->clear();
        return texts;
    }

    std::unique_ptr<support::log_collector> logs_;
};

TEST_F(MsgBox, ARecordCarriesLevelLineTimeFunctionAndText)
{
    // The record holds its time as a 32-bit count of seconds, so both bounds are cut to the same
    // type. The time must lie between the clock read before the call and the one read after the
    // arrival.
    const int32_t before = static_cast<int32_t>(time(nullptr));
    ASSERT_EQ(msg_debug(2, "load_model", 42, "[libovra] model %d loaded", 7), 0);
    const auto rec = logs_->wait_for_text("[libovra] model 7 loaded");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->mid, KIRO_MID_LOG_DEBUG);
    EXPECT_EQ(rec->level, 2u);
    EXPECT_EQ(rec->func, "load_model");
    EXPECT_EQ(rec->line, 42);
    EXPECT_GE(rec->time, before);
    EXPECT_LE(rec->time, static_cast<int32_t>(time(nullptr)));
    // 204 is 44 bytes up to the text plus 160 for the text. The name takes bytes 12 to 43, which
    // is 32 bytes.
    EXPECT_EQ(rec->size, 204u);
    // Log records leave through the box's separate log socket, so the sender's port is that of
    // log_fd.
    EXPECT_EQ(rec->sender, port_of(g_msg_box_handler->log_fd));
    // Every byte behind the name and the text is 0.
    for (std::size_t i = 12 + rec->func.size(); i < 44; ++i)
        ASSERT_EQ(rec->bytes[i], 0) << i;
    for (std::size_t i = 44 + rec->text.size(); i < 204; ++i)
        ASSERT_EQ(rec->bytes[i], 0) << i;
}

TEST_F(MsgBox, LongNamesAndTextsAreCut)
{
    // Both strings overrun their fields: 40 characters against a 32-byte name, and 300 against a
    // 160-byte text. Cutting is not an error, so the calls still return 0.
    const std::string name(40, 'n'), text(300, 't');
    ASSERT_EQ(msg_debug(2, name.c_str(), 1, "%s", text.c_str()), 0);
    ASSERT_EQ(msg_push_log(0, name.c_str(), 2, "%s!", text.c_str()), 0);
    const auto recs = logs_->wait_for(2);
    ASSERT_EQ(recs.size(), 2u);
    for (const auto &r : recs) {
        EXPECT_EQ(r.func, name.substr(0, 31));
        // 158 characters are kept, and the byte at 44 + 158 = 202 is checked to be 0. The "!" of
        // the second record would be character 301, so both texts end up equal.
        EXPECT_EQ(r.text, text.substr(0, 158));
        EXPECT_EQ(r.bytes[12 + 31], 0);
        EXPECT_EQ(r.bytes[44 + 158], 0);
    }
    EXPECT_EQ(recs[1].mid, KIRO_MID_LOG_PUSH);
    // Level 0 arrives although the threshold is 2, because msg_push_log skips the threshold as
    // well as the keywords.
    EXPECT_EQ(recs[1].level, 0u);
}

TEST_F(MsgBox, TheThresholdLetsThroughLevelsAtOrAboveIt)
{
    // A record held back by the threshold also returns 0, so the result cannot tell whether it was
    // sent. Only the arrived texts can.
    auto log_all_levels = [] {
        for (uint32_t level : {0u, 1u, 2u})
            EXPECT_EQ(msg_debug(level, "f", 1, "level %u", level), 0);
    };
    log_all_levels(); // threshold 2, the default
    EXPECT_EQ(texts_until_end(), std::vector<std::string>{"level 2"});
    // A refused level leaves the old threshold in force, which the next round of records proves.
    EXPECT_EQ(msg_set_debug_level(3), -1);
    log_all_levels(); // unchanged
    EXPECT_EQ(texts_until_end(), std::vector<std::string>{"level 2"});
    ASSERT_EQ(msg_set_debug_level(1), 0);
    log_all_levels();
    EXPECT_EQ(texts_until_end(), (std::vector<std::string>{"level 1", "level 2"}));
    ASSERT_EQ(msg_set_debug_level(0), 0);
    log_all_levels();
    EXPECT_EQ(texts_until_end(), (std::vector<std::string>{"level 0", "level 1", "level 2"}));
}

TEST_F(MsgBox, KeywordsSelectRecordsByTheirText)
{
    ASSERT_EQ(msg_add_debug_keywords("alpha"), 0);
    ASSERT_EQ(msg_add_debug_keywords("beta"), 0);
    // One matching keyword is enough: this text holds "beta" but not "alpha".
    msg_debug(2, "f", 1, "has beta inside");
    msg_debug(2, "alpha_function", 2, "has neither"); // the name is not searched
    msg_debug(2, "f", 3, "ALPHA BETA");               // case matters
    msg_push_log(2, "f", 5, "pushed, no keyword");    // msg_push_log is not filtered
    EXPECT_EQ(texts_until_end(),
              (std::vector<std::string>{"has beta inside", "pushed, no keyword"}));

    // A keyword is kept to its first 63 characters.
    msg_reset_debug_keywords();
    // The keyword given has 70 characters, 63 times k and 7 times X. A text of 63 k passes only
    // because the X part was dropped, and one of 62 k is still too short to match.
    const std::string cut(63, 'k');
    ASSERT_EQ(msg_add_debug_keywords((cut + "XXXXXXX").c_str()), 0);
    msg_debug(2, "f", 6, "%s", cut.c_str());
    msg_debug(2, "f", 7, "%s", cut.substr(1).c_str());
    EXPECT_EQ(texts_until_end(), std::vector<std::string>{cut});

    // With no keyword set the text is not filtered at all.
    msg_reset_debug_keywords();
    msg_debug(2, "f", 8, "anything");
    EXPECT_EQ(texts_until_end(), std::vector<std::string>{"anything"});
}

TEST_F(MsgBox, RecordsLeaveOnlyWhileTheCollectorAsksForThem)
{
    kiro_handler *collector = logs_->endpoint();
    // The collector's own callback for 33, from its table.
    kiro_event_cb cb33 = nullptr;
    // The handlers form a circular list whose head is a bare list_head, so the walk ends when it
    // is back at the head. The cast relies on the link being the first member of kiro_event.
    for (list_head *n = collector->handlers.next; n != &collector->handlers; n = n->next)
        if (reinterpret_cast<kiro_event *>(n)->mid == 33)
            cb33 = reinterpret_cast<kiro_event *>(n)->callback;
    ASSERT_NE(cb33, nullptr);

    support::capture_stdout([&] { ASSERT_EQ(kiro_detach_event(collector, 33, cb33), 0); });
    // The box decides from what it knows of the collector, so it has to catch up with the detach
    // before the next record is logged.
    ASSERT_TRUE(logs_->sync_box());
    const std::string out =
        support::capture_stdout([] { EXPECT_EQ(msg_debug(2, "f", 1, "unwanted"), 0); });
    EXPECT_EQ(out, ""); // not sent, and not a failure either
    // Just 33 was detached. The "end" marker is pushed under the other log id and still gets
    // through, so the wait inside works.
    EXPECT_EQ(texts_until_end(), std::vector<std::string>{});

    ASSERT_EQ(kiro_attach_event(collector, 33, cb33), 0);
    ASSERT_TRUE(logs_->sync_box());
    msg_debug(2, "f", 1, "wanted again");
    EXPECT_EQ(texts_until_end(), std::vector<std::string>{"wanted again"});
}

// A handler is a plain function without a context argument, so its results go into globals. They
// outlive a test, which is why each test sets box_calls to 0 before it counts.
std::atomic<int> box_calls{0};
std::atomic<uint32_t> box_last_sender{0};
int on_box(kiro_handler *, const void *, uint32_t, uint32_t sender)
{
    box_calls.fetch_add(1);
    box_last_sender.store(sender);
    return 0;
}

TEST_F(MsgBox, RecvHandlerDispatchesAtMostTwentyFramesACall)
{
    ASSERT_EQ(msg_attach_handler(40, on_box), 0);
    kiro_handler *sender = nullptr;
    support::capture_stdout([&] { sender = kiro_create_handler(7001); });
    endpoint_ptr s(sender);
    const int fd = msg_get_fd();
    // Left in the queue, these frames would use up part of the twenty that one call handles and
    // upset the counts below.
    support::pump_for(g_msg_box_handler, 50ms); // s's advertise and probe
    auto send = [&](int n) {
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(kiro_sendto(s.get(), s->fd, 40, "x", 1, box_id), 0);
    };
    box_calls = 0;
    send(3);
    // KIRO_ERR_NOTHING says that the queue ran empty during the call, even though three frames
    // were dispatched first.
    EXPECT_EQ(msg_recv_handler(fd), KIRO_ERR_NOTHING);
    EXPECT_EQ(box_calls.load(), 3);
    box_calls = 0;
    send(25);
    // 0 means that the limit was reached and more may be waiting. Of 25 frames the first call
    // takes 20, and the second takes the other 5 and finds the queue empty.
    EXPECT_EQ(msg_recv_handler(fd), 0);
    EXPECT_EQ(box_calls.load(), 20);
    EXPECT_EQ(msg_recv_handler(fd), KIRO_ERR_NOTHING);
    EXPECT_EQ(box_calls.load(), 25);

    const std::string out =
        support::capture_stdout([&] { EXPECT_EQ(msg_recv_handler(fd + 100), -1); });
    EXPECT_EQ(diag_texts(out), std::vector<std::string>{"msg_recv_handler: invalid fd.\n"});
    // The box outlives the test, so a handler left attached would go on counting in later ones.
    support::capture_stdout([] { msg_detach_handler(40, on_box); });
}

TEST_F(MsgBox, RefusesReservedIdsAndKeepsLocalIdsLocal)
{
    // 12289 and 20480 are the two ends of a refused range. Their outer neighbours 12288 and 20481
    // are accepted at the end of this test.
    EXPECT_EQ(msg_attach_handler(12289, on_box), -1);
    EXPECT_EQ(msg_attach_handler(20480, on_box), -1);
    EXPECT_EQ(msg_attach_handler(1, on_box), -1);
    EXPECT_EQ(msg_detach_handler(12289, on_box), -1);
    EXPECT_EQ(msg_send(20480, "x", 1), -1);
    EXPECT_EQ(msg_sendto(32, "x", 1, box_id), -1);
    EXPECT_EQ(msg_sendto(30000, "x", 1, 7001), -1); // a local id to another endpoint

    // To the box itself, a local id goes through its main socket.
    ASSERT_EQ(msg_attach_handler(30000, on_box), 0);
    box_calls = 0;
    ASSERT_EQ(msg_sendto(30000, "x", 1, box_id), 0);
    ASSERT_TRUE(support::pump_until(g_msg_box_handler, [] { return box_calls.load() == 1; }));
    EXPECT_EQ(box_last_sender.load(), box_id);
    support::capture_stdout([] { msg_detach_handler(30000, on_box); });
    EXPECT_EQ(msg_attach_handler(12288, on_box), 0);
    EXPECT_EQ(msg_attach_handler(20481, on_box), 0);
    support::capture_stdout([] {
        msg_detach_handler(12288, on_box);
        msg_detach_handler(20481, on_box);
    });
}

TEST_F(MsgBox, ASecondInitKeepsTheFirstBox)
{
    kiro_handler *const first = g_msg_box_handler;
    // Asking for another id is no error: the call returns 0, but the box and its id 4100 stay as
    // they were.
    EXPECT_EQ(msg_box_init(4242), 0);
    EXPECT_EQ(g_msg_box_handler, first);
    EXPECT_EQ(kiro_get_uid(g_msg_box_handler), box_id);
}

TEST_F(MsgBox, ThreadsLogWhileOthersChangeTheFilters)
{
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    support::capture_stdout([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                // Levels 0 to 2 and key0 to key3 take turns, so whether a record passes depends on
                // the settings of the moment. Both outcomes return 0, and anything else counts as
                // a failure.
                for (int i = 0; i < 400; ++i)
                    if (msg_debug(static_cast<uint32_t>(i % 3), "worker", t,
                                  "worker %d step %d key%d", t, i, i % 4) != 0)
                        failures.fetch_add(1);
            });
        threads.emplace_back([&] {
            for (int i = 0; !stop.load(); ++i) {
                msg_set_debug_level(static_cast<uint32_t>(i % 3));
                // A reset at every fifth step leaves at most four keywords between resets, well
                // below the ten slots.
                if (i % 5 == 0)
                    msg_reset_debug_keywords();
                else
                    msg_add_debug_keywords(i % 2 ? "key1" : "key3");
            }
        });
        for (int t = 0; t < 4; ++t)
            threads[static_cast<std::size_t>(t)].join();
        // The filter thread is the last in the vector and loops until stop is set, so joining it
        // earlier would hang. It goes on changing settings until all four loggers are done.
        stop.store(true);
        threads.back().join();
    });
    EXPECT_EQ(failures.load(), 0);
    // The filters still work as set.
    msg_set_debug_level(2);
    msg_reset_debug_keywords();
    logs_->clear();
    msg_debug(2, "f", 1, "after the storm");
    EXPECT_TRUE(logs_->wait_for_text("after the storm"));
}

} // namespace
