// The system calls through which libtalo sets the clock and reaches the RTC.
//
// sarv_set_time() and sarv_hwclock_s() change machine-wide state, so every call of theirs
// that touches the clock or the RTC device goes through this component's seam. The library
// starts with the real calls; tests swap in fakes with base::scoped_seam and never set the
// real clock or open a real RTC. Internal: nothing here is exported.
#ifndef TALO_TIME_CLOCK_SEAM_H
#define TALO_TIME_CLOCK_SEAM_H

#include <linux/rtc.h>
#include <sys/time.h>
#include <time.h>

#include "base/seam.h"

namespace talo::clock {

struct sys_ops {
    int (*clock_settime)(clockid_t clock, const struct timespec *ts);
    // Same contract as the C library's: since glibc 2.31 it fails with EINVAL when both
    // tv and tz are given, so callers pass one at a time.
    int (*settimeofday)(const struct timeval *tv, const struct timezone *tz);
    int (*open)(const char *path, int flags);
    int (*close)(int fd);
    int (*rtc_read_time)(int fd, struct rtc_time *tm);      // ioctl RTC_RD_TIME
    int (*rtc_set_time)(int fd, const struct rtc_time *tm); // ioctl RTC_SET_TIME
};

// The calls in use; the real system calls unless a test has swapped them.
base::seam<sys_ops> &sys();

// Opens "/dev/rtc", then "/dev/rtc0", then "/dev/misc/rtc" with flags, through the seam
// (an interrupted open is tried again), and returns the first descriptor obtained, or -1 if
// none opens, with errno ENOENT when none of them exists (each gave ENOENT, ENODEV or ENXIO),
// else the error of the first that exists and did not open (EBUSY, EACCES ...).
int rtc_open(int flags);

} // namespace talo::clock

#endif // TALO_TIME_CLOCK_SEAM_H
