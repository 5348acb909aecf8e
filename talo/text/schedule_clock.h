// The time source of check_arming_schedule. Tests replace it to pin "now"; the local-time
// conversion (localtime_r, with the process's TZ) still runs on whatever it returns.
#ifndef TALO_TEXT_SCHEDULE_CLOCK_H
#define TALO_TEXT_SCHEDULE_CLOCK_H

#include <ctime>

namespace talo::schedule_clock {

using now_source = std::time_t (*)();

// Reads the system clock: time(nullptr).
std::time_t system_now();

// Installs a time source; nullptr restores system_now. Not thread-safe against a running
// check: set it before the checks that should see it.
void set_now_source(now_source source);

// The current time as the installed source reports it.
std::time_t now();

} // namespace talo::schedule_clock

#endif // TALO_TEXT_SCHEDULE_CLOCK_H
