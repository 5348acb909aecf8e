// IPv4 UDP and TCP sockets: creation, blocking mode, broadcast, the local address and
// port, and adding a descriptor to a select() set.
#include <talo/net.h>

#include "talo/net/socket_seam.h"
#include "base/unique_fd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdio>

namespace {

int create_ipv4(int type, uint32_t addr, uint16_t port)
{
    base::unique_fd fd(talo::net::sys()->socket(AF_INET, type, 0));
    if (!fd) {
        std::perror("socket()");
        return -1;
    }
    if (port == 0)
        return fd.release();
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(addr);
    local.sin_port = htons(port);
    if (talo::net::sys()->bind(fd.get(), reinterpret_cast<const sockaddr *>(&local),
                               sizeof local) != 0) {
        std::perror("bind()");
        return -1;
    }
    return fd.release();
}

int set_non_block(int fd, int on)
{
    return talo::net::sys()->set_non_block(fd, on);
}

// The local IPv4 address of fd, or false.
bool local_ipv4(int fd, sockaddr_in *local)
{
    sockaddr_storage storage{};
    socklen_t len = sizeof storage;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &len) != 0 ||
        storage.ss_family != AF_INET || len < sizeof(sockaddr_in))
        return false;
    *local = *reinterpret_cast<const sockaddr_in *>(&storage);
    return true;
}

} // namespace

extern "C" {

int sock_create_udp(uint32_t addr, uint16_t port)
{
    return create_ipv4(SOCK_DGRAM, addr, port);
}

int sock_create_tcp(uint32_t addr, uint16_t port)
{
    return create_ipv4(SOCK_STREAM, addr, port);
}

int sock_non_block(int fd)
{
    return set_non_block(fd, 1);
}

int sock_block(int fd)
{
    return set_non_block(fd, 0);
}

int sock_broad_cast(int fd)
{
    const int on = 1;
    return talo::net::sys()->setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
}

uint16_t sock_port_get(int fd)
{
    sockaddr_in local{};
    if (!local_ipv4(fd, &local))
        return 65535;
    return ntohs(local.sin_port);
}

uint32_t sock_addr_get(int fd)
{
    sockaddr_in local{};
    if (!local_ipv4(fd, &local))
        return UINT32_MAX;
    return ntohl(local.sin_addr.s_addr);
}

int sock_fd_add(int fd, int max_fd, fd_set *set)
{
    // select() sets hold 1024 descriptors; 0 is standard input, never one of ours.
    if (set == nullptr || fd < 1 || fd >= FD_SETSIZE)
        return max_fd;
    FD_SET(fd, set);
    return fd > max_fd ? fd : max_fd;
}

} // extern "C"
