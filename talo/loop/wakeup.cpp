// inet_init() and the wake-up socket: a Unix datagram socket bound to a per-process path,
// to which adding a timer sends one byte so that a select() in progress returns.
#include <talo/loop.h>

#include "talo/net/socket_seam.h"
#include "talo/loop/loop_internal.h"
#include "talo/loop/loop_state.h"

#include "base/unique_fd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace talo::loop {

namespace {

sockaddr_un wake_address(const char *path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    return addr;
}

// Opens, configures and binds the wake-up socket; prints why when it cannot.
int open_wakeup(const char *path)
{
    base::unique_fd fd(talo::net::sys()->socket(AF_UNIX, SOCK_DGRAM, 0));
    if (!fd) {
        std::puts("create sock failed!");
        return -1;
    }
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        std::puts("udp set nonblock socket failed!");
        return -1;
    }
    const sockaddr_un addr = wake_address(path);
    if (talo::net::sys()->bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) !=
        0) {
        std::puts("udp set bind socket failed!");
        return -1;
    }
    return fd.release();
}

} // namespace

void wake_loop()
{
    loop_state &s = state();
    const int fd = s.wake_fd.load(std::memory_order_acquire);
    if (fd < 0)
        return;
    // Non-blocking: when the loop has not yet drained earlier wake-ups the byte is
    // dropped, and the loop wakes for those all the same.
    const sockaddr_un addr = wake_address(s.wake_path);
    talo::net::sys()->sendto(fd, " ", 1, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&addr),
                             sizeof addr);
}

void drain_wakeup(int fd)
{
    char discard[32];
    recv(fd, discard, sizeof discard, MSG_DONTWAIT);
}

} // namespace talo::loop

using namespace talo::loop;

extern "C" int inet_init(void)
{
    loop_state &s = state();
    lock_guard guard;
    if (s.initialised) {
        std::puts("inetd has been initialized.");
        return 0;
    }
    // The tables are empty from the start; registrations made before this call stay.
    s.initialised = true;
    if (s.wake_fd.load() >= 0)
        return 0;
    std::snprintf(s.wake_path, sizeof s.wake_path, "/tmp/inet_triger_%d",
                  static_cast<int>(getpid()));
    const int fd = open_wakeup(s.wake_path);
    if (fd < 0) {
        std::puts("init timer_triger_fd error.");
        return -1;
    }
    s.wake_fd.store(fd, std::memory_order_release);
    watch(s, fd);
    return 0;
}
