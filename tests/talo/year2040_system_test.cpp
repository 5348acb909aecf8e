// The libraries with the clock set to 2040, past the end of a 32-bit time_t, in the ARM
// system stage (a 32-bit ARM machine whose clock is its own): uptime and the microsecond
// clock, the event loop's timers, a DNS time-out, the arming schedule, the clock and RTC
// round trip, the ring buffer's unit times, a log record's time as kiro logd shows it, and
// the engine loading a model file written then.
// The program sets the clock once for all of them and puts it back at the end. Anywhere else
// it skips: it would set the clock of the machine it runs on.
#include <talo/clock.h>
#include <talo/dns.h>
#include <talo/loop.h>
#include <talo/ringbuffer.h>
#include <talo/schedule.h>

#include <ovra.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "ovra/engine_support.h"
#include "ovra/test_npu.h"
#include "support/child_program.h"
#include "support/netns.h"
#include "support/own_clock.h"
#include "support/tz_scope.h"

namespace {

constexpr int64_t thursday_2040 = 2214210600; // 2040-03-01 10:30:00 UTC, a Thursday
constexpr int64_t last_time32 = INT32_MAX;    // 2038-01-19 03:14:07 UTC

int64_t boot_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return ts.tv_sec;
}

uint32_t ipv4(const char *text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// What the program did once, before the first test: the namespace, the loop, the jump.
struct world_state {
    std::string skip;
    std::optional<support::clock_restorer> restore;
    int64_t us_before_jump = 0, us_after_jump = 0;
};

world_state &world()
{
    static world_state w;
    return w;
}

class year2040_environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        world_state &w = world();
        if (!support::clock_is_ours(&w.skip))
            return;
        // The DNS servers are silent sockets on loopback addresses of a namespace of the
        // program's own, which the kiro tools it starts inherit.
        setenv("TALO_DNS_SERVERS", "127.0.0.3,127.0.0.4", 1);
        if (!support::enter_private_netns(&w.skip))
            return;
        w.restore.emplace();
        const support::tz_scope utc("UTC0");
        w.us_before_jump = sarv_get_us();
        ASSERT_EQ(sarv_set_time(static_cast<time_t>(thursday_2040)), 0);
        w.us_after_jump = sarv_get_us();
        ASSERT_EQ(inet_init(), 0);
        std::thread(inet_start_loop).detach();
        ASSERT_EQ(dns_list_init(), 0);
    }
    void TearDown() override { world().restore.reset(); }
};

const auto *const environment = ::testing::AddGlobalTestEnvironment(new year2040_environment);

class Year2040 : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!world().skip.empty())
            GTEST_SKIP() << world().skip;
        ASSERT_GT(support::wall_seconds(), last_time32);
    }
};

TEST_F(Year2040, UptimeAndMicrosecondsIgnoreTheJump)
{
    // Fourteen years forward on the wall clock, a moment on the monotonic one.
    const int64_t jump_us = world().us_after_jump - world().us_before_jump;
    EXPECT_GE(jump_us, 0);
    EXPECT_LT(jump_us, 2000000);
    const int64_t before = boot_seconds();
    const int32_t up = get_sys_uptime();
    EXPECT_GE(up, before);
    EXPECT_LE(up, boot_seconds() + 1);
    const int64_t us = sarv_get_us();
    EXPECT_GE(us, world().us_after_jump);
    EXPECT_LT(us, world().us_after_jump + int64_t{3600} * 1000000);
}

// ---------------------------------------------------------------- loop timers

struct timer_log {
    std::mutex mutex;
    std::vector<int64_t> at_us;
    std::vector<int> counts;
};

void note_timer(void *arg, int count)
{
    auto *log = static_cast<timer_log *>(arg);
    const std::lock_guard<std::mutex> lock(log->mutex);
    log->at_us.push_back(sarv_get_us());
    log->counts.push_back(count);
}

size_t calls(timer_log &log)
{
    const std::lock_guard<std::mutex> lock(log.mutex);
    return log.at_us.size();
}

TEST_F(Year2040, LoopTimersKeepTheirIntervals)
{
    timer_log once, periodic, seconds;
    const int64_t start = sarv_get_us();
    const int once_id = inet_add_high_precision_timer(note_timer, &once, 300, INET_TIMER_ONCE);
    const int periodic_id =
        inet_add_high_precision_timer(note_timer, &periodic, 100, INET_TIMER_PERIODIC);
    const int seconds_id = inet_add_timer(note_timer, &seconds, 1, INET_TIMER_PERIODIC);
    ASSERT_GE(once_id, 0);
    ASSERT_GE(periodic_id, 0);
    ASSERT_GE(seconds_id, 0);
    for (int i = 0; i < 1000 && (calls(periodic) < 10 || calls(seconds) < 2); ++i)
        usleep(10000);
    inet_del_timer(periodic_id);
    inet_del_timer(seconds_id);

    const std::lock_guard<std::mutex> a(once.mutex), b(periodic.mutex), c(seconds.mutex);
    ASSERT_EQ(once.at_us.size(), 1U);
    EXPECT_EQ(once.counts[0], 1);
    EXPECT_GE(once.at_us[0] - start, 300000);
    EXPECT_EQ(inet_del_timer(once_id), -1); // gone after its one call
    ASSERT_GE(periodic.at_us.size(), 10U);
    ASSERT_GE(seconds.at_us.size(), 2U);
    // The i-th call of a periodic timer is due i + 1 intervals after it was added, and is
    // never early (a late one is caught up; times here vary with load, so only the lower
    // bound is tight).
    for (size_t i = 0; i < periodic.at_us.size(); ++i)
        EXPECT_GE(periodic.at_us[i] - start, 100000 * (static_cast<int64_t>(i) + 1))
            << "call " << i;
    EXPECT_GE(seconds.at_us[1] - start, 2000000);
    EXPECT_LT(seconds.at_us[1] - start, 10000000);
}

// ---------------------------------------------------------------- DNS time-out

struct dns_outcome {
    std::atomic<int> code{0};
    std::atomic<int64_t> at_us{0};
};

void dns_success(uint32_t, void *user)
{
    auto *o = static_cast<dns_outcome *>(user);
    o->at_us = sarv_get_us();
    o->code = -1;
}

void dns_failure(void *user, int code)
{
    auto *o = static_cast<dns_outcome *>(user);
    o->at_us = sarv_get_us();
    o->code = code;
}

int silent_server(uint32_t *first, uint32_t *second, uint32_t *third)
{
    *first = ipv4("127.0.0.2");
    *second = 0;
    *third = 0;
    return 0;
}

// A server that reads queries and never answers.
base::unique_fd silent_socket(const char *address)
{
    base::unique_fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = ipv4(address);
    if (!s || bind(s.get(), reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0)
        return {};
    return s;
}

TEST_F(Year2040, DnsQueryTimesOutAfterFiveSeconds)
{
    const base::unique_fd a = silent_socket("127.0.0.2"), b = silent_socket("127.0.0.3"),
                          c = silent_socket("127.0.0.4");
    ASSERT_TRUE(a && b && c);
    register_get_dns_server_handle(silent_server);
    dns_outcome outcome;
    const int64_t start = sarv_get_us();
    dns_query_start("silent.test", dns_success, dns_failure, &outcome);
    for (int i = 0; i < 2000 && outcome.code == 0; ++i)
        usleep(10000);
    EXPECT_EQ(outcome.code, 1006);
    const int64_t waited = outcome.at_us - start;
    EXPECT_GE(waited, 4000000);
    EXPECT_LT(waited, 15000000);
    dns_query_free("silent.test", dns_success, dns_failure, &outcome);
}

// ---------------------------------------------------------------- arming schedule

TEST_F(Year2040, ArmingScheduleReadsTheLocalTime)
{
    const support::tz_scope utc("UTC0");
    ASSERT_EQ(sarv_set_time(static_cast<time_t>(thursday_2040)), 0);
    arming_schedule armed{}, wrong_day{}, time32_failure{};
    armed.days[4][2] = {630, 631};     // Thursday 10:30
    wrong_day.days[3][0] = {630, 631}; // Wednesday 10:30
    // What a 32-bit time() gives after 2038: -1, 1969-12-31 23:59:59 UTC, a Wednesday.
    time32_failure.days[3][0] = {1439, 1440};
    EXPECT_EQ(check_arming_schedule(&armed), 1);
    EXPECT_EQ(check_arming_schedule(&wrong_day), 0);
    EXPECT_EQ(check_arming_schedule(&time32_failure), 0);
}

// ---------------------------------------------------------------- clock and RTC

TEST_F(Year2040, SetTimeAndHwclockRoundTrip)
{
    const support::tz_scope cet("CET-1CEST,M3.5.0,M10.5.0/3");
    ASSERT_EQ(sarv_set_time(static_cast<time_t>(thursday_2040)), 0);
    const std::optional<rtc_time> rtc = support::read_rtc();
    ASSERT_TRUE(rtc);
    // 11:30 CET, local time.
    EXPECT_EQ(rtc->tm_year, 140);
    EXPECT_EQ(rtc->tm_mon, 2);
    EXPECT_EQ(rtc->tm_mday, 1);
    EXPECT_EQ(rtc->tm_hour, 11);
    EXPECT_EQ(rtc->tm_min, 30);
    EXPECT_LE(rtc->tm_sec, 2);

    ASSERT_TRUE(support::set_wall_seconds(thursday_2040 - 86400 * 400));
    ASSERT_EQ(sarv_hwclock_s(), 0);
    const int64_t back = support::wall_seconds();
    EXPECT_GE(back, thursday_2040);
    EXPECT_LE(back, thursday_2040 + 3);
}

// ---------------------------------------------------------------- ring buffer

TEST_F(Year2040, RingBufferUnitsCarryTheTime)
{
    ringbuffer *rb = ringbuffer_create(2040, 1024, 4);
    ASSERT_NE(rb, nullptr);
    ringbuffer_space space{};
    ASSERT_EQ(ringbuffer_get_empty_buffer(rb, 16, &space), 0);
    const int64_t before = support::wall_seconds();
    ringbuffer_push_unit(rb, &space);
    const int64_t after = support::wall_seconds();
    ringbuffer_reader reader{};
    ASSERT_EQ(ringbuffer_attach(2040, &reader), 0);
    ringbuffer_unit unit{};
    ASSERT_EQ(ringbuffer_get_latest_unit(&reader, &unit), 0);
    // Unsigned 32-bit seconds hold the time until 2106.
    EXPECT_GE(unit.time, static_cast<uint32_t>(before));
    EXPECT_LE(unit.time, static_cast<uint32_t>(after));
    EXPECT_GT(unit.time, static_cast<uint32_t>(last_time32));
    ringbuffer_put_unit(&reader, &unit);
    ringbuffer_detach(&reader);
    ringbuffer_destroy(rb);
}

// ---------------------------------------------------------------- engine

// A model file written now carries times past a 32-bit time_t, for which a stat() built
// with one fails (EOVERFLOW): such an engine would start as if the model were absent, with
// neither its check nor its buffer (4096 bytes) counted, and only fail later.
TEST_F(Year2040, EngineSeesAModelFileWrittenNow)
{
    test_npu::reset();
    const engine_test::model_dir dir;
    dir.install(OVRA_NET_FACE_LANDMARK,
                engine_test::host_model(112, 112, R"([{"shape": [1, 196]}])"));
    struct stat st {};
    ASSERT_EQ(stat(dir.model(OVRA_NET_FACE_LANDMARK).c_str(), &st), 0);
    EXPECT_GT(static_cast<int64_t>(st.st_mtime), last_time32);
    engine_test::engine_logs logs;
    ASSERT_TRUE(logs.ready());
    logs.take();
    ASSERT_EQ(ovra_ctx_init(0), 0);
    ovra_net_param p{OVRA_NET_FACE_LANDMARK, 0, 0};
    EXPECT_EQ(ovra_proc_task(OVRA_TASK_LOAD, &p), 0);
    EXPECT_EQ(p.width, 112);
    EXPECT_EQ(p.height, 112);
    const auto records = logs.take();
    EXPECT_TRUE(
        engine_test::has_record(records, "[libovra]Final variable buf size: 4096", 0, "ipu_init"));
    EXPECT_EQ(ovra_ctx_deinit(), 0);
}

// ---------------------------------------------------------------- log records

#ifdef KIRO_TOOL_PATH
std::string utc_text(int64_t seconds)
{
    const time_t t = static_cast<time_t>(seconds);
    tm c{};
    gmtime_r(&t, &c);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &c);
    return buf;
}

// A record made now by another process (kiro log), shown by the collector with its true date
// although its signed 32-bit time field has turned negative.
TEST_F(Year2040, LogdShowsARecordsTrueDate)
{
    const support::tz_scope utc("UTC0"); // the tools inherit TZ
    support::child_program logd(KIRO_TOOL_PATH, {"logd"});
    ASSERT_TRUE(logd.ok());
    ASSERT_EQ(logd.err_line(), "kiro logd: collecting log records as endpoint 5000");
    const int64_t before = support::wall_seconds();
    support::child_program log(KIRO_TOOL_PATH, {"log", "--wait", "500", "7100", "made in 2040"});
    ASSERT_EQ(log.wait(), 0);
    const int64_t after = support::wall_seconds();
    const std::optional<std::string> line = logd.out_line();
    ASSERT_TRUE(line);
    bool dated = false;
    for (int64_t t = before; t <= after; ++t)
        dated = dated || line->rfind(utc_text(t) + " L2 ", 0) == 0;
    EXPECT_TRUE(dated) << *line << " (made between " << utc_text(before) << " and "
                       << utc_text(after) << ")";
    EXPECT_NE(line->find("made in 2040"), std::string::npos) << *line;
}
#endif

} // namespace
