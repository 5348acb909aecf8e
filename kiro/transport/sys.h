// The system calls of the netlink transport, behind one seam so that tests can fail any of
// them, look at what is sent and hand in datagrams of their own. Internal to libkiro.
#ifndef KIRO_TRANSPORT_SYS_H
#define KIRO_TRANSPORT_SYS_H

#include <sys/socket.h>
#include <sys/types.h>

#include "base/seam.h"

namespace kiro::transport {

struct sys_ops {
    int (*socket)(int domain, int type, int protocol);
    int (*setsockopt)(int fd, int level, int name, const void *value, socklen_t size);
    int (*fcntl_getfl)(int fd);
    int (*fcntl_setfl)(int fd, int flags);
    int (*bind)(int fd, const sockaddr *addr, socklen_t size);
    ssize_t (*sendmsg)(int fd, const msghdr *msg, int flags);
    ssize_t (*recvmsg)(int fd, msghdr *msg, int flags);
    int (*close)(int fd);
};

// The real calls.
const sys_ops &sys_real();

// The table in use; starts as sys_real().
base::seam<sys_ops> &sys();

// The netlink protocol of the bus: the build's default (CMake option KIRO_NETLINK_PROTOCOL),
// unless the environment variable KIRO_NETLINK_PROTOCOL holds a number from 0 to 31.
int netlink_protocol();
int netlink_protocol_default();

} // namespace kiro::transport

#endif // KIRO_TRANSPORT_SYS_H
