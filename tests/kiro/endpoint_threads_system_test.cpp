// Bus endpoints used from several threads: sending, attaching and detaching while another
// thread receives, detach waiting for a running callback, and advertisements that keep
// their order. Run under the tsan and asan presets too.
#include <kiro.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kiro/bus_test.h"
#include "kiro/diag_text.h"
#include "kiro/raw_netlink.h"
#include "support/kiro_bus.h"
#include "support/stdout_capture.h"

namespace {

using namespace bus_test;
using namespace std::chrono_literals;
using ids = std::vector<uint32_t>;

endpoint_ptr make(uint32_t id)
{
    kiro_handler *h = nullptr;
    support::capture_stdout([&] { h = kiro_create_handler(id); });
    EXPECT_NE(h, nullptr);
    return endpoint_ptr(h);
}

// Receives on an endpoint in a thread of its own until stopped.
class receiver {
public:
    explicit receiver(kiro_handler *h)
        : thread_([this, h] {
              while (!stop_.load())
                  support::pump_for(h, 10ms);
          })
    {
    }
    ~receiver()
    {
        stop_.store(true);
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A callback that takes its time, so that detach has something to wait for.
std::atomic<int> slow_started{0};
std::atomic<int> slow_finished{0};
int slow(kiro_handler *, const void *, uint32_t, uint32_t)
{
    slow_started.fetch_add(1);
    std::this_thread::sleep_for(200ms);
    slow_finished.fetch_add(1);
    return 0;
}

class EndpointThreads : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_BUS();
        slow_started = 0;
        slow_finished = 0;
    }

    // a sends one message to b's slow callback and waits until it runs on b's receiver.
    void start_slow_call(const endpoint_ptr &a, const endpoint_ptr &b)
    {
        ASSERT_EQ(kiro_attach_event(b.get(), 40, slow), 0);
        ASSERT_TRUE(
            support::pump_until(a.get(), [&] { return support::knows(a.get(), b->id, 40); }));
        ASSERT_EQ(kiro_send(a.get(), 40, "go", 2), 0);
        const auto until = std::chrono::steady_clock::now() + 2s;
        while (slow_started.load() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(slow_started.load(), 1);
    }
};

TEST_F(EndpointThreads, DetachWaitsForTheRunningCallback)
{
    endpoint_ptr a = make(7001), b = make(7002);
    receiver rb(b.get());
    start_slow_call(a, b);
    support::capture_stdout([&] { EXPECT_EQ(kiro_detach_event(b.get(), 40, slow), 0); });
    EXPECT_EQ(slow_finished.load(), 1); // not before the call had ended
    EXPECT_EQ(b->handler_count, 3);
}

TEST_F(EndpointThreads, TwoDetachesOfOnePairDuringItsCallback)
{
    endpoint_ptr a = make(7001), b = make(7002);
    receiver rb(b.get());
    start_slow_call(a, b);
    // Both wait for the call; the one that wakes second finds the record gone.
    int rc[2] = {1, 1};
    const std::string out = support::capture_stdout([&] {
        std::thread first([&] { rc[0] = kiro_detach_event(b.get(), 40, slow); });
        std::thread second([&] { rc[1] = kiro_detach_event(b.get(), 40, slow); });
        first.join();
        second.join();
    });
    EXPECT_EQ(rc[0], 0);
    EXPECT_EQ(rc[1], 0);
    EXPECT_EQ(b->handler_count, 3);
    const auto texts = diag_texts(out);
    ASSERT_EQ(texts.size(), 2u) << out;
    int detached = 0, missing = 0;
    for (const auto &t : texts) {
        detached += t.rfind("detach msg[40] handler[", 0) == 0;
        missing += t.find("] not found!\n") != std::string::npos;
    }
    EXPECT_EQ(detached, 1) << out;
    EXPECT_EQ(missing, 1) << out;
}

std::atomic<int> delivered{0};
int count(kiro_handler *, const void *, uint32_t len, uint32_t)
{
    EXPECT_EQ(len, 16u);
    delivered.fetch_add(1);
    return 0;
}
int other(kiro_handler *, const void *, uint32_t, uint32_t)
{
    return 0;
}

TEST_F(EndpointThreads, SendAttachAndDetachFromSeveralThreadsWhileReceiving)
{
    delivered = 0;
    endpoint_ptr a = make(7001), b = make(7002);
    ASSERT_EQ(kiro_attach_event(b.get(), 40, count), 0);
    ASSERT_TRUE(support::pump_until(a.get(), [&] { return support::knows(a.get(), 7002, 40); }));

    std::atomic<int> sent{0};
    const std::string out = support::capture_stdout([&] {
        receiver ra(a.get()), rb(b.get()); // a reads b's advertisements while it sends
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t)
            threads.emplace_back([&] {
                const char payload[16] = "sixteen bytes..";
                for (int i = 0; i < 300; ++i) {
                    if (kiro_send(a.get(), 40, payload, sizeof payload) == 0)
                        sent.fetch_add(1);
                    if (i % 16 == 0)
                        std::this_thread::sleep_for(1ms);
                }
            });
        // b changes its table all the while: every change is advertised to a.
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                kiro_attach_event(b.get(), 50 + i % 10, other);
                kiro_detach_event(b.get(), 50 + (i + 5) % 10, other);
            }
        });
        // and a attaches and detaches handlers of an id b sends nothing to.
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                kiro_attach_event(a.get(), 60, other);
                kiro_detach_event(a.get(), 60, other);
            }
        });
        for (auto &t : threads)
            t.join();
        // Let b read what is still queued.
        const auto until = std::chrono::steady_clock::now() + 2s;
        while (delivered.load() < sent.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
    });
    // Every message that was taken arrived once; one refused (b's queue full) was reported.
    EXPECT_GT(sent.load(), 0);
    EXPECT_EQ(delivered.load(), sent.load());
    EXPECT_TRUE(support::knows(a.get(), 7002, 40));
    EXPECT_EQ(a->handler_count, 3);
}

TEST_F(EndpointThreads, AdvertisementsLeaveInTheOrderTheirListsWereTaken)
{
    endpoint_ptr a = make(7001);
    const raw_socket observer(9000, 0x1);
    ASSERT_TRUE(observer.ok());
    // Two threads change a's table at the same moment, again and again. Whatever the
    // interleaving, the last advertisement on the wire holds a's table as it stands after both.
    int stale = 0;
    for (int round = 0; round < 2000 && stale == 0; ++round) {
        std::atomic<int> ready{0};
        auto change = [&](uint32_t mid) {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            if (kiro_attach_event(a.get(), mid, other) != 0)
                ADD_FAILURE();
        };
        std::thread t1(change, 100), t2(change, 101);
        t1.join();
        t2.join();
        observer.receive();
        const auto last = observer.receive();
        ASSERT_TRUE(last);
        ids table;
        g_network_module.send_mutex_lock(a->mutex);
        for (list_head *n = a->handlers.next; n != &a->handlers; n = n->next)
            table.push_back(reinterpret_cast<kiro_event *>(n)->mid);
        g_network_module.send_mutex_unlock(a->mutex);
        stale += last->ids() != table;
        support::capture_stdout([&] {
            kiro_detach_event(a.get(), 100, other);
            kiro_detach_event(a.get(), 101, other);
        });
        observer.drain();
    }
    EXPECT_EQ(stale, 0);
}

} // namespace
