/**
 * @file
 * talo/clock.h - clock, time and process helpers of libtalo.
 *
 * Uptime and a monotonic microsecond clock, a shell-command runner, page-cache control for
 * files, and setting the system clock together with the real-time clock (RTC).
 *
 * The RTC holds local time, not UTC: sarv_set_time() writes local time into it and
 * sarv_hwclock_s() reads it back as local time, both in the time zone the process has when
 * it calls them (the TZ variable, re-read on every call). The RTC device is the first of
 * "/dev/rtc", "/dev/rtc0" and "/dev/misc/rtc" that opens; a device without any of them is
 * not an error. None of these functions print anything.
 *
 * Because the RTC holds local time without a summer-time flag, one hour a year is ambiguous:
 * when summer time ends, the local times of the repeated hour (02:00 to 03:00 on the last
 * Sunday of October in Central Europe, for example) occur twice. sarv_hwclock_s() cannot
 * tell the two apart and takes both as the same instant, so a time set by sarv_set_time()
 * during that hour reads back one hour off for one of the two occurrences. Nor does the RTC
 * change its hour when summer time begins or ends: read after the start of summer time it
 * still names the right instant (its local time then falls into the skipped hour, which is
 * taken as the hour after it), but after the end of summer time it is one hour ahead until
 * sarv_set_time() writes it again.
 */
#ifndef TALO_CLOCK_H
#define TALO_CLOCK_H

#include <talo/export.h>

#include <pthread.h>
#include <stdint.h>
#include <time.h>

TALO_BEGIN_DECLS

/**
 * Serialises changes of the date. sarv_set_time() and sarv_hwclock_s() hold it from start
 * to end, so a set and a read-back never interleave; other code that changes the date may
 * take it too. Statically initialised (a default, non-recursive mutex): never lock it
 * around a call to either of those two functions. While they hold it, the calling thread
 * cannot be cancelled: a cancellation requested meanwhile acts at the thread's next
 * cancellation point after the call, so the mutex is never left locked.
 */
TALO_API extern pthread_mutex_t date_mutex;

/**
 * Seconds since boot, the uptime field of sysinfo(2). Returns -1 if sysinfo fails, which
 * it does not on Linux.
 */
TALO_API int32_t get_sys_uptime(void);

/**
 * Monotonic time in microseconds (CLOCK_MONOTONIC, seconds * 1000000 + nanoseconds / 1000,
 * computed in 64 bits also where time_t and long are 32-bit). It never decreases, also when
 * the wall clock is set back. Its zero is arbitrary; use it for intervals only.
 */
TALO_API int64_t sarv_get_us(void);

/**
 * Runs cmd with "/bin/sh -c cmd" and waits for it to end.
 *
 * While the command runs, the calling thread blocks SIGCHLD and the process ignores SIGINT
 * and SIGQUIT; the caller's signal mask and both previous actions are restored before the
 * call returns. The command gets the caller's mask and actions, and inherits no file
 * descriptor above 2 (every descriptor from 3 up to the soft RLIMIT_NOFILE limit is closed
 * in the child). A wait interrupted by a signal handler is resumed.
 *
 * Calls from several threads may overlap: SIGINT and SIGQUIT stay ignored until the last of
 * them ends, which restores the actions they had before the first began, and every command
 * gets those actions. The wait is a cancellation point; a thread cancelled there kills the
 * command (SIGKILL), reaps it and restores the signal state before it ends.
 *
 * cmd: NUL-terminated shell command.
 * Returns 0 once the command has ended, whatever its exit status (a shell that cannot be
 * started counts as a command that ended with status 127); -1 if no child process could be
 * created or cmd is NULL (then nothing is run).
 */
TALO_API int sarv_system(const char *cmd);

/**
 * Flushes the data of the file open on fd to its device.
 * Returns the result of fdatasync(2): 0, or -1 with errno set.
 */
TALO_API int sync_file_cache(int fd);

/**
 * Drops the cached pages of the byte range [offset, offset + length) of the file open on
 * fd (posix_fadvise with POSIX_FADV_DONTNEED), so that the page cache keeps no copy of data
 * the caller will not read again.
 *
 * fd: descriptor of a regular file. A negative fd does nothing and returns 0.
 * offset: first byte of the range; 64-bit so that ranges beyond 2 GiB work on 32-bit
 *   systems and the interface does not depend on the caller's off_t.
 * length: bytes in the range. 0 or less does nothing and returns 0.
 * sync: if non-zero, the file's data is first flushed with sync_file_cache(), so that
 *   dirty pages, which the kernel does not drop, are dropped too.
 * Returns 0, or -1 if the flush fails or the kernel rejects the advice (for example fd
 * is closed, or a pipe).
 */
TALO_API int drop_file_cache_range(int fd, int64_t offset, int32_t length, int sync);

/**
 * Drops the cached pages of the whole file open on fd: drop_file_cache_range() from offset
 * 0 over the file's current size, with the caller's sync flag. Files larger than 2 GiB are
 * covered whole. An empty file does nothing (not even the flush) and returns 0.
 *
 * Returns 0, or -1 if fd is negative, its status cannot be read, or the range call fails.
 */
TALO_API int drop_file_cache(int fd, int sync);

/**
 * Sets the system clock (CLOCK_REALTIME) to t, then writes t as local broken-down time,
 * with the daylight-saving flag 0, into the RTC. Holds date_mutex throughout; needs the
 * privilege to set the clock.
 *
 * t: seconds since the epoch, UTC, in the caller's time_t. On 32-bit targets that is 32
 *   bits, which ends on 2038-01-19 03:14:07 UTC, unless the program is built with 64-bit time
 *   (-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64, glibc 2.34 or later). libtalo serves both: there
 *   it exports sarv_set_time for a 32-bit time_t and sarv_set_time64 for a 64-bit one, and
 *   this declaration binds a program built with 64-bit time to the second, the way the C
 *   library binds its own time functions. On 64-bit targets time_t is 64 bits and there is
 *   only sarv_set_time. The library itself keeps time in 64 bits on every target.
 * Returns 0 when the clock is set and the RTC written, or when the clock is set and the
 * device has no RTC (none of the three device files exists); -1 if the clock cannot be set
 * (the RTC is then not touched), t has no local time, an RTC exists but does not open (busy
 * with another process, not permitted: the clock is then set, the RTC not), or the RTC write
 * fails (an RTC refuses years it cannot hold).
 */
#if defined(__USE_TIME_BITS64) && defined(__TIMESIZE) && __TIMESIZE == 32
TALO_API int sarv_set_time(time_t t) __asm__("sarv_set_time64");
#else
TALO_API int sarv_set_time(time_t t);
#endif

/**
 * Sets the system clock from the RTC, whose time is taken as local time (the daylight-
 * saving flag is left to mktime). The seconds are set with zero microseconds, together with
 * the kernel's time-zone offset, minutes west of UTC = timezone / 60 (the C library's
 * standard-time offset), daylight-saving type 0. Holds date_mutex throughout; needs the
 * privilege to set the clock.
 *
 * A time set during the hour repeated at the end of summer time reads back one hour off
 * for one of its two occurrences (see the top of this header).
 *
 * Returns 0 when the clock is set, or when the device has no RTC (none of the three device
 * files exists; the clock stays as it is); -1 if an RTC exists but does not open (busy,
 * not permitted), cannot be read, its time is no valid local time, or the clock cannot be
 * set. Times after 2038 work whatever the caller's time_t (the library's is 64-bit), but a
 * program built with a 32-bit time_t cannot read such a clock itself.
 */
TALO_API int sarv_hwclock_s(void);

TALO_END_DECLS

#endif /* TALO_CLOCK_H */
