// The real system calls behind the clock seam.
#include "talo/time/clock_seam.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace talo {

namespace {

int real_clock_settime(clockid_t clock, const struct timespec *ts)
{
    return ::clock_settime(clock, ts);
}

int real_settimeofday(const struct timeval *tv, const struct timezone *tz)
{
    return ::settimeofday(tv, tz);
}

int real_open(const char *path, int flags)
{
    return ::open(path, flags);
}

int real_close(int fd)
{
    return ::close(fd);
}

int real_rtc_read_time(int fd, struct rtc_time *tm)
{
    return ::ioctl(fd, RTC_RD_TIME, tm);
}

int real_rtc_set_time(int fd, const struct rtc_time *tm)
{
    return ::ioctl(fd, RTC_SET_TIME, tm);
}

constexpr clock_sys real_table {
    real_clock_settime, real_settimeofday, real_open,
    real_close,         real_rtc_read_time, real_rtc_set_time,
};

clock_sys current_table = real_table;

} // namespace

const clock_sys &clock_sys_real()
{
    return real_table;
}

clock_sys &clock_sys_current()
{
    return current_table;
}

} // namespace talo
