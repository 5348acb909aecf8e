// The real system calls behind the clock seam.
#include "talo/time/clock_seam.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace talo::clock {

namespace {

int real_clock_settime(clockid_t clock, const struct timespec *ts)
{
    return ::clock_settime(clock, ts);
}

int real_settimeofday(const struct timeval *tv, const struct timezone *tz)
{
    return ::settimeofday(tv, tz);
}

// Passes no mode, so flags must not include O_CREAT or O_TMPFILE, which need one.
int real_open(const char *path, int flags)
{
    return ::open(path, flags);
}

int real_close(int fd)
{
    return ::close(fd);
}

// ioctl is variadic; this wrapper fixes its request and argument type so it fits a sys_ops
// pointer.
int real_rtc_read_time(int fd, struct rtc_time *tm)
{
    return ::ioctl(fd, RTC_RD_TIME, tm);
}

int real_rtc_set_time(int fd, const struct rtc_time *tm)
{
    return ::ioctl(fd, RTC_SET_TIME, tm);
}

// Initialised by position: keep the order of the members in sys_ops.
constexpr sys_ops real_ops{
    real_clock_settime, real_settimeofday,  real_open,
    real_close,         real_rtc_read_time, real_rtc_set_time,
};

// constinit makes the real calls ready before any dynamic initialiser runs.
constinit base::seam<sys_ops> sys_seam(real_ops);

} // namespace

base::seam<sys_ops> &sys()
{
    return sys_seam;
}

} // namespace talo::clock
