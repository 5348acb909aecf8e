/*
 * Fills a pipe to the last byte so that a later write blocks, and can drain it from a separate
 * thread; it also points standard output at another descriptor. The pipe's destructor stops and
 * joins the drainer before it closes the descriptors the drainer reads.
 */
#include "support/full_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace support {

full_pipe::full_pipe()
{
    if (pipe2(fds_, O_CLOEXEC) != 0) {
        fds_[0] = fds_[1] = -1;
        return;
    }
    // Filled without blocking, then made blocking again.
    const int flags = fcntl(fds_[1], F_GETFL);
    fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
    static const char chunk[4096] = {};
    while (write(fds_[1], chunk, sizeof chunk) > 0 || errno == EINTR) {
    }
    // A 4096-byte write fails when less room than that is left, so single bytes fill the rest.
    while (write(fds_[1], chunk, 1) > 0 || errno == EINTR) {
    }
    fcntl(fds_[1], F_SETFL, flags);
}

full_pipe::~full_pipe()
{
    stop_ = true;
    if (drainer_.joinable())
        drainer_.join();
    for (int fd : fds_)
        if (fd >= 0)
            close(fd);
}

void full_pipe::drain()
{
    if (drainer_.joinable() || !ok())
        return;
    drainer_ = std::thread([this] {
        char buf[4096];
        while (!stop_) {
            pollfd p{fds_[0], POLLIN, 0};
            if (poll(&p, 1, 10) > 0 && read(fds_[0], buf, sizeof buf) < 0 && errno != EINTR)
                return;
        }
    });
}

stdout_to::stdout_to(int fd)
{
    // Text buffered before the switch must still reach the old descriptor.
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
}

stdout_to::~stdout_to()
{
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
}

} // namespace support
