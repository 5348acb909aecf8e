// The loop's process-wide state, its lock guard and the real calls behind its seam.
#include "talo/loop/loop_internal.h"
#include "talo/loop/loop_state.h"

#include <talo/clock.h>

namespace talo::loop {

namespace {

int64_t real_now_us()
{
    return sarv_get_us();
}

int real_select(int nfds, fd_set *read_set, fd_set *write_set, fd_set *except_set, timeval *timeout)
{
    return ::select(nfds, read_set, write_set, except_set, timeout);
}

int real_usleep(useconds_t us)
{
    return ::usleep(us);
}

constexpr sys_ops real_sys = {real_now_us, real_select, real_usleep};

} // namespace

base::seam<sys_ops> &sys()
{
    static base::seam<sys_ops> seam(real_sys);
    return seam;
}

loop_state &state()
{
    static loop_state *const s = new loop_state;
    return *s;
}

lock_guard::lock_guard() : lock_(state().lock.native()) {}

} // namespace talo::loop
