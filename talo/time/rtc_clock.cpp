// Setting the system clock together with the RTC, which keeps local time.
#include <talo/clock.h>

#include "talo/time/clock_seam.h"

#include "base/lock.h"
#include "base/unique_fd.h"

#include <fcntl.h>
#include <pthread.h>

#include <array>
#include <cerrno>
#include <ctime>

extern "C" {
pthread_mutex_t date_mutex = PTHREAD_MUTEX_INITIALIZER;
}

namespace talo::clock {

namespace {

constexpr std::array<const char *, 3> rtc_paths{"/dev/rtc", "/dev/rtc0", "/dev/misc/rtc"};

// The RTC descriptor of one operation, closed through the seam that opened it.
base::unique_fd open_rtc_device(int flags)
{
    return base::unique_fd(rtc_open(flags), sys()->close);
}

rtc_time to_rtc(const tm &t)
{
    rtc_time r{};
    r.tm_sec = t.tm_sec;
    r.tm_min = t.tm_min;
    r.tm_hour = t.tm_hour;
    r.tm_mday = t.tm_mday;
    r.tm_mon = t.tm_mon;
    r.tm_year = t.tm_year;
    r.tm_wday = t.tm_wday;
    r.tm_yday = t.tm_yday;
    r.tm_isdst = t.tm_isdst;
    return r;
}

tm from_rtc(const rtc_time &r)
{
    tm t{};
    t.tm_sec = r.tm_sec;
    t.tm_min = r.tm_min;
    t.tm_hour = r.tm_hour;
    t.tm_mday = r.tm_mday;
    t.tm_mon = r.tm_mon;
    t.tm_year = r.tm_year;
    t.tm_wday = r.tm_wday;
    t.tm_yday = r.tm_yday;
    t.tm_isdst = r.tm_isdst;
    return t;
}

} // namespace

int rtc_open(int flags)
{
    int failure = 0;
    for (const char *path : rtc_paths) {
        int fd;
        do
            fd = sys()->open(path, flags);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0)
            return fd;
        // A device that is there but does not open (busy with another process, not
        // permitted) is a failure, not a missing RTC.
        if (errno != ENOENT && errno != ENODEV && errno != ENXIO && failure == 0)
            failure = errno;
    }
    errno = failure != 0 ? failure : ENOENT;
    return -1;
}

} // namespace talo::clock

using namespace talo::clock;

// Both operations hold date_mutex across open and ioctl, which are cancellation points. A
// thread cancelled there would unwind without unlocking it (the library has no exceptions,
// so no destructor runs on the way out), so cancellation waits until the mutex is free.
extern "C" {

int sarv_set_time(time_t t)
{
    const base::no_cancel_lock lock(date_mutex);
    const timespec ts{t, 0};
    if (sys()->clock_settime(CLOCK_REALTIME, &ts) != 0)
        return -1;

    const base::unique_fd rtc = open_rtc_device(O_WRONLY | O_CLOEXEC);
    if (!rtc)
        return errno == ENOENT ? 0 : -1;

    // localtime_r need not re-read TZ; sarv_hwclock_s converts back with mktime, which
    // does, so both sides must see the same zone.
    tzset();
    tm local{};
    if (localtime_r(&t, &local) == nullptr)
        return -1;
    local.tm_isdst = 0;
    const rtc_time value = to_rtc(local);
    return sys()->rtc_set_time(rtc.get(), &value) == 0 ? 0 : -1;
}

#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
// The entry point of programs built with a 32-bit time_t, whose time_t is a signed 32-bit
// count; <talo/clock.h> binds programs built with 64-bit time to the definition above,
// sarv_set_time64. Widened here, both reach the same 64-bit code.
TALO_API int sarv_set_time_time32(int32_t t) __asm__("sarv_set_time");
int sarv_set_time_time32(int32_t t)
{
    return sarv_set_time(static_cast<time_t>(t));
}
#endif

int sarv_hwclock_s(void)
{
    const base::no_cancel_lock lock(date_mutex);
    tzset(); // `timezone` is only as current as the last tzset
    struct timezone zone {};
    zone.tz_minuteswest = static_cast<int>(timezone / 60);
    zone.tz_dsttime = 0;

    base::unique_fd rtc = open_rtc_device(O_RDONLY | O_CLOEXEC);
    if (!rtc)
        return errno == ENOENT ? 0 : -1;
    rtc_time value{};
    if (sys()->rtc_read_time(rtc.get(), &value) != 0)
        return -1;
    rtc.reset();

    tm local = from_rtc(value);
    local.tm_isdst = -1;
    const time_t seconds = mktime(&local);
    // -1 is mktime's failure (fields that make no time); as a time it would be one second
    // before the epoch, which no RTC of the camera holds.
    if (seconds == static_cast<time_t>(-1))
        return -1;

    // The time and the zone go in two calls: glibc since 2.31 refuses both in one. The zone
    // goes first, because the kernel may shift the clock on the first zone it is given, and
    // the absolute time set next overrides that shift.
    const timeval tv{seconds, 0};
    if (sys()->settimeofday(nullptr, &zone) != 0 || sys()->settimeofday(&tv, nullptr) != 0)
        return -1;
    return 0;
}

} // extern "C"
