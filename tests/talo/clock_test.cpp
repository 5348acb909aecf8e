// Clock, RTC and page-cache helpers. The clock and the RTC are always fakes behind the
// clock seam: nothing here sets the machine's clock or opens a real RTC.
#include <talo/clock.h>

#include "talo/time/clock_seam.h"

#include "base/seam.h"
#include "support/tz_scope.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------- uptime and microseconds

int64_t monotonic_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

TEST(SysUptime, MatchesBootClock)
{
    timespec before{}, after{};
    clock_gettime(CLOCK_BOOTTIME, &before);
    const int32_t up = get_sys_uptime();
    clock_gettime(CLOCK_BOOTTIME, &after);
    // sysinfo rounds a partial second up.
    EXPECT_GE(up, before.tv_sec);
    EXPECT_LE(up, after.tv_sec + 1);
}

TEST(SarvGetUs, IsTheMonotonicClockInMicroseconds)
{
    const int64_t before = monotonic_us();
    const int64_t us = sarv_get_us();
    const int64_t after = monotonic_us();
    EXPECT_GE(us, before);
    EXPECT_LE(us, after);
}

TEST(SarvGetUs, NeverDecreases)
{
    int64_t last = sarv_get_us();
    for (int i = 0; i < 200000; ++i) {
        const int64_t now = sarv_get_us();
        ASSERT_GE(now, last) << "read " << i;
        last = now;
    }
}

// ---------------------------------------------------------------- page cache

class FileCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        path_ = ::testing::TempDir() + "talo_file_cache_XXXXXX";
        fd_ = mkstemp(path_.data());
        ASSERT_GE(fd_, 0) << std::strerror(errno);
        page_ = sysconf(_SC_PAGESIZE);
    }
    void TearDown() override
    {
        if (fd_ >= 0)
            close(fd_);
        unlink(path_.c_str());
    }

    // Writes whole pages of data at offset, one page a call, so that the kernel caches them
    // as single pages: a large folio is dropped only when the range covers all of it.
    void write_pages(int64_t offset, int pages)
    {
        const std::vector<char> data(static_cast<size_t>(page_), 'x');
        for (int i = 0; i < pages; ++i)
            ASSERT_EQ(pwrite64(fd_, data.data(), data.size(), offset + i * page_),
                      static_cast<ssize_t>(data.size()));
    }

    // Whether each of `pages` pages from offset (page-aligned) is in the page cache.
    std::vector<bool> resident(int64_t offset, int pages)
    {
        const size_t len = static_cast<size_t>(page_) * pages;
        void *map = mmap64(nullptr, len, PROT_READ, MAP_SHARED, fd_, offset);
        EXPECT_NE(map, MAP_FAILED) << std::strerror(errno);
        if (map == MAP_FAILED)
            return {};
        std::vector<unsigned char> vec(pages);
        EXPECT_EQ(mincore(map, len, vec.data()), 0) << std::strerror(errno);
        munmap(map, len);
        std::vector<bool> out;
        for (unsigned char v : vec)
            out.push_back((v & 1) != 0);
        return out;
    }

    // tmpfs keeps its pages whatever the advice; there is nothing to observe.
    bool cache_observable()
    {
        struct statfs fs {};
        return fstatfs(fd_, &fs) == 0 && fs.f_type != 0x01021994; // TMPFS_MAGIC
    }

    std::string path_;
    int fd_ = -1;
    long page_ = 4096;
};

TEST_F(FileCache, RangeWithNothingToDoMakesNoCall)
{
    // A closed descriptor makes any system call fail, so 0 shows that none was made.
    const int closed = dup(fd_);
    ASSERT_GE(closed, 0);
    close(closed);
    struct test_case {
        int fd;
        int32_t length;
    };
    for (const test_case c : {test_case{-1, 4096}, test_case{closed, 0}, test_case{closed, -1},
                              test_case{closed, INT32_MIN}}) {
        EXPECT_EQ(drop_file_cache_range(c.fd, 0, c.length, 1), 0)
            << "fd " << c.fd << " length " << c.length;
    }
}

TEST_F(FileCache, FailuresGiveMinusOne)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const int closed = dup(fd_);
    close(closed);
    write_pages(0, 1);

    // posix_fadvise returns ESPIPE or EBADF as its result without touching errno; fdatasync
    // fails on a pipe with -1.
    EXPECT_EQ(drop_file_cache_range(p[0], 0, 4096, 0), -1);
    EXPECT_EQ(drop_file_cache_range(p[0], 0, 4096, 1), -1);
    EXPECT_EQ(drop_file_cache_range(closed, 0, 4096, 0), -1);
    EXPECT_EQ(sync_file_cache(p[0]), -1);

    EXPECT_EQ(drop_file_cache(-1, 0), -1);
    EXPECT_EQ(drop_file_cache(closed, 0), -1);
    close(p[0]);
    close(p[1]);
}

TEST_F(FileCache, EmptyFileAndRegularFileSucceed)
{
    EXPECT_EQ(drop_file_cache(fd_, 1), 0);
    write_pages(0, 2);
    EXPECT_EQ(sync_file_cache(fd_), 0);
    EXPECT_EQ(drop_file_cache(fd_, 0), 0);
    EXPECT_EQ(drop_file_cache_range(fd_, 0, 4096, 1), 0);
}

TEST_F(FileCache, DropsExactlyTheRangeThenTheWholeFile)
{
    if (!cache_observable())
        GTEST_SKIP() << "page cache not observable on tmpfs";
    write_pages(0, 16);
    if (resident(0, 16) != std::vector<bool>(16, true))
        GTEST_SKIP() << "freshly written pages are not resident here";

    ASSERT_EQ(drop_file_cache_range(fd_, 4 * page_, static_cast<int32_t>(8 * page_), 1), 0);
    std::vector<bool> want(16, true);
    for (int i = 4; i < 12; ++i)
        want[i] = false;
    EXPECT_EQ(resident(0, 16), want);

    // Dirty again: the flush of the range call covered the whole file, and dirty pages are
    // dropped only once they are flushed, which the sync flag must do.
    write_pages(0, 16);
    ASSERT_EQ(drop_file_cache(fd_, 1), 0);
    EXPECT_EQ(resident(0, 16), std::vector<bool>(16, false));
}

TEST_F(FileCache, ReachesBeyondTwoGibibytes)
{
    if (!cache_observable())
        GTEST_SKIP() << "page cache not observable on tmpfs";
    // A sparse 3 GiB file with one page just past 2 GiB and one at its end: offsets and the
    // whole-file length overflow 32 bits.
    const int64_t gib = int64_t{1} << 30;
    const int64_t near = 2 * gib + 64 * 1024;
    const int64_t last = 3 * gib - page_;
    ASSERT_EQ(ftruncate64(fd_, 3 * gib), 0) << std::strerror(errno);
    write_pages(near, 1);
    write_pages(last, 1);
    if (resident(near, 1) != std::vector<bool>{true} ||
        resident(last, 1) != std::vector<bool>{true})
        GTEST_SKIP() << "freshly written pages are not resident here";

    ASSERT_EQ(drop_file_cache_range(fd_, near, static_cast<int32_t>(page_), 1), 0);
    EXPECT_EQ(resident(near, 1), std::vector<bool>{false});
    EXPECT_EQ(resident(last, 1), std::vector<bool>{true});

    ASSERT_EQ(drop_file_cache(fd_, 1), 0);
    EXPECT_EQ(resident(last, 1), std::vector<bool>{false});
}

// ---------------------------------------------------------------- clock and RTC fakes

// A kernel with an optional RTC behind the seam. glibc's settimeofday contract is kept: it
// refuses a time and a zone in one call.
struct fake_kernel {
    int rtc_at = -1;     // index in rtc_paths of the device that opens, -1 for none
    int rtc_errno = 0;   // when set, the RTC's own path fails to open with it
    int interrupted = 0; // opens of the RTC that fail with EINTR first
    int rtc_fd = 77;
    bool clock_fails = false, read_fails = false, write_fails = false, tod_fails = false;

    std::vector<std::string> opened;
    std::vector<int> open_flags;
    std::vector<int> closed;
    std::vector<timespec> clock_sets;
    struct tod_call {
        std::optional<timeval> tv;
        std::optional<struct timezone> tz;
    };
    std::vector<tod_call> tod_calls;
    std::optional<rtc_time> rtc; // what the RTC holds
    int writes = 0;
    int unlocked_calls = 0; // calls made while date_mutex was free
};

fake_kernel *kernel = nullptr;

void note_lock()
{
    if (pthread_mutex_trylock(&date_mutex) == 0) {
        pthread_mutex_unlock(&date_mutex);
        ++kernel->unlocked_calls;
    }
}

int fake_clock_settime(clockid_t clock, const timespec *ts)
{
    note_lock();
    if (kernel->clock_fails || clock != CLOCK_REALTIME) {
        errno = EPERM;
        return -1;
    }
    kernel->clock_sets.push_back(*ts);
    return 0;
}

int fake_settimeofday(const timeval *tv, const struct timezone *tz)
{
    note_lock();
    fake_kernel::tod_call call;
    if (tv)
        call.tv = *tv;
    if (tz)
        call.tz = *tz;
    kernel->tod_calls.push_back(call);
    if (tv && tz) {
        errno = EINVAL;
        return -1;
    }
    if (kernel->tod_fails) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

const std::vector<std::string> rtc_paths{"/dev/rtc", "/dev/rtc0", "/dev/misc/rtc"};

int fake_open(const char *path, int flags)
{
    note_lock();
    kernel->opened.emplace_back(path);
    kernel->open_flags.push_back(flags);
    if (kernel->rtc_at < 0 || path != rtc_paths[kernel->rtc_at]) {
        errno = ENOENT;
        return -1;
    }
    if (kernel->interrupted > 0) {
        --kernel->interrupted;
        errno = EINTR;
        return -1;
    }
    if (kernel->rtc_errno != 0) {
        errno = kernel->rtc_errno;
        return -1;
    }
    return kernel->rtc_fd;
}

int fake_close(int fd)
{
    kernel->closed.push_back(fd);
    return 0;
}

int fake_rtc_read(int fd, rtc_time *tm)
{
    note_lock();
    if (fd != kernel->rtc_fd || kernel->read_fails || !kernel->rtc) {
        errno = EIO;
        return -1;
    }
    *tm = *kernel->rtc;
    return 0;
}

int fake_rtc_set(int fd, const rtc_time *tm)
{
    note_lock();
    ++kernel->writes;
    if (fd != kernel->rtc_fd || kernel->write_fails) {
        errno = EIO;
        return -1;
    }
    kernel->rtc = *tm;
    return 0;
}

constexpr talo::clock::sys_ops fake_ops{fake_clock_settime, fake_settimeofday, fake_open,
                                        fake_close,         fake_rtc_read,     fake_rtc_set};

// Central European time with summer time, as a POSIX TZ rule (no zone files needed).
constexpr const char *cet_zone = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr time_t summer_instant = 1719837296; // 2024-07-01 12:34:56 UTC, 14:34:56 CEST
constexpr time_t winter_instant = 1705302000; // 2024-01-15 07:00:00 UTC, 08:00:00 CET

rtc_time rtc_value(int year, int mon, int mday, int hour, int min, int sec)
{
    rtc_time r{};
    r.tm_year = year - 1900;
    r.tm_mon = mon - 1;
    r.tm_mday = mday;
    r.tm_hour = hour;
    r.tm_min = min;
    r.tm_sec = sec;
    return r;
}

class ClockFake : public ::testing::Test {
protected:
    void SetUp() override { kernel = &fake_; }
    void TearDown() override
    {
        kernel = nullptr;
        // Every path out of the clock functions gives the mutex back.
        ASSERT_EQ(pthread_mutex_trylock(&date_mutex), 0);
        pthread_mutex_unlock(&date_mutex);
    }

    // The one RTC descriptor that was opened has been closed exactly once.
    void expect_rtc_closed()
    {
        if (fake_.rtc_at >= 0)
            EXPECT_EQ(fake_.closed, std::vector<int>{fake_.rtc_fd});
        else
            EXPECT_TRUE(fake_.closed.empty());
    }

    fake_kernel fake_;
    support::tz_scope zone_{cet_zone};
    base::scoped_seam<talo::clock::sys_ops> seam_{talo::clock::sys(), fake_ops};
};

TEST_F(ClockFake, RtcOpenTriesThePathsInOrder)
{
    struct test_case {
        int rtc_at;
        int want_fd;
        size_t tried;
    };
    for (const test_case c :
         {test_case{0, 77, 1}, test_case{1, 77, 2}, test_case{2, 77, 3}, test_case{-1, -1, 3}}) {
        fake_ = fake_kernel{};
        fake_.rtc_at = c.rtc_at;
        EXPECT_EQ(talo::clock::rtc_open(O_RDWR), c.want_fd) << "RTC at " << c.rtc_at;
        EXPECT_EQ(fake_.opened,
                  std::vector<std::string>(rtc_paths.begin(), rtc_paths.begin() + c.tried));
        EXPECT_EQ(fake_.open_flags, std::vector<int>(c.tried, O_RDWR));
    }
}

TEST_F(ClockFake, SetTimeWithoutRtcSetsTheClockOnly)
{
    EXPECT_EQ(sarv_set_time(summer_instant), 0);
    ASSERT_EQ(fake_.clock_sets.size(), 1U);
    EXPECT_EQ(fake_.clock_sets[0].tv_sec, summer_instant);
    EXPECT_EQ(fake_.clock_sets[0].tv_nsec, 0);
    EXPECT_EQ(fake_.opened, rtc_paths);
    for (int flags : fake_.open_flags)
        EXPECT_EQ(flags & O_ACCMODE, O_WRONLY);
    EXPECT_EQ(fake_.writes, 0);
    EXPECT_EQ(fake_.unlocked_calls, 0);
    expect_rtc_closed();
}

TEST_F(ClockFake, SetTimeWritesLocalTimeWithoutDaylightFlag)
{
    fake_.rtc_at = 1;
    EXPECT_EQ(sarv_set_time(summer_instant), 0);
    ASSERT_TRUE(fake_.rtc);
    const rtc_time &r = *fake_.rtc;
    // 14:34:56 CEST: local summer time, yet flagged as no daylight saving.
    EXPECT_EQ(r.tm_year, 124);
    EXPECT_EQ(r.tm_mon, 6);
    EXPECT_EQ(r.tm_mday, 1);
    EXPECT_EQ(r.tm_hour, 14);
    EXPECT_EQ(r.tm_min, 34);
    EXPECT_EQ(r.tm_sec, 56);
    EXPECT_EQ(r.tm_wday, 1);
    EXPECT_EQ(r.tm_yday, 182);
    EXPECT_EQ(r.tm_isdst, 0);
    EXPECT_EQ(fake_.unlocked_calls, 0);
    expect_rtc_closed();
}

// TZ changed after the C library last read it: each call reads it again, so that the RTC
// holds the local time of the zone the process has now.
TEST_F(ClockFake, EachCallReadsTheCurrentZone)
{
    fake_.rtc_at = 0;
    support::tz_scope::set("UTC0");
    support::tz_scope::set_without_tzset(cet_zone);
    ASSERT_EQ(sarv_set_time(summer_instant), 0);
    ASSERT_TRUE(fake_.rtc);
    EXPECT_EQ(fake_.rtc->tm_hour, 14); // CEST; 12 would be the stale UTC

    support::tz_scope::set("UTC0");
    support::tz_scope::set_without_tzset(cet_zone);
    ASSERT_EQ(sarv_hwclock_s(), 0);
    ASSERT_FALSE(fake_.tod_calls.empty());
    ASSERT_TRUE(fake_.tod_calls[0].tz);
    EXPECT_EQ(fake_.tod_calls[0].tz->tz_minuteswest, -60);
}

TEST_F(ClockFake, SetTimeFailures)
{
    // The clock refuses: the RTC is left alone.
    fake_.rtc_at = 0;
    fake_.clock_fails = true;
    EXPECT_EQ(sarv_set_time(summer_instant), -1);
    EXPECT_TRUE(fake_.opened.empty());
    EXPECT_EQ(fake_.writes, 0);

    // The RTC write fails after the clock was set: -1, and the device is closed.
    fake_ = fake_kernel{};
    fake_.rtc_at = 0;
    fake_.write_fails = true;
    EXPECT_EQ(sarv_set_time(summer_instant), -1);
    EXPECT_EQ(fake_.clock_sets.size(), 1U);
    EXPECT_EQ(fake_.writes, 1);
    EXPECT_EQ(fake_.unlocked_calls, 0);
    expect_rtc_closed();

    // A 64-bit time with no broken-down form: nothing reaches the RTC.
    if constexpr (sizeof(time_t) == 8) {
        fake_ = fake_kernel{};
        fake_.rtc_at = 0;
        EXPECT_EQ(sarv_set_time(static_cast<time_t>(INT64_MAX)), -1);
        EXPECT_EQ(fake_.writes, 0);
        expect_rtc_closed();
    }
}

TEST_F(ClockFake, HwclockSetsClockFromLocalRtcTime)
{
    struct test_case {
        const char *name;
        rtc_time rtc;
        time_t want;
    };
    // The RTC carries no daylight flag worth trusting: the summer value comes back with the
    // flag 0 that sarv_set_time wrote, and must still be read as summer time.
    rtc_time summer = rtc_value(2024, 7, 1, 14, 34, 56);
    summer.tm_isdst = 0;
    rtc_time winter = rtc_value(2024, 1, 15, 8, 0, 0);
    winter.tm_isdst = 1;
    for (const test_case &c : {test_case{"summer", summer, summer_instant},
                               test_case{"winter", winter, winter_instant}}) {
        SCOPED_TRACE(c.name);
        fake_ = fake_kernel{};
        fake_.rtc_at = 2;
        fake_.rtc = c.rtc;
        EXPECT_EQ(sarv_hwclock_s(), 0);
        for (int flags : fake_.open_flags)
            EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);

        // The zone, minutes west = timezone / 60 = -60 for CET, then the time.
        ASSERT_EQ(fake_.tod_calls.size(), 2U);
        ASSERT_TRUE(fake_.tod_calls[0].tz);
        EXPECT_FALSE(fake_.tod_calls[0].tv);
        EXPECT_EQ(fake_.tod_calls[0].tz->tz_minuteswest, timezone / 60);
        EXPECT_EQ(fake_.tod_calls[0].tz->tz_minuteswest, -60);
        EXPECT_EQ(fake_.tod_calls[0].tz->tz_dsttime, 0);
        ASSERT_TRUE(fake_.tod_calls[1].tv);
        EXPECT_FALSE(fake_.tod_calls[1].tz);
        EXPECT_EQ(fake_.tod_calls[1].tv->tv_sec, c.want);
        EXPECT_EQ(fake_.tod_calls[1].tv->tv_usec, 0);
        EXPECT_EQ(fake_.unlocked_calls, 0);
        expect_rtc_closed();
    }
}

// An RTC that exists but does not open is a failure, not a device without an RTC: the time
// would otherwise be reported as set and be lost at the next start. An interrupted open is
// tried again.
TEST_F(ClockFake, RtcThatDoesNotOpenIsAFailure)
{
    struct test_case {
        int rtc_errno, interrupted, want;
    } cases[] = {{EBUSY, 0, -1}, {EACCES, 0, -1}, {EPERM, 0, -1}, {0, 2, 0}};
    for (const test_case &c : cases) {
        SCOPED_TRACE(std::strerror(c.rtc_errno ? c.rtc_errno : EINTR));
        fake_ = fake_kernel{};
        fake_.rtc_at = 1;
        fake_.rtc_errno = c.rtc_errno;
        fake_.interrupted = c.interrupted;
        EXPECT_EQ(sarv_set_time(summer_instant), c.want);
        EXPECT_EQ(fake_.clock_sets.size(), 1U);
        EXPECT_EQ(fake_.writes, c.want == 0 ? 1 : 0);
        fake_.rtc = rtc_value(2024, 7, 1, 14, 34, 56);
        fake_.interrupted = c.interrupted;
        EXPECT_EQ(sarv_hwclock_s(), c.want);
        EXPECT_EQ(fake_.tod_calls.size(), c.want == 0 ? 2U : 0U);
    }
}

TEST_F(ClockFake, HwclockWithoutRtcLeavesTheClock)
{
    EXPECT_EQ(sarv_hwclock_s(), 0);
    EXPECT_EQ(fake_.opened, rtc_paths);
    EXPECT_TRUE(fake_.tod_calls.empty());
    EXPECT_TRUE(fake_.clock_sets.empty());
}

TEST_F(ClockFake, HwclockFailures)
{
    // The RTC cannot be read: closed, clock untouched.
    fake_.rtc_at = 0;
    fake_.read_fails = true;
    EXPECT_EQ(sarv_hwclock_s(), -1);
    EXPECT_TRUE(fake_.tod_calls.empty());
    expect_rtc_closed();

    // The clock refuses the time.
    fake_ = fake_kernel{};
    fake_.rtc_at = 0;
    fake_.rtc = rtc_value(2024, 1, 15, 8, 0, 0);
    fake_.tod_fails = true;
    EXPECT_EQ(sarv_hwclock_s(), -1);
    EXPECT_EQ(fake_.unlocked_calls, 0);
    expect_rtc_closed();
}

TEST_F(ClockFake, SetTimeThenHwclockRestoresTheWallClock)
{
    // Summer, winter, the epoch, the last hours a 32-bit time_t holds, and after them: the
    // library's time_t is 64-bit on every target.
    for (time_t t : {summer_instant, winter_instant, time_t{0}, time_t{2145909600},
                     time_t{INT32_MAX}, time_t{2224756800}, time_t{4102401600}}) {
        SCOPED_TRACE(t);
        fake_ = fake_kernel{};
        fake_.rtc_at = 0;
        ASSERT_EQ(sarv_set_time(t), 0);
        ASSERT_EQ(sarv_hwclock_s(), 0);
        ASSERT_FALSE(fake_.tod_calls.empty());
        ASSERT_TRUE(fake_.tod_calls.back().tv);
        EXPECT_EQ(fake_.tod_calls.back().tv->tv_sec, t);
        EXPECT_EQ(fake_.closed, (std::vector<int>{fake_.rtc_fd, fake_.rtc_fd}));
    }
}

#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
// The entry point that programs built with a 32-bit time_t reach as sarv_set_time; this
// program, built with 64-bit time, reaches sarv_set_time64 under that name.
extern "C" int sarv_set_time_of_time32(int32_t t) __asm__("sarv_set_time");

TEST_F(ClockFake, Time32EntryPointSetsTheSameTime)
{
    // A 32-bit time_t is signed: times before 1970 stay before 1970.
    for (int32_t t :
         {int32_t{0}, static_cast<int32_t>(summer_instant), INT32_MAX, int32_t{-1}, INT32_MIN}) {
        SCOPED_TRACE(t);
        fake_ = fake_kernel{};
        fake_.rtc_at = 0;
        ASSERT_EQ(sarv_set_time_of_time32(t), 0);
        ASSERT_EQ(fake_.clock_sets.size(), 1U);
        EXPECT_EQ(fake_.clock_sets[0].tv_sec, time_t{t});
        // The RTC gets the same local time as through the 64-bit entry point.
        ASSERT_TRUE(fake_.rtc);
        const rtc_time via_time32 = *fake_.rtc;
        fake_ = fake_kernel{};
        fake_.rtc_at = 0;
        ASSERT_EQ(sarv_set_time(time_t{t}), 0);
        ASSERT_TRUE(fake_.rtc);
        EXPECT_EQ(std::memcmp(&via_time32, &*fake_.rtc, sizeof via_time32), 0);
        EXPECT_EQ(fake_.unlocked_calls, 0);
    }
}
#endif

// When summer time ends, 02:00 to 03:00 local time comes twice (2024-10-27 in this zone).
// The RTC holds no summer-time flag to tell the two apart: both read back as one instant,
// so a time set in one of them comes back an hour off.
TEST_F(ClockFake, RepeatedHourReadsBackAsOneInstant)
{
    const time_t first = 1729989000;    // 00:30 UTC, 02:30 CEST
    const time_t second = first + 3600; // 01:30 UTC, 02:30 CET
    std::vector<time_t> read_back;
    for (time_t t : {first, second}) {
        fake_ = fake_kernel{};
        fake_.rtc_at = 0;
        ASSERT_EQ(sarv_set_time(t), 0);
        ASSERT_TRUE(fake_.rtc);
        EXPECT_EQ(fake_.rtc->tm_hour, 2);
        EXPECT_EQ(fake_.rtc->tm_min, 30);
        ASSERT_EQ(sarv_hwclock_s(), 0);
        ASSERT_TRUE(fake_.tod_calls.back().tv);
        read_back.push_back(fake_.tod_calls.back().tv->tv_sec);
    }
    EXPECT_EQ(read_back[0], read_back[1]);
    EXPECT_TRUE(read_back[0] == first || read_back[0] == second) << read_back[0];
}

// ---------------------------------------------------------------- cancellation

// An RTC open that is a cancellation point, as the real open is: it waits until the test
// has asked for the calling thread to be cancelled, then passes a cancellation point.
std::atomic<bool> open_entered{false};
std::atomic<bool> cancel_requested{false};

int cancel_point_open(const char *path, int flags)
{
    open_entered = true;
    while (!cancel_requested)
        usleep(1000);
    pthread_testcancel();
    return fake_open(path, flags);
}

void *call_then_test_cancel(void *fn)
{
    reinterpret_cast<int (*)()>(fn)();
    pthread_testcancel(); // a cancellation held off by the call acts here
    return nullptr;
}

int set_summer_time()
{
    return sarv_set_time(summer_instant);
}

TEST_F(ClockFake, CancelledCallerLeavesTheDateMutexFree)
{
    talo::clock::sys_ops ops = fake_ops;
    ops.open = cancel_point_open;
    const base::scoped_seam swap(talo::clock::sys(), ops);
    for (int (*fn)() : {set_summer_time, sarv_hwclock_s}) {
        SCOPED_TRACE(fn == sarv_hwclock_s ? "sarv_hwclock_s" : "sarv_set_time");
        fake_ = fake_kernel{};
        open_entered = false;
        cancel_requested = false;
        pthread_t thread;
        ASSERT_EQ(
            pthread_create(&thread, nullptr, call_then_test_cancel, reinterpret_cast<void *>(fn)),
            0);
        while (!open_entered)
            usleep(1000);
        ASSERT_EQ(pthread_cancel(thread), 0);
        cancel_requested = true;
        void *result = nullptr;
        ASSERT_EQ(pthread_join(thread, &result), 0);
        // The cancellation was held off, not lost.
        EXPECT_EQ(result, PTHREAD_CANCELED);
        if (pthread_mutex_trylock(&date_mutex) != 0) {
            ADD_FAILURE() << "date_mutex left locked by the cancelled thread";
            // glibc lets any thread release a default mutex; the other tests can go on.
        }
        pthread_mutex_unlock(&date_mutex);
    }
}

} // namespace
