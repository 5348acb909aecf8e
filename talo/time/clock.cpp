// Uptime and the monotonic microsecond clock.
#include <talo/clock.h>

#include <sys/sysinfo.h>

#include <cstdint>
#include <ctime>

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
    // time_t and long are 32-bit on the camera: widen before multiplying.
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + static_cast<int64_t>(ts.tv_nsec) / 1000;
}

} // extern "C"
