// sarv_system: run a shell command and wait for it, the way system(3) does, but with no
// descriptor above 2 leaking into the command.
#include <talo/clock.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>

#include "base/lock.h"

namespace {

// SIGINT and SIGQUIT are ignored process-wide while any command runs. Their actions are
// shared by every thread, so overlapping calls count themselves in: the first one in saves
// the caller's actions and ignores the signals, the last one out puts the actions back.
// (Each call saving and restoring on its own would let a call that started while another
// had them ignored save "ignore", and put it back after the other had restored them.)
struct shared_ignore {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    int calls = 0;
    struct sigaction int_action {};
    struct sigaction quit_action {};
};

constinit shared_ignore ignored;

// The signal state one call changes for the time its command runs.
class signal_state {
public:
    // Ignores SIGINT and SIGQUIT (counting this call in) and blocks SIGCHLD for the calling
    // thread, remembering what the command must get back.
    void divert()
    {
        {
            const base::mutex_lock lock(ignored.mutex);
            if (ignored.calls++ == 0) {
                struct sigaction ignore {};
                ignore.sa_handler = SIG_IGN;
                sigemptyset(&ignore.sa_mask);
                sigaction(SIGINT, &ignore, &ignored.int_action);
                sigaction(SIGQUIT, &ignore, &ignored.quit_action);
            }
            int_ = ignored.int_action;
            quit_ = ignored.quit_action;
        }
        sigset_t chld;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        pthread_sigmask(SIG_BLOCK, &chld, &mask_);
    }

    // Counts this call out (the last one restores the actions) and restores the mask.
    void restore() const
    {
        {
            const base::mutex_lock lock(ignored.mutex);
            if (--ignored.calls == 0) {
                sigaction(SIGINT, &ignored.int_action, nullptr);
                sigaction(SIGQUIT, &ignored.quit_action, nullptr);
            }
        }
        pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    }

    // The caller's actions and mask for the command, in the child between fork and exec:
    // async-signal-safe calls only.
    void give_to_child() const
    {
        sigaction(SIGINT, &int_, nullptr);
        sigaction(SIGQUIT, &quit_, nullptr);
        pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    }

private:
    sigset_t mask_{};
    struct sigaction int_ {};
    struct sigaction quit_ {};
};

// One past the highest descriptor the child must close: the soft RLIMIT_NOFILE limit. Read
// before fork, as getrlimit is not async-signal-safe. The kernel keeps that limit below
// its nr_open ceiling, so it fits an int; if it cannot be read, everything goes.
unsigned int fd_limit()
{
    struct rlimit lim {};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur > static_cast<rlim_t>(INT_MAX))
        return INT_MAX;
    return static_cast<unsigned int>(lim.rlim_cur);
}

// Closes the open descriptors in [3, limit) named by /proc/self/fd, reading the directory
// with getdents64 into a stack buffer (no allocation after fork). False if the directory
// cannot be read, so that the caller falls back.
bool close_listed_fds(unsigned int limit)
{
    const int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    alignas(struct dirent64) char buf[4096];
    for (;;) {
        const ssize_t n = getdents64(dir, buf, sizeof buf);
        if (n < 0) {
            close(dir);
            return false;
        }
        if (n == 0)
            break;
        for (ssize_t pos = 0; pos < n;) {
            const auto *entry = reinterpret_cast<const struct dirent64 *>(buf + pos);
            pos += entry->d_reclen;
            unsigned long fd = 0;
            const char *c = entry->d_name;
            if (*c < '0' || *c > '9')
                continue; // "." and ".."
            for (; *c >= '0' && *c <= '9'; ++c)
                fd = fd * 10 + static_cast<unsigned long>(*c - '0');
            if (fd >= 3 && fd < limit && fd != static_cast<unsigned long>(dir))
                close(static_cast<int>(fd));
        }
    }
    close(dir);
    return true;
}

// Closes every descriptor from 3 up to, not including, limit. close_range does it in one
// call; kernels before 5.9 lack it, so then only the open descriptors are visited, and the
// plain loop is the last resort (a huge limit would make it the slow path).
void close_fds_from_3(unsigned int limit)
{
    if (limit <= 3)
        return;
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, limit - 1, 0U) == 0)
        return;
#endif
    if (close_listed_fds(limit))
        return;
    for (unsigned int fd = 3; fd < limit; ++fd)
        close(static_cast<int>(fd));
}

[[noreturn]] void exec_shell(const char *cmd, const signal_state &signals, unsigned int limit)
{
    signals.give_to_child();
    close_fds_from_3(limit);
    execl("/bin/sh", "sh", "-c", cmd, static_cast<char *>(nullptr));
    _exit(127);
}

// What a caller cancelled while it waits leaves behind: the command, and its count in the
// signal state.
struct running_command {
    pid_t pid;
    const signal_state *signals;
};

// Runs when the caller is cancelled inside waitpid, as a careful system() does: the command
// is killed and reaped, so that no zombie is left, and the signal state is put back.
void end_on_cancel(void *arg)
{
    const auto *cmd = static_cast<const running_command *>(arg);
    const base::no_cancel no_cancel; // the wait below must not be cancelled again
    kill(cmd->pid, SIGKILL);
    while (waitpid(cmd->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    cmd->signals->restore();
}

// Waits for the command to end. A handler that interrupts the wait must not end it early:
// the command is still running. waitpid is a cancellation point.
void wait_for(pid_t pid, const signal_state &signals)
{
    running_command cmd{pid, &signals};
    pthread_cleanup_push(end_on_cancel, &cmd);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pthread_cleanup_pop(0);
}

} // namespace

extern "C" int sarv_system(const char *cmd)
{
    if (cmd == nullptr)
        return -1;

    signal_state signals;
    signals.divert();
    const unsigned int limit = fd_limit();

    const pid_t pid = fork();
    if (pid == 0)
        exec_shell(cmd, signals, limit);
    if (pid < 0) {
        signals.restore();
        return -1;
    }
    wait_for(pid, signals);
    signals.restore();
    return 0;
}
