// The loop's process-wide state, its lock guard and the real calls behind its seam.
#include "talo/loop/loop_internal.h"
#include "talo/loop/loop_state.h"

#include <talo/clock.h>

#include <sys/syscall.h>
#include <unistd.h>

namespace talo::loop {

namespace {

int64_t real_now_us()
{
    return sarv_get_us();
}

// The system call itself. The C library's select() converts the time-out to and from the
// 64-bit forms of a 32-bit system and makes the thread asynchronously cancellable around
// the call, which the loop thread already is while it waits; on the camera's CPU that is
// several times the rest of an idle pass. The loop waits at most a second, which the
// system call's own time-out (two longs) always holds.
int real_select(int nfds, fd_set *read_set, fd_set *write_set, fd_set *except_set, timeval *timeout)
{
#if defined(SYS__newselect) || defined(SYS_select)
#if defined(SYS__newselect)
    constexpr long number = SYS__newselect;
#else
    constexpr long number = SYS_select;
#endif
    struct {
        long tv_sec, tv_usec;
    } kernel_timeout{static_cast<long>(timeout->tv_sec), static_cast<long>(timeout->tv_usec)};
    return static_cast<int>(
        syscall(number, nfds, read_set, write_set, except_set, &kernel_timeout));
#else
    return ::select(nfds, read_set, write_set, except_set, timeout);
#endif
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
