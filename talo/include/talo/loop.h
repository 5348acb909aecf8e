/**
 * @file
 * talo/loop.h - the event loop of libtalo and its diagnostic printer.
 *
 * One loop per process: a thread that waits with select() on registered descriptors and
 * runs registered timers. Any thread may register and delete descriptors and timers; the
 * loop thread runs every callback. The callbacks run while the loop's lock is held, and the
 * lock is recursive, so a callback may add and delete registrations, its own included. A
 * registration call from another thread waits while a callback runs.
 *
 * Life cycle: call inet_init() once, then run inet_start_loop() on a thread dedicated to
 * it; it never returns. Registrations may be made before the loop thread starts. Nothing
 * is ever torn down: the loop lives until the process ends.
 *
 * Wake-ups: inet_init() binds a Unix datagram socket to "/tmp/inet_triger_<pid>". Adding a
 * timer sends it one byte so that a select() in progress returns and the new deadline is
 * honoured at once. The file is neither removed before the bind nor afterwards: a stale
 * file of that name (left by an earlier process with the same id) makes the bind fail, and
 * the loop then runs without wake-ups. Adding a socket never wakes the loop: a descriptor
 * registered while the loop waits is watched from the next pass, at the latest when the
 * current wait ends.
 *
 * Timing: one pass waits at most one second and at least one millisecond; ready
 * descriptors end the wait early. The time base is the monotonic clock of sarv_get_us().
 *
 * Descriptors: select() watches descriptors 1 to 1023 only. A descriptor that is negative
 * or 1024 and above is refused at registration; an fd_set is never indexed with one.
 * Descriptor 0 is accepted but never put into a set, so it is never reported ready.
 */
#ifndef TALO_LOOP_H
#define TALO_LOOP_H

#include <talo/export.h>
#include <talo/list.h>

#include <stdint.h>
#include <sys/select.h>

TALO_BEGIN_DECLS

/** Timer modes of inet_add_timer() and inet_add_high_precision_timer(). */
#define INET_TIMER_PERIODIC (-1)
#define INET_TIMER_ONCE 1

/**
 * Called on the loop thread when fd is readable, or writable when a prepare callback put it
 * into the write set. The result is ignored.
 */
typedef int (*inet_event_cb)(int fd);

/**
 * Called on the loop thread while the descriptor sets of a pass are built, after the
 * record's own descriptor is in read_set. It may add descriptors of its own (1 to 1023) to
 * either set and returns the new highest descriptor (the loop never passes select() more
 * than the 1024 descriptors the sets hold, whatever it returns).
 */
typedef int (*inet_prepare_cb)(int max_fd, fd_set *read_set, fd_set *write_set);

/**
 * Called on the loop thread in every pass in which select() reported a ready descriptor,
 * right after the record's own on_event check, whether or not its descriptor was ready. It
 * is not called in a pass in which the registration was deleted (by its own on_event too).
 */
typedef void (*inet_after_cb)(fd_set *read_set);

/**
 * Called on the loop thread when a timer is due. count is the number of periods that have
 * passed since it was last due (1 when on time); a periodic timer found late is called
 * count times in a row, each time with the same count.
 */
typedef void (*inet_timer_cb)(void *arg, int count);

/**
 * A descriptor registration. The loop allocates, owns and frees these records; they are
 * shown here so that debuggers and tools can read the tables. Callers never touch them.
 */
typedef struct inet_socket {
    struct list_head list;  /**< link in the socket table, newest first */
    int id;                 /**< handle returned by inet_add_socket(), 0 to 2^31 - 1 */
    int fd;                 /**< the watched descriptor; -1 once deleted */
    inet_event_cb on_event; /**< NULL once deleted */
    inet_prepare_cb prepare;
    inet_after_cb after;
} inet_socket;

/** A timer; like inet_socket, owned by the loop. */
typedef struct inet_timer {
    struct list_head list;  /**< link in the timer table, newest first */
    int id;                 /**< handle returned by the add call, 0 to 2^31 - 1 */
    int mode;               /**< INET_TIMER_PERIODIC or INET_TIMER_ONCE */
    uint64_t interval;      /**< milliseconds */
    uint64_t expiry;        /**< monotonic microseconds at which the timer is due */
    inet_timer_cb callback; /**< NULL once deleted */
    void *arg;              /**< the caller's pointer, passed back unchanged */
} inet_timer;

/**
 * Prepares the loop and makes its wake-up socket. Call it once before any other function
 * of this header.
 *
 * Prints "create sock failed!", "udp set nonblock socket failed!" or "udp set bind socket
 * failed!" and then "init timer_triger_fd error." (one line each) when the wake-up socket
 * cannot be made. A later call only prints "inetd has been initialized." and returns 0.
 *
 * Returns 0, or -1 when the wake-up socket cannot be made; the loop works all the same,
 * but a new timer is then noticed only when the current wait ends (within a second).
 */
TALO_API int inet_init(void);

/**
 * Runs the loop on the calling thread, which it names "inet_loop". Never returns. Enter it
 * once, on a thread the application dedicates to it.
 *
 * The thread can be cancelled only in its waits: the loop turns cancellation off (and
 * makes it asynchronous) for good and on only while it waits, so callbacks run with
 * cancellation off and the thread never ends holding the loop's lock. A request made while
 * the loop is busy ends it as it next waits; the C library then gives the thread the value
 * NULL rather than PTHREAD_CANCELED.
 */
TALO_API void inet_start_loop(void) __attribute__((noreturn));

/**
 * Registers fd: on_event(fd) runs on the loop thread whenever fd is readable. prepare and
 * after are optional (NULL), see their types. A registration is first considered in the
 * pass after the one under way when it was made (from a callback, or from another thread
 * while the loop waits): what the loop's wait found ready under its descriptor number may
 * have been another descriptor, closed meanwhile.
 *
 * Returns the registration's id (0 to 2^31 - 1), or -1 when fd is negative or 1024 and
 * above, on_event is NULL, no memory is left, or fd is already registered (then it prints
 * "inet_add_socket():sock <fd> add failed, duplicate.").
 */
TALO_API int inet_add_socket(int fd, inet_event_cb on_event, inet_prepare_cb prepare,
                             inet_after_cb after);

/**
 * Deletes the registration id. Its callbacks are not called after this returns (from
 * inside a callback: not after the callback returns); its memory is freed by the loop at
 * its next pass. The descriptor is not closed and may be registered again at once.
 * Returns 0, or -1 when no live registration has this id (also when it was deleted).
 */
TALO_API int inet_del_socket(int id);

/**
 * Starts a timer of interval_ms milliseconds, due first interval_ms after this call.
 * INET_TIMER_ONCE calls callback(arg, 1) once, after which the timer is gone;
 * INET_TIMER_PERIODIC calls it every interval_ms, keeping its phase when it is found late.
 *
 * Returns the timer's id (0 to 2^31 - 1), or -1 when callback is NULL, interval_ms is 0 or
 * more than UINT64_MAX / 1000 (its microseconds must fit 64 bits), mode is neither
 * INET_TIMER_PERIODIC nor INET_TIMER_ONCE, or no memory is left.
 */
TALO_API int inet_add_high_precision_timer(inet_timer_cb callback, void *arg, uint64_t interval_ms,
                                           int mode);

/** inet_add_high_precision_timer() with an interval of interval_s seconds. */
TALO_API int inet_add_timer(inet_timer_cb callback, void *arg, uint32_t interval_s, int mode);

/**
 * Deletes the timer id: it is not called after this returns (from inside its own callback:
 * a catch-up series stops). Returns 0, or -1 when no live timer has this id, which is also
 * the case once a one-shot timer has fired.
 */
TALO_API int inet_del_timer(int id);

/**
 * Prints "[name()]:[line]:text" to standard output, where text is format expanded with the
 * arguments and cut to 498 characters. No newline is added. Returns 0, or -1 (printing
 * nothing) when name or format is null.
 */
TALO_API int inetd_debug(const char *name, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

TALO_END_DECLS

#endif /* TALO_LOOP_H */
