// The time source of check_arming_schedule, behind the component's seam. Tests swap it with
// base::scoped_seam to pin "now"; the local-time conversion (localtime_r, in the process's
// TZ) still runs on whatever it returns. Internal: nothing here is exported.
#ifndef TALO_TEXT_SCHEDULE_SEAM_H
#define TALO_TEXT_SCHEDULE_SEAM_H

#include <ctime>

#include "base/seam.h"

namespace talo::schedule {

struct sys_ops {
    std::time_t (*time)(std::time_t *out); // time(2)
};

// The calls in use; the real ones unless a test has swapped them.
base::seam<sys_ops> &sys();

} // namespace talo::schedule

#endif // TALO_TEXT_SCHEDULE_SEAM_H
