// The real system calls behind the transport seam, and the protocol setting.
#include "kiro/transport/sys.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#ifndef KIRO_NETLINK_PROTOCOL_DEFAULT
#error "the build sets KIRO_NETLINK_PROTOCOL_DEFAULT (CMake option KIRO_NETLINK_PROTOCOL)"
#endif

namespace kiro::transport {

namespace {

int real_socket(int domain, int type, int protocol)
{
    return ::socket(domain, type, protocol);
}

int real_setsockopt(int fd, int level, int name, const void *value, socklen_t size)
{
    return ::setsockopt(fd, level, name, value, size);
}

// fcntl is variadic, so reading and setting the flags each get a fixed signature that a table
// entry can point to.
int real_fcntl_getfl(int fd)
{
    return ::fcntl(fd, F_GETFL);
}
int real_fcntl_setfl(int fd, int flags)
{
    return ::fcntl(fd, F_SETFL, flags);
}

int real_bind(int fd, const sockaddr *addr, socklen_t size)
{
    return ::bind(fd, addr, size);
}

// errno stays as the call set it; network_send tests it for ECONNREFUSED after a group send.
ssize_t real_sendmsg(int fd, const msghdr *msg, int flags)
{
    return ::sendmsg(fd, msg, flags);
}
ssize_t real_recvmsg(int fd, msghdr *msg, int flags)
{
    return ::recvmsg(fd, msg, flags);
}

int real_close(int fd)
{
    return ::close(fd);
}

// Filled by position, in the field order of sys_ops; real_fcntl_getfl and real_close share a
// signature, so swapping them would still compile.
constexpr sys_ops real_table{
    real_socket, real_setsockopt, real_fcntl_getfl, real_fcntl_setfl,
    real_bind,   real_sendmsg,    real_recvmsg,     real_close,
};

base::seam<sys_ops> current{real_table};

} // namespace

const sys_ops &sys_real()
{
    return real_table;
}

base::seam<sys_ops> &sys()
{
    return current;
}

int netlink_protocol_default()
{
    return KIRO_NETLINK_PROTOCOL_DEFAULT;
}

int netlink_protocol()
{
    const char *text = std::getenv("KIRO_NETLINK_PROTOCOL");
    // Without the empty test, strtol would return 0 with end at the terminator, selecting protocol
    // 0.
    if (text != nullptr && *text != '\0') {
        char *end = nullptr;
        const long value = std::strtol(text, &end, 10);
        // "16" gives 16; "16x" leaves end at the x and "32" is out of range, so both yield the
        // default.
        if (*end == '\0' && value >= 0 && value <= 31)
            return static_cast<int>(value);
    }
    return netlink_protocol_default();
}

} // namespace kiro::transport
