// The machine's real clock and RTC, for the few tests that set them. They run only in the
// 32-bit ARM system stage (scripts/armvm), a virtual machine whose clock and RTC (the virt
// board's PL031) are its own: there its init sets CAM_ARMVM=1 for the tests. Anywhere else
// such a test skips, because it would set the clock of the machine it runs on.
#ifndef SUPPORT_OWN_CLOCK_H
#define SUPPORT_OWN_CLOCK_H

#include <linux/rtc.h>

#include <cstdint>
#include <optional>
#include <string>

namespace support {

// True in the ARM system stage, as root, natively (not under qemu-user), with a PL031 RTC at
// /dev/rtc0. Otherwise false, with the reason in *why.
bool clock_is_ours(std::string *why);

// What the RTC at /dev/rtc0 holds now (RTC_RD_TIME), if it can be read.
std::optional<rtc_time> read_rtc();

// The system clock's seconds (CLOCK_REALTIME), 64-bit.
int64_t wall_seconds();

// Sets the system clock straight (clock_settime), without the library. True on success.
bool set_wall_seconds(int64_t seconds);

// Puts the system clock back when it goes: to the time it had when made plus the time that
// has passed since by the monotonic clock, so that the programs that run after a test (some
// of them built with a 32-bit time_t) see the present again. The RTC is left as it is.
class clock_restorer {
public:
    clock_restorer();
    ~clock_restorer();
    clock_restorer(const clock_restorer &) = delete;
    clock_restorer &operator=(const clock_restorer &) = delete;

private:
    int64_t wall_minus_monotonic_ns_;
};

} // namespace support

#endif // SUPPORT_OWN_CLOCK_H
