// Single passes of the event loop against a clock, select() and sleep of the test's own.
// No loop thread runs in this program: every pass is the test calling run_pass(), so the
// timer arithmetic (catch-up, phase, waits) is checked exactly. The wake-up socket cannot
// be made here (its path is taken), so the loop also shows how it runs without one.
#include <talo/loop.h>

#include "talo/loop/loop_internal.h"
#include "talo/loop/loop_state.h"

#include "support/stdout_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------- the fake system calls

struct fake_world {
    int64_t now_us = 1000000000; // an arbitrary start well away from 0
    int select_calls = 0;
    int last_nfds = 0;
    uint64_t last_timeout_us = 0;
    // Run inside select(): marks descriptors ready and gives the result.
    std::function<int(fd_set *, fd_set *)> on_select = [](fd_set *, fd_set *) { return 0; };
    std::vector<uint64_t> sleeps_us;
};

fake_world *world = nullptr;

int64_t fake_now()
{
    return world->now_us;
}

int fake_select(int nfds, fd_set *read_set, fd_set *write_set, fd_set *, timeval *timeout)
{
    ++world->select_calls;
    world->last_nfds = nfds;
    world->last_timeout_us =
        static_cast<uint64_t>(timeout->tv_sec) * 1000000 + static_cast<uint64_t>(timeout->tv_usec);
    fd_set ready_read, ready_write;
    FD_ZERO(&ready_read);
    FD_ZERO(&ready_write);
    const int result = world->on_select(&ready_read, &ready_write);
    *read_set = ready_read;
    *write_set = ready_write;
    return result;
}

int fake_usleep(useconds_t us)
{
    world->sleeps_us.push_back(us);
    return 0;
}

constexpr talo::loop::sys_ops fake_sys = {fake_now, fake_select, fake_usleep};

constexpr int64_t ms = 1000; // microseconds

// ---------------------------------------------------------------- timer call records

struct timer_log {
    std::vector<int> counts;
    int id = -1;
    int delete_on_call = 0; // deletes its own timer on this call (1-based), 0 never
};

void record_call(void *arg, int count)
{
    auto *log = static_cast<timer_log *>(arg);
    log->counts.push_back(count);
    if (static_cast<int>(log->counts.size()) == log->delete_on_call) {
        EXPECT_EQ(inet_del_timer(log->id), 0);
    }
}

int ignore_event(int)
{
    return 0;
}

class LoopPass : public ::testing::Test {
protected:
    void SetUp() override
    {
        world = &fake_;
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair_), 0);
    }
    void TearDown() override
    {
        // Frees what the test deleted; the tables are empty for the next test.
        fake_.on_select = [](fd_set *, fd_set *) { return 0; };
        talo::loop::run_pass();
        close(pair_[0]);
        close(pair_[1]);
        world = nullptr;
    }

    // Runs one pass at the given time.
    void pass_at(int64_t now_us)
    {
        fake_.now_us = now_us;
        talo::loop::run_pass();
    }

    // The select() time-out that the pass at now_us leaves for the next one.
    uint64_t wait_after_pass_at(int64_t now_us)
    {
        pass_at(now_us);
        fake_.now_us = now_us;
        talo::loop::run_pass();
        return fake_.last_timeout_us;
    }

    fake_world fake_;
    base::scoped_seam<talo::loop::sys_ops> seam_{talo::loop::sys(), fake_sys};
    int pair_[2] = {-1, -1};
};

// ---------------------------------------------------------------- initialisation

TEST(LoopInit, FailsWithoutWakeupSocketAndSecondCallSucceeds)
{
    // A stale file of the wake-up socket's name makes the bind fail; it is left in place.
    const std::string path = "/tmp/inet_triger_" + std::to_string(getpid());
    const int file = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    close(file);

    int first = 0, second = 0;
    const std::string printed_first = support::capture_stdout([&] { first = inet_init(); });
    const std::string printed_second = support::capture_stdout([&] { second = inet_init(); });

    EXPECT_EQ(first, -1);
    EXPECT_EQ(printed_first, "udp set bind socket failed!\ninit timer_triger_fd error.\n");
    EXPECT_EQ(second, 0);
    EXPECT_EQ(printed_second, "inetd has been initialized.\n");
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    unlink(path.c_str());
}

// ---------------------------------------------------------------- waiting

TEST_F(LoopPass, SleepsInsteadOfSelectWithNothingToWatch)
{
    pass_at(fake_.now_us);
    ASSERT_EQ(fake_.sleeps_us.size(), 1u);
    EXPECT_EQ(fake_.sleeps_us[0], 1000000u); // no timer: the longest wait

    timer_log log;
    log.id = inet_add_high_precision_timer(record_call, &log, 30, INET_TIMER_ONCE);
    ASSERT_GE(log.id, 0);
    pass_at(fake_.now_us);
    EXPECT_EQ(fake_.select_calls, 0);
    ASSERT_EQ(fake_.sleeps_us.size(), 2u);
    EXPECT_EQ(fake_.sleeps_us[1], 30u * ms);
    EXPECT_EQ(inet_del_timer(log.id), 0);
}

TEST_F(LoopPass, WaitIsTheTimeToTheNearestTimerWithinOneMillisecondAndOneSecond)
{
    const int reg = inet_add_socket(pair_[0], ignore_event, nullptr, nullptr);
    ASSERT_GE(reg, 0);
    struct {
        uint64_t due_ms;
        int64_t pass_after_us; // when the pass runs, after the timer was added
        uint64_t wait_us;
    } cases[] = {
        {30, 0, 30 * ms},     {30, 12 * ms, 18 * ms}, {1, 800, 1 * ms},
        {5000, 0, 1000 * ms}, {1, 999, 1 * ms},       {2, 1 * ms + 1, 1 * ms},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.due_ms << " ms, pass after " << c.pass_after_us);
        const int64_t start = fake_.now_us;
        timer_log log;
        log.id = inet_add_high_precision_timer(record_call, &log, c.due_ms, INET_TIMER_ONCE);
        EXPECT_EQ(wait_after_pass_at(start + c.pass_after_us), c.wait_us);
        EXPECT_TRUE(log.counts.empty());
        EXPECT_EQ(inet_del_timer(log.id), 0);
        fake_.now_us = start + 10000 * ms;
    }
    EXPECT_TRUE(fake_.sleeps_us.empty()); // select() waited every time
    EXPECT_EQ(inet_del_socket(reg), 0);
}

TEST_F(LoopPass, FailedSelectSkipsSocketsButRunsTimersAndSleeps)
{
    static int events = 0;
    events = 0;
    const int reg = inet_add_socket(
        pair_[0], [](int) { return ++events; }, nullptr, nullptr);
    timer_log log;
    log.id = inet_add_high_precision_timer(record_call, &log, 5, INET_TIMER_ONCE);
    const int fd = pair_[0];
    fake_.on_select = [fd](fd_set *r, fd_set *) {
        FD_SET(fd, r);
        errno = EINTR;
        return -1;
    };
    const int64_t start = fake_.now_us;
    pass_at(start + 5 * ms);
    EXPECT_EQ(events, 0);
    EXPECT_EQ(log.counts, std::vector<int>{1});
    ASSERT_EQ(fake_.sleeps_us.size(), 1u);
    EXPECT_EQ(fake_.sleeps_us[0], 1000 * ms);

    fake_.on_select = [fd](fd_set *r, fd_set *) {
        FD_SET(fd, r);
        return 1;
    };
    pass_at(start + 6 * ms);
    EXPECT_EQ(events, 1);
    EXPECT_EQ(fake_.sleeps_us.size(), 1u);
    EXPECT_EQ(inet_del_socket(reg), 0);
}

TEST_F(LoopPass, SelectNeverSeesMoreDescriptorsThanTheSetsHold)
{
    const int reg = inet_add_socket(
        pair_[0], ignore_event, [](int, fd_set *, fd_set *) { return 5000; }, nullptr);
    ASSERT_GE(reg, 0);
    pass_at(fake_.now_us);
    EXPECT_EQ(fake_.last_nfds, FD_SETSIZE);
    EXPECT_EQ(inet_del_socket(reg), 0);
}

// ---------------------------------------------------------------- timers

TEST_F(LoopPass, LatePeriodicTimerCatchesUpAndKeepsItsPhase)
{
    const int reg = inet_add_socket(pair_[0], ignore_event, nullptr, nullptr);
    const int64_t start = fake_.now_us;
    timer_log log;
    log.id = inet_add_high_precision_timer(record_call, &log, 100, INET_TIMER_PERIODIC);
    ASSERT_GE(log.id, 0);

    // Due at +100 ms, found at +350 ms: three periods have begun, the next is due at +400.
    EXPECT_EQ(wait_after_pass_at(start + 350 * ms), 50 * ms);
    EXPECT_EQ(log.counts, (std::vector<int>{3, 3, 3}));

    EXPECT_EQ(wait_after_pass_at(start + 400 * ms), 100 * ms);
    EXPECT_EQ(log.counts, (std::vector<int>{3, 3, 3, 1}));

    // On its due time exactly: once, and the grid stays at multiples of 100 ms.
    EXPECT_EQ(wait_after_pass_at(start + 500 * ms), 100 * ms);
    EXPECT_EQ(wait_after_pass_at(start + 530 * ms), 70 * ms);
    EXPECT_EQ(log.counts, (std::vector<int>{3, 3, 3, 1, 1}));

    EXPECT_EQ(inet_del_timer(log.id), 0);
    pass_at(start + 2000 * ms);
    EXPECT_EQ(log.counts.size(), 5u);
    EXPECT_EQ(inet_del_socket(reg), 0);
}

TEST_F(LoopPass, TimerDeletedByItsOwnCallbackEndsTheCatchUpSeries)
{
    const int64_t start = fake_.now_us;
    timer_log log;
    log.delete_on_call = 2;
    log.id = inet_add_high_precision_timer(record_call, &log, 100, INET_TIMER_PERIODIC);
    pass_at(start + 550 * ms);
    EXPECT_EQ(log.counts, (std::vector<int>{5, 5}));
    pass_at(start + 5000 * ms);
    EXPECT_EQ(log.counts.size(), 2u);
    EXPECT_EQ(inet_del_timer(log.id), -1);
}

TEST_F(LoopPass, CatchUpCountStopsAtTheLargestInt)
{
    // A 1 ms timer found 2^31 + 5 ms late; the callback ends the series at once.
    const int64_t start = fake_.now_us;
    timer_log log;
    log.delete_on_call = 1;
    log.id = inet_add_high_precision_timer(record_call, &log, 1, INET_TIMER_PERIODIC);
    pass_at(start + ((int64_t{1} << 31) + 6) * ms);
    EXPECT_EQ(log.counts, std::vector<int>{INT_MAX});
}

TEST_F(LoopPass, OneShotTimerRunsOnceAndIsGone)
{
    const int64_t start = fake_.now_us;
    timer_log log;
    log.id = inet_add_timer(record_call, &log, 2, INET_TIMER_ONCE);
    ASSERT_GE(log.id, 0);
    pass_at(start + 2000 * ms - 1);
    EXPECT_TRUE(log.counts.empty());
    pass_at(start + 7000 * ms); // late: still a single call with count 1
    EXPECT_EQ(log.counts, std::vector<int>{1});
    EXPECT_EQ(inet_del_timer(log.id), -1);
    pass_at(start + 9000 * ms);
    EXPECT_EQ(log.counts.size(), 1u);
}

TEST_F(LoopPass, IntervalInSecondsIsWidenedBeforeItIsMultiplied)
{
    // UINT32_MAX seconds in milliseconds needs more than 32 bits.
    const int64_t start = fake_.now_us;
    const int64_t interval_us = int64_t{UINT32_MAX} * 1000 * ms;
    timer_log log;
    log.id = inet_add_timer(record_call, &log, UINT32_MAX, INET_TIMER_ONCE);
    ASSERT_GE(log.id, 0);
    pass_at(start + interval_us - 1);
    EXPECT_TRUE(log.counts.empty());
    pass_at(start + interval_us);
    EXPECT_EQ(log.counts, std::vector<int>{1});
}

TEST_F(LoopPass, RefusesTimersItCannotRun)
{
    timer_log log;
    const uint64_t max_ms = std::numeric_limits<uint64_t>::max() / 1000;
    struct {
        inet_timer_cb callback;
        uint64_t interval_ms;
        int mode;
    } refused[] = {
        {nullptr, 10, INET_TIMER_ONCE},
        {record_call, 0, INET_TIMER_ONCE},
        {record_call, 10, 0},
        {record_call, 10, 2},
        {record_call, 10, -2},
        // Microseconds beyond 64 bits: the period would wrap (to 0 at 2^61 ms).
        {record_call, max_ms + 1, INET_TIMER_PERIODIC},
        {record_call, uint64_t{1} << 61, INET_TIMER_PERIODIC},
        {record_call, std::numeric_limits<uint64_t>::max(), INET_TIMER_ONCE},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(::testing::Message() << c.interval_ms << " ms, mode " << c.mode);
        EXPECT_EQ(inet_add_high_precision_timer(c.callback, &log, c.interval_ms, c.mode), -1);
    }
    EXPECT_EQ(inet_add_timer(record_call, &log, 0, INET_TIMER_ONCE), -1);
    EXPECT_EQ(inet_add_timer(record_call, &log, 1, 0), -1);

    // The longest interval is accepted and lies beyond any time the clock reaches.
    log.id = inet_add_high_precision_timer(record_call, &log, max_ms, INET_TIMER_PERIODIC);
    ASSERT_GE(log.id, 0);
    pass_at(std::numeric_limits<int64_t>::max());
    EXPECT_TRUE(log.counts.empty());
    EXPECT_EQ(inet_del_timer(log.id), 0);
}

// ---------------------------------------------------------------- registrations

TEST_F(LoopPass, IdsArePositiveAndDistinct)
{
    // Ids come from record addresses; on a 64-bit host those exceed the 31 bits of an id.
    timer_log log;
    std::vector<int> timers, sockets;
    for (int i = 0; i < 200; ++i) {
        timers.push_back(inet_add_high_precision_timer(record_call, &log, 1000, INET_TIMER_ONCE));
        sockets.push_back(inet_add_socket(i + 1, ignore_event, nullptr, nullptr));
    }
    for (const auto *ids : {&timers, &sockets}) {
        for (std::size_t i = 0; i < ids->size(); ++i) {
            ASSERT_GE((*ids)[i], 0) << "record " << i;
            for (std::size_t j = 0; j < i; ++j)
                ASSERT_NE((*ids)[i], (*ids)[j]) << "records " << i << " and " << j;
        }
    }
    for (int id : timers)
        EXPECT_EQ(inet_del_timer(id), 0);
    for (int id : sockets)
        EXPECT_EQ(inet_del_socket(id), 0);
}

TEST(LoopIds, StayPositiveWhateverTheRecordAddress)
{
    // Whether bit 31 of a heap address is set depends on where the heap lies in this run,
    // so the derivation is also checked with addresses chosen to have it set.
    list_head empty;
    INIT_LIST_HEAD(&empty);
    const std::uintptr_t addresses[] = {
        0x80000000u,
        0xFFFFFFF0u,
        0xDEADBEE0u,
#if UINTPTR_MAX > 0xFFFFFFFFu
        0x7FFFF7A0FFE0u,
        0xFFFFFFFFFFFFFFF0u,
        0x555580000010u,
#endif
    };
    for (const std::uintptr_t address : addresses) {
        const auto *record = reinterpret_cast<const inet_timer *>(address); // never read
        for (int i = 0; i < 1000; ++i)
            ASSERT_GE(talo::loop::new_id(record, &empty), 0) << std::hex << address;
    }
}

TEST_F(LoopPass, RefusesDescriptorsSelectCannotWatch)
{
    for (int fd : {-1, -1000, FD_SETSIZE, FD_SETSIZE + 1, 100000}) {
        SCOPED_TRACE(fd);
        EXPECT_EQ(inet_add_socket(fd, ignore_event, nullptr, nullptr), -1);
    }
    EXPECT_EQ(inet_add_socket(pair_[0], nullptr, nullptr, nullptr), -1);

    const int highest = inet_add_socket(FD_SETSIZE - 1, ignore_event, nullptr, nullptr);
    EXPECT_GE(highest, 0);
    EXPECT_EQ(inet_del_socket(highest), 0);
    EXPECT_EQ(inet_del_socket(highest), -1); // already deleted
    EXPECT_EQ(inet_del_timer(highest), -1);  // ids of one table mean nothing in the other
}

TEST_F(LoopPass, DuplicateDescriptorIsRefusedUntilItsRegistrationIsDeleted)
{
    const int first = inet_add_socket(pair_[0], ignore_event, nullptr, nullptr);
    ASSERT_GE(first, 0);
    int second = 0;
    const std::string printed = support::capture_stdout(
        [&] { second = inet_add_socket(pair_[0], ignore_event, nullptr, nullptr); });
    EXPECT_EQ(second, -1);
    EXPECT_EQ(printed,
              "inet_add_socket():sock " + std::to_string(pair_[0]) + " add failed, duplicate.\n");

    // Deleted, the descriptor can be registered again at once, before the loop has run.
    EXPECT_EQ(inet_del_socket(first), 0);
    const int again = inet_add_socket(pair_[0], ignore_event, nullptr, nullptr);
    EXPECT_GE(again, 0);
    EXPECT_EQ(inet_del_socket(again), 0);
}

// ---------------------------------------------------------------- what the pass keeps

// Socket callbacks get only their descriptor: these record the order of the calls.
std::vector<int> event_order;

int record_event(int fd)
{
    event_order.push_back(fd);
    return 0;
}

TEST_F(LoopPass, ReadyDescriptorsAreDispatchedNewestFirst)
{
    // Registered in an order that is neither the descriptors' order nor its reverse.
    event_order.clear();
    std::vector<int> ids;
    for (int fd : {40, 7, 300, 12})
        ids.push_back(inet_add_socket(fd, record_event, nullptr, nullptr));
    fake_.on_select = [](fd_set *r, fd_set *w) {
        FD_SET(7, r);
        FD_SET(12, w);
        FD_SET(40, r);
        FD_SET(300, r);
        FD_SET(300, w);
        return 5;
    };
    pass_at(fake_.now_us);
    EXPECT_EQ(event_order, (std::vector<int>{12, 300, 7, 40}));
    EXPECT_EQ(fake_.last_nfds, 301);
    for (int id : ids)
        EXPECT_EQ(inet_del_socket(id), 0);
}

TEST_F(LoopPass, SelectWatchesUpToTheHighestLiveDescriptor)
{
    const int low = inet_add_socket(5, ignore_event, nullptr, nullptr);
    const int high = inet_add_socket(700, ignore_event, nullptr, nullptr);
    const int middle = inet_add_socket(64, ignore_event, nullptr, nullptr);
    pass_at(fake_.now_us);
    EXPECT_EQ(fake_.last_nfds, 701);
    EXPECT_EQ(inet_del_socket(high), 0);
    pass_at(fake_.now_us);
    EXPECT_EQ(fake_.last_nfds, 65);
    EXPECT_EQ(inet_del_socket(middle), 0);
    pass_at(fake_.now_us);
    EXPECT_EQ(fake_.last_nfds, 6);
    EXPECT_EQ(inet_del_socket(low), 0);
    // Nothing left to watch (this program has no wake-up socket): a sleep, no select().
    const int selects = fake_.select_calls;
    pass_at(fake_.now_us);
    EXPECT_EQ(fake_.select_calls, selects);
    EXPECT_EQ(fake_.sleeps_us.size(), 1u);
}

std::vector<int> doomed_ids;

// Deletes every registration in doomed_ids, its own included.
int delete_doomed(int fd)
{
    event_order.push_back(fd);
    for (int id : doomed_ids)
        inet_del_socket(id);
    doomed_ids.clear();
    return 0;
}

TEST_F(LoopPass, DispatchFollowsRegistrationsChangedDuringThePass)
{
    event_order.clear();
    // 9 is registered again while select() waits, as another thread may: the new record
    // waits for the next pass (the ready bit was the old descriptor's). 20, deleted by the
    // first callback, is not called; 30, registered again by that callback, waits for the
    // next pass too.
    const int first = inet_add_socket(20, record_event, nullptr, nullptr);
    const int second = inet_add_socket(30, record_event, nullptr, nullptr);
    const int old_nine = inet_add_socket(9, ignore_event, nullptr, nullptr);
    const int deleter = inet_add_socket(50, delete_doomed, nullptr, nullptr);
    doomed_ids = {first, second};
    int new_nine = -1;
    fake_.on_select = [&](fd_set *r, fd_set *) {
        EXPECT_EQ(inet_del_socket(old_nine), 0);
        new_nine = inet_add_socket(9, record_event, nullptr, nullptr);
        for (int fd : {9, 20, 30, 50})
            FD_SET(fd, r);
        return 4;
    };
    pass_at(fake_.now_us);
    EXPECT_EQ(event_order, std::vector<int>{50});

    const int again = inet_add_socket(30, record_event, nullptr, nullptr);
    ASSERT_GE(again, 0);
    event_order.clear();
    fake_.on_select = [](fd_set *r, fd_set *) {
        FD_SET(9, r);
        FD_SET(30, r);
        FD_SET(20, r);
        return 3;
    };
    pass_at(fake_.now_us);
    // Newest first.
    EXPECT_EQ(event_order, (std::vector<int>{30, 9}));
    for (int id : {new_nine, deleter, again})
        EXPECT_EQ(inet_del_socket(id), 0);
}

std::vector<std::string> reuse_calls;

// A descriptor number that select() found ready may belong to another descriptor by the
// time the loop dispatches: another thread deleted the registration, closed the descriptor
// and registered a new one that got the same number. The new registration is first
// considered in the next pass, so its callback never runs on a readiness that was not its
// own (a blocking read there would hold the loop). Each way a pass dispatches: the walk of
// the table (an after callback), one ready descriptor, several.
TEST_F(LoopPass, RegistrationMadeWhileSelectWaitsIsDispatchedFromTheNextPass)
{
    const inet_after_cb old_after = [](fd_set *) { reuse_calls.push_back("old after"); };
    const inet_after_cb new_after = [](fd_set *) { reuse_calls.push_back("new after"); };
    const struct {
        const char *path;
        bool with_after;
        bool other_ready;
        std::vector<std::string> next_pass;
    } cases[] = {
        {"walk", true, false, {"new", "new after"}},
        {"one ready", false, false, {"new"}},
        {"several ready", false, true, {"new", "other"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        reuse_calls.clear();
        const int other = inet_add_socket(
            pair_[1], [](int) { return reuse_calls.push_back("other"), 0; }, nullptr, nullptr);
        const int old_id = inet_add_socket(
            pair_[0], [](int) { return reuse_calls.push_back("old"), 0; }, nullptr,
            c.with_after ? old_after : nullptr);
        ASSERT_GE(old_id, 0);
        int new_id = -1;
        const bool other_ready = c.other_ready;
        fake_.on_select = [&, other_ready](fd_set *read_set, fd_set *) {
            // Meanwhile, on another thread: the old registration goes, a new one comes.
            EXPECT_EQ(inet_del_socket(old_id), 0);
            new_id = inet_add_socket(
                pair_[0], [](int) { return reuse_calls.push_back("new"), 0; }, nullptr,
                c.with_after ? new_after : nullptr);
            FD_SET(pair_[0], read_set);
            if (other_ready)
                FD_SET(pair_[1], read_set);
            return other_ready ? 2 : 1;
        };
        pass_at(fake_.now_us);
        ASSERT_GE(new_id, 0);
        const std::vector<std::string> first_pass =
            other_ready ? std::vector<std::string>{"other"} : std::vector<std::string>{};
        EXPECT_EQ(reuse_calls, first_pass);

        reuse_calls.clear();
        fake_.on_select = [&, other_ready](fd_set *read_set, fd_set *) {
            FD_SET(pair_[0], read_set);
            if (other_ready)
                FD_SET(pair_[1], read_set);
            return other_ready ? 2 : 1;
        };
        pass_at(fake_.now_us + 10 * ms);
        EXPECT_EQ(reuse_calls, c.next_pass);
        EXPECT_EQ(inet_del_socket(new_id), 0);
        EXPECT_EQ(inet_del_socket(other), 0);
        fake_.on_select = [](fd_set *, fd_set *) { return 0; };
        pass_at(fake_.now_us + 20 * ms);
    }
}

TEST_F(LoopPass, WaitFollowsTheNearestTimerLeftAfterDeletes)
{
    const int reg = inet_add_socket(pair_[0], ignore_event, nullptr, nullptr);
    const int64_t start = fake_.now_us;
    timer_log near, far;
    near.id = inet_add_high_precision_timer(record_call, &near, 30, INET_TIMER_ONCE);
    far.id = inet_add_high_precision_timer(record_call, &far, 80, INET_TIMER_ONCE);
    EXPECT_EQ(wait_after_pass_at(start + 10 * ms), 20 * ms);
    EXPECT_EQ(inet_del_timer(near.id), 0);
    EXPECT_EQ(wait_after_pass_at(start + 10 * ms), 70 * ms);
    EXPECT_EQ(inet_del_timer(far.id), 0);
    EXPECT_EQ(wait_after_pass_at(start + 10 * ms), 1000 * ms);
    EXPECT_TRUE(near.counts.empty());
    EXPECT_TRUE(far.counts.empty());
    EXPECT_EQ(inet_del_socket(reg), 0);
}

TEST_F(LoopPass, IdleRegistrationsDoNotChangeWhatAPassDoes)
{
    // A hundred idle sockets and timers beside one that is ready and one timer that is due.
    event_order.clear();
    std::vector<int> sockets, timers;
    timer_log idle, due;
    for (int i = 0; i < 100; ++i) {
        sockets.push_back(inet_add_socket(100 + i, record_event, nullptr, nullptr));
        timers.push_back(
            inet_add_high_precision_timer(record_call, &idle, 60000 + i, INET_TIMER_PERIODIC));
    }
    const int ready = inet_add_socket(pair_[0], record_event, nullptr, nullptr);
    const int64_t start = fake_.now_us;
    due.id = inet_add_high_precision_timer(record_call, &due, 5, INET_TIMER_PERIODIC);
    const int fd = pair_[0];
    fake_.on_select = [fd](fd_set *r, fd_set *) {
        FD_SET(fd, r);
        return 1;
    };
    EXPECT_EQ(wait_after_pass_at(start + 7 * ms), 3 * ms);
    EXPECT_EQ(event_order, (std::vector<int>{fd, fd}));
    EXPECT_EQ(due.counts, std::vector<int>{1});
    EXPECT_EQ(fake_.last_nfds, 200);
    EXPECT_TRUE(idle.counts.empty());
    for (int id : sockets)
        EXPECT_EQ(inet_del_socket(id), 0);
    for (int id : timers)
        EXPECT_EQ(inet_del_timer(id), 0);
    EXPECT_EQ(inet_del_timer(due.id), 0);
    EXPECT_EQ(inet_del_socket(ready), 0);
}

} // namespace
