// A forked child process for the multi-process bus tests, with a message channel to the
// parent (a SOCK_SEQPACKET pair, so every say() arrives as one hear()). The child inherits
// the test program's network namespace. It is killed and reaped when the object goes.
#ifndef TESTS_KIRO_CHILD_PROCESS_H
#define TESTS_KIRO_CHILD_PROCESS_H

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

namespace bus_test {

// The child's end of the channel.
class channel {
public:
    explicit channel(int fd) : fd_(fd) {}
    int fd() const { return fd_; }
    void say(const std::string &text) const
    {
        (void)!::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
    }
    // The next message, if one arrives within timeout_ms (-1: wait for it).
    std::optional<std::string> hear(int timeout_ms = -1) const
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return std::nullopt;
        char buf[4096];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            return std::nullopt;
        return std::string(buf, static_cast<std::size_t>(n));
    }

private:
    int fd_;
};

class child_process {
public:
    // Runs fn(channel) in a child; its result is the child's exit status.
    template <typename Fn> explicit child_process(Fn &&fn)
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
            return;
        std::fflush(stdout);
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            const int status = std::forward<Fn>(fn)(channel(fds[1]));
            std::fflush(stdout);
            _exit(status);
        }
        close(fds[1]);
        fd_ = fds[0];
    }
    ~child_process()
    {
        kill_now();
        if (fd_ >= 0)
            close(fd_);
    }
    child_process(const child_process &) = delete;
    child_process &operator=(const child_process &) = delete;

    bool ok() const { return pid_ > 0 && fd_ >= 0; }
    pid_t pid() const { return pid_; }

    void say(const std::string &text) const { channel(fd_).say(text); }
    std::optional<std::string>
    hear(std::chrono::milliseconds timeout = std::chrono::seconds(3)) const
    {
        return channel(fd_).hear(static_cast<int>(timeout.count()));
    }

    // Waits for the child to end; its exit status, or -1 (killed or not ended in time).
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (pid_ > 0) {
            int status = 0;
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (r < 0 || std::chrono::steady_clock::now() > until)
                return -1;
            usleep(1000);
        }
        return -1;
    }

    // Ends the child at once, without giving it a chance to say goodbye on the bus.
    void kill_now()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

} // namespace bus_test

#endif // TESTS_KIRO_CHILD_PROCESS_H
