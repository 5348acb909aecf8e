// Drives the arming schedule parser with arbitrary text. The text is the seven 338-byte
// blocks in a heap buffer of exactly their size, so ASan reports any read past the last one;
// a block need not hold a NUL. The parsed schedule is checked against what the ranges can
// hold and the check against the clock.
#include <talo/schedule.h>

#include "support/exact_buffer.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t text_size = 7 * 338;

// "%02d" reads at most two characters, a sign included: -9 to 99.
constexpr int32_t lowest_minute = -9 * 60 - 9;
constexpr int32_t highest_minute = 99 * 60 + 99;

void require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

bool in_bounds(int32_t minute)
{
    return minute >= lowest_minute && minute <= highest_minute;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The parser reports bad ranges on standard output.
    return std::freopen("/dev/null", "w", stdout) == nullptr ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    support::exact_buffer text(text_size);
    std::memset(text.data(), 0, text_size);
    if (size != 0)
        std::memcpy(text.data(), data, size < text_size ? size : text_size);

    arming_schedule schedule;
    std::memset(&schedule, 0x5A, sizeof schedule);
    const int32_t rc = transform_arming_schedule(text.chars(), &schedule);
    require(rc == 0 || rc == -1);
    require(schedule.header == 0);
    for (const auto &day : schedule.days) {
        for (const arming_section &s : day)
            require(in_bounds(s.start) && in_bounds(s.end));
    }
    const int32_t armed = check_arming_schedule(&schedule);
    require(armed == 0 || armed == 1);
    return 0;
}
