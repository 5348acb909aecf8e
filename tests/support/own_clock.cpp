/*
 * Reads and sets the machine's wall clock and reads its RTC, for tests that change the time.
 * clock_is_ours() tells whether a test may do so, and a clock_restorer made before the first
 * change puts the wall clock back when it goes. The RTC is not restored here.
 */
#include "support/own_clock.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include "base/unique_fd.h"
#include "support/netns.h"

namespace support {

namespace {

int64_t clock_ns(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace

bool clock_is_ours(std::string *why)
{
    std::string ignored;
    if (why == nullptr)
        why = &ignored;
    // The checks run in order and the first that fails gives the reason, so *why names one cause.
    const char *stage = std::getenv("CAM_ARMVM");
    if (stage == nullptr || std::strcmp(stage, "1") != 0) {
        *why = "sets the machine's clock and RTC: runs only in the ARM system stage "
               "(scripts/test armhf-system), whose clock is its own";
        return false;
    }
    if (under_qemu_user()) {
        *why = "qemu-user runs on the host's clock";
        return false;
    }
    if (geteuid() != 0) {
        *why = "setting the clock needs root";
        return false;
    }
    std::string name;
    std::ifstream("/sys/class/rtc/rtc0/name") >> name;
    if (name.find("pl031") == std::string::npos) {
        *why = "no PL031 RTC at /dev/rtc0: not the ARM system's virt board";
        return false;
    }
    return true;
}

std::optional<rtc_time> read_rtc()
{
    const base::unique_fd fd(open("/dev/rtc0", O_RDONLY | O_CLOEXEC));
    rtc_time t{};
    if (!fd || ioctl(fd.get(), RTC_RD_TIME, &t) != 0)
        return std::nullopt;
    return t;
}

int64_t wall_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

bool set_wall_seconds(int64_t seconds)
{
    const timespec ts{static_cast<time_t>(seconds), 0};
    return clock_settime(CLOCK_REALTIME, &ts) == 0;
}

// Keeps wall time as a distance from the monotonic clock, which setting CLOCK_REALTIME does not
// move, so the time the test took is not lost: wall 1000 s at monotonic 100 s stores 900 s, and at
// monotonic 105 s the destructor sets 1005 s.
clock_restorer::clock_restorer()
    : wall_minus_monotonic_ns_(clock_ns(CLOCK_REALTIME) - clock_ns(CLOCK_MONOTONIC))
{
}

clock_restorer::~clock_restorer()
{
    const int64_t ns = clock_ns(CLOCK_MONOTONIC) + wall_minus_monotonic_ns_;
    const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    clock_settime(CLOCK_REALTIME, &ts);
}

} // namespace support
