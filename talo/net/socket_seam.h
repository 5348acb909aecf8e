// The socket calls of libtalo's UDP and TCP helpers, the DNS resolver's query sockets and the
// event loop's wake-up socket, through one seam, so that a test can make any of them fail
// (out of memory, interrupted, no buffer space, refused) and check what the caller does.
// The raw and packet sockets of the ARP probe call the system directly.
#ifndef TALO_NET_SOCKET_SEAM_H
#define TALO_NET_SOCKET_SEAM_H

#include "base/seam.h"

#include <sys/socket.h>
#include <sys/types.h>

namespace talo::net {

struct sys_ops {
    int (*socket)(int domain, int type, int protocol);
    int (*bind)(int fd, const sockaddr *addr, socklen_t len);
    int (*set_non_block)(int fd, int on); // ioctl FIONBIO
    int (*setsockopt)(int fd, int level, int name, const void *value, socklen_t len);
    ssize_t (*sendto)(int fd, const void *buf, size_t len, int flags, const sockaddr *to,
                      socklen_t to_len);
    ssize_t (*recvfrom)(int fd, void *buf, size_t len, int flags, sockaddr *from,
                        socklen_t *from_len);
};

// The calls in use; the real system calls unless a test has swapped them.
base::seam<sys_ops> &sys();

} // namespace talo::net

#endif // TALO_NET_SOCKET_SEAM_H
