/*
 * Runs a program as a child process and lets the caller read its output and error streams line by
 * line, each with a time limit. The constructor forks and executes; both line readers share one
 * helper but keep their own descriptor and buffer. A positive pid_ means a child not yet reaped,
 * which is what wait() and the destructor go by.
 */
#include "support/child_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

namespace support {

namespace {

// Bytes after the newline stay in buf for the next call: "ab\ncd" gives "ab" and keeps "cd".
std::optional<std::string> next_line(int fd, std::string &buf, std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto nl = buf.find('\n');
        if (nl != std::string::npos) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            return line;
        }
        // Measured against a fixed deadline, so output that trickles in cannot extend the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (fd < 0 || poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0)
            return std::nullopt;
        char chunk[4096];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return std::nullopt;
        buf.append(chunk, static_cast<std::size_t>(n));
    }
}

} // namespace

child_program::child_program(const std::string &path, const std::vector<std::string> &args)
{
    int out[2], err[2];
    // Close-on-exec drops the child's original pipe ends at execv; the dup2 copies stay open.
    if (pipe2(out, O_CLOEXEC) != 0)
        return;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return;
    }
    // Prepared before fork: the child only duplicates descriptors and executes.
    std::vector<std::string> strings{path};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &s : strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        execv(path.c_str(), argv.data());
        // Reached only if execv fails.
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
}

child_program::~child_program()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {out_, err_})
        if (fd >= 0)
            close(fd);
}

std::optional<std::string> child_program::out_line(std::chrono::milliseconds timeout)
{
    return next_line(out_, out_buf_, timeout);
}

std::optional<std::string> child_program::err_line(std::chrono::milliseconds timeout)
{
    return next_line(err_, err_buf_, timeout);
}

int child_program::wait(std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // Keeps the destructor from killing a process that has since been given the same id.
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (std::chrono::steady_clock::now() >= until)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1;
}

} // namespace support
