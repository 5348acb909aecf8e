// Uptime and the monotonic microsecond clock.
#include <talo/clock.h>

#include <sys/sysinfo.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>

// The libraries keep time and file offsets in 64 bits on every target: on 32-bit ones the
// build asks for them (-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64, cmake/warnings.cmake), which
// a C library older than glibc 2.34 would silently ignore.
static_assert(sizeof(time_t) == 8,
              "time_t must be 64-bit: build with -D_TIME_BITS=64 (glibc 2.34+)");
static_assert(sizeof(off_t) == 8, "off_t must be 64-bit: build with -D_FILE_OFFSET_BITS=64");

extern "C" {

int32_t get_sys_uptime(void)
{
    struct sysinfo info {};
    if (sysinfo(&info) != 0)
        return -1;
    return static_cast<int32_t>(info.uptime);
}

int64_t sarv_get_us(void)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // In 64 bits whatever the widths of time_t and long (tv_nsec) on the target.
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + static_cast<int64_t>(ts.tv_nsec) / 1000;
}

} // extern "C"
