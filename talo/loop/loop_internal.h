/*
 * loop_internal.h - what other components of libtalo and the tests reach inside the event
 * loop. Internal: nothing here is exported.
 */
#ifndef TALO_LOOP_LOOP_INTERNAL_H
#define TALO_LOOP_LOOP_INTERNAL_H

#include "base/lock.h"
#include "base/seam.h"

#include <sys/select.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>

namespace talo::loop {

// The calls through which the loop waits and reads the time. Tests swap them to run single
// passes against a clock of their own. The loop always gives select() a time-out of at most
// a second. The real select() is the system call alone, not a cancellation point of its
// own: the loop thread is cancellable while it waits (see loop.cpp).
struct sys_ops {
    int64_t (*now_us)();
    int (*select)(int nfds, fd_set *read_set, fd_set *write_set, fd_set *except_set,
                  timeval *timeout);
    int (*usleep)(useconds_t us);
};

base::seam<sys_ops> &sys();

// Holds the loop's lock for its scope, with thread cancellation off, exactly as the loop
// holds it while it walks its tables and runs callbacks. The lock is recursive.
//
// A component whose own lock is taken inside loop callbacks (the DNS resolver's answer
// handler, say) and which also registers with the loop while holding that lock takes this
// guard first, so that both paths take the two locks in the same order.
class lock_guard {
public:
    lock_guard();
    lock_guard(const lock_guard &) = delete;
    lock_guard &operator=(const lock_guard &) = delete;

private:
    base::no_cancel_lock lock_;
};

// Deletes the live registration of fd, as inet_del_socket() does by id; 0, or -1 when fd
// has none. For a component that finds one of its descriptors registered after it has
// lost the registration's id, so that it can close the descriptor without leaving select()
// a closed one to watch.
int del_socket_fd(int fd);

// One pass of the loop: build the sets, wait, dispatch ready descriptors, run due timers,
// and sleep when the pass had nothing to wait on. inet_start_loop() repeats it. Tests call
// it directly in programs that start no loop thread.
void run_pass();

} // namespace talo::loop

#endif /* TALO_LOOP_LOOP_INTERNAL_H */
