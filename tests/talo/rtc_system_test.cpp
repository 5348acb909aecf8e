// sarv_set_time and sarv_hwclock_s on a real clock and RTC: the system clock of the ARM
// system stage and its RTC, the virt board's PL031, both the virtual machine's own. They are
// read back straight from the kernel (clock_gettime, RTC_RD_TIME). Anywhere else these tests
// skip: they would set the clock of the machine they run on.
#include <talo/clock.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "support/own_clock.h"
#include "support/tz_scope.h"

namespace {

// Central European time with summer time, as a POSIX TZ rule (no zone files needed).
constexpr const char *cet_zone = "CET-1CEST,M3.5.0,M10.5.0/3";

struct local_time {
    int year, mon, mday, hour, min, sec;
};

std::string text(const local_time &t)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.mon, t.mday, t.hour,
                  t.min, t.sec);
    return buf;
}

std::string text(const rtc_time &r)
{
    return text(
        local_time{r.tm_year + 1900, r.tm_mon + 1, r.tm_mday, r.tm_hour, r.tm_min, r.tm_sec});
}

// The RTC's time as seconds of a plain calendar (no zone), to compare with a tolerance.
int64_t calendar_seconds(const local_time &t)
{
    tm c{};
    c.tm_year = t.year - 1900;
    c.tm_mon = t.mon - 1;
    c.tm_mday = t.mday;
    c.tm_hour = t.hour;
    c.tm_min = t.min;
    c.tm_sec = t.sec;
    return timegm(&c);
}

int64_t calendar_seconds(const rtc_time &r)
{
    return calendar_seconds(
        local_time{r.tm_year + 1900, r.tm_mon + 1, r.tm_mday, r.tm_hour, r.tm_min, r.tm_sec});
}

class RtcClock : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!support::clock_is_ours(&why))
            GTEST_SKIP() << why;
        restore_.emplace();
    }

    support::tz_scope zone_{cet_zone};
    std::optional<support::clock_restorer> restore_;
};

// The RTC holds the local time of the zone, summer time included, and sarv_hwclock_s brings
// the clock back to the instant that was set, in winter and in summer, before and after
// 2038 (the PL031 counts to 2106).
TEST_F(RtcClock, HoldsLocalTimeAndSetsTheClockBack)
{
    struct test_case {
        int64_t utc;
        local_time rtc; // what the RTC must hold: CET is UTC+1, CEST UTC+2
    };
    for (const test_case &c :
         {test_case{1705302000, {2024, 1, 15, 8, 0, 0}},    // 07:00 UTC in winter
          test_case{1719837296, {2024, 7, 1, 14, 34, 56}},  // 12:34:56 UTC in summer
          test_case{2224756800, {2040, 7, 1, 14, 0, 0}},    // summer of 2040
          test_case{4102401600, {2099, 12, 31, 13, 0, 0}}}) // the end of the century
    {
        SCOPED_TRACE(text(c.rtc));
        ASSERT_EQ(sarv_set_time(static_cast<time_t>(c.utc)), 0);
        const int64_t now = support::wall_seconds();
        EXPECT_GE(now, c.utc);
        EXPECT_LE(now, c.utc + 2);

        const std::optional<rtc_time> rtc = support::read_rtc();
        ASSERT_TRUE(rtc);
        const int64_t drift = calendar_seconds(*rtc) - calendar_seconds(c.rtc);
        EXPECT_GE(drift, 0) << "the RTC holds " << text(*rtc);
        EXPECT_LE(drift, 2) << "the RTC holds " << text(*rtc);

        // Off by three days and a bit: the RTC puts it right.
        ASSERT_TRUE(support::set_wall_seconds(c.utc + 3 * 86400 + 1234));
        ASSERT_EQ(sarv_hwclock_s(), 0);
        const int64_t back = support::wall_seconds();
        EXPECT_GE(back, c.utc);
        EXPECT_LE(back, c.utc + 3);
    }
}

// The RTC counts on in local time, blind to summer time. Set a few seconds before a change
// and read after it, it names the right instant when summer time begins (its 02:00:01 does not
// exist in the zone, and is taken as 03:00:01 summer time), and is an hour ahead after summer
// time ends (its 03:00:01 is taken as winter time, while the true local time is 02:00:01
// summer time) until the clock is set again; <talo/clock.h> says so.
TEST_F(RtcClock, AcrossSummerTimeChanges)
{
    struct test_case {
        const char *name;
        int64_t utc;      // 3 seconds before the change
        local_time rtc;   // what the RTC holds then
        int64_t read_off; // what sarv_hwclock_s gives after it, less the true time
    };
    for (const test_case &c :
         {test_case{"summer time begins", 1711846797, {2024, 3, 31, 1, 59, 57}, 0},
          test_case{"summer time ends", 1729990797, {2024, 10, 27, 2, 59, 57}, 3600}}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(sarv_set_time(static_cast<time_t>(c.utc)), 0);
        const std::optional<rtc_time> before = support::read_rtc();
        ASSERT_TRUE(before);
        EXPECT_LE(calendar_seconds(*before) - calendar_seconds(c.rtc), 1) << text(*before);

        sleep(5);
        const int64_t truth = support::wall_seconds();
        ASSERT_EQ(sarv_hwclock_s(), 0);
        const int64_t read = support::wall_seconds();
        // The RTC has whole seconds and the clock kept its fraction: within a second.
        EXPECT_GE(read - truth, c.read_off - 1) << "read back " << read << ", true " << truth;
        EXPECT_LE(read - truth, c.read_off + 1) << "read back " << read << ", true " << truth;
    }
}

} // namespace
