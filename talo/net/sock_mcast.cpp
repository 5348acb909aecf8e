// IPv4 multicast membership and sending options. Addresses arrive in network order.
#include <talo/net.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include "talo/net/socket_seam.h"

namespace {

int membership(int fd, int option, uint32_t interface_addr, uint32_t group_addr)
{
    ip_mreq req{};
    req.imr_multiaddr.s_addr = group_addr;
    req.imr_interface.s_addr = interface_addr;
    return talo::net::sys()->setsockopt(fd, IPPROTO_IP, option, &req, sizeof req);
}

} // namespace

extern "C" {

int sock_mcast_group(int fd, uint32_t interface_addr, uint32_t group_addr)
{
    return membership(fd, IP_ADD_MEMBERSHIP, interface_addr, group_addr);
}

int sock_mcast_leave_group(int fd, uint32_t interface_addr, uint32_t group_addr)
{
    return membership(fd, IP_DROP_MEMBERSHIP, interface_addr, group_addr);
}

int sock_mcast_if(int fd, uint32_t interface_addr)
{
    in_addr addr{};
    addr.s_addr = interface_addr;
    return talo::net::sys()->setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &addr, sizeof addr);
}

int sock_mcast_ttl(int fd, uint8_t ttl)
{
    const unsigned char value = ttl;
    return talo::net::sys()->setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof value);
}

} // extern "C"
