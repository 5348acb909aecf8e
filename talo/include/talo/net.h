/**
 * @file
 * talo/net.h - socket, multicast and address helpers of libtalo, and the ARP probe.
 *
 * Byte order: sock_create_udp(), sock_create_tcp(), sock_port_get() and sock_addr_get()
 * take and return addresses and ports in host order. Every other address here (the
 * validators, the multicast helpers, arpping()) is a 32-bit value in network order, laid
 * out like in_addr.s_addr: the first octet of the dotted form is the lowest-addressed byte.
 *
 * The socket helpers report failure by their result only, except sock_create_udp() and
 * sock_create_tcp(), which also print the system error to standard error as perror() does
 * ("socket(): ...", "bind(): ...").
 */
#ifndef TALO_NET_H
#define TALO_NET_H

#include <talo/export.h>

#include <stdint.h>
#include <sys/select.h>

TALO_BEGIN_DECLS

/* ---- sockets ------------------------------------------------------------------------- */

/**
 * Opens an IPv4 datagram socket. With port 0 it is returned unbound and addr is ignored;
 * otherwise it is bound to addr:port (both host order).
 * Returns the descriptor, or -1 (a socket whose bind failed is closed).
 */
TALO_API int sock_create_udp(uint32_t addr, uint16_t port);

/** sock_create_udp() for an IPv4 stream socket. */
TALO_API int sock_create_tcp(uint32_t addr, uint16_t port);

/** Sets non-blocking mode (ioctl FIONBIO). Returns the ioctl result: 0, or -1. */
TALO_API int sock_non_block(int fd);

/** Clears non-blocking mode (ioctl FIONBIO). Returns the ioctl result: 0, or -1. */
TALO_API int sock_block(int fd);

/** Enables SO_BROADCAST. Returns the setsockopt result: 0, or -1. */
TALO_API int sock_broad_cast(int fd);

/**
 * Joins the IPv4 multicast group group_addr on the interface whose local address is
 * interface_addr (IP_ADD_MEMBERSHIP). Note the order: the interface comes first.
 * Returns the setsockopt result: 0, or -1 (for example when already a member).
 */
TALO_API int sock_mcast_group(int fd, uint32_t interface_addr, uint32_t group_addr);

/** Leaves the group again (IP_DROP_MEMBERSHIP); the same arguments and result. */
TALO_API int sock_mcast_leave_group(int fd, uint32_t interface_addr, uint32_t group_addr);

/** Sends multicast through the interface with the local address interface_addr
 *  (IP_MULTICAST_IF). Returns the setsockopt result: 0, or -1. */
TALO_API int sock_mcast_if(int fd, uint32_t interface_addr);

/** Sets the multicast time-to-live (IP_MULTICAST_TTL; 0 keeps datagrams on this host).
 *  Returns the setsockopt result: 0, or -1. */
TALO_API int sock_mcast_ttl(int fd, uint8_t ttl);

/** The local port of an IPv4 socket in host order (0 while unbound), or 65535 when the
 *  local address cannot be read (not a socket, not IPv4). */
TALO_API uint16_t sock_port_get(int fd);

/** The local address of an IPv4 socket in host order, or (uint32_t)-1 (0xFFFFFFFF) when it
 *  cannot be read (not a socket, not IPv4). */
TALO_API uint32_t sock_addr_get(int fd);

/**
 * Adds fd to the select() set when fd is from 1 to 1023 and returns the larger of max_fd
 * and fd. Any other fd, and a NULL set, leave the set alone and return max_fd.
 */
TALO_API int sock_fd_add(int fd, int max_fd, fd_set *set);

/**
 * Binds the packet socket fd to the interface ifname, with a link-layer address of family
 * AF_PACKET and the Ethernet protocol protocol (host order; converted). An interface name
 * holds at most 15 characters: a longer ifname is cut to its first 15.
 * Returns 0, or -1 for a negative fd, a NULL ifname, an unknown interface or a failed bind.
 */
TALO_API int sock_bind_to_device(int fd, uint16_t protocol, const char *ifname);

/**
 * Opens an AF_PACKET/SOCK_RAW socket for the Ethernet protocol protocol (host order) and
 * binds it to ifname with sock_bind_to_device().
 * Returns the descriptor, or -1 (the socket is closed when the bind fails).
 */
TALO_API int sock_create_raw(uint16_t protocol, const char *ifname);

/* ---- validators ---------------------------------------------------------------------- */

/** The address class by the first octet: 'A' below 128, 'B' below 192, 'C' below 224,
 *  'D' below 240, else 'E'. */
TALO_API char ip_network_id(uint32_t addr);

/** 1 when the first octet is neither 0 nor 127 and is below 240 (multicast passes), else 0. */
TALO_API int valid_ip_addr(uint32_t addr);

/** 1 when the first octet is from 224 to 239, else 0. */
TALO_API int is_multi_ip(uint32_t addr);

/** 1 when mask is /1 to /32: one bits from the top followed only by zero bits; else 0. */
TALO_API int valid_mask(uint32_t mask);

/**
 * 1 when addr is a usable host address in the network of mask, else 0: addr passes
 * valid_ip_addr() and is not multicast, its network part is neither zero nor all ones (all
 * the mask's bits), and its host part is neither zero (the network address) nor all ones
 * (the broadcast address).
 */
TALO_API int valid_ip_mask_pair(uint32_t addr, uint32_t mask);

/**
 * 0 when an interface configuration is acceptable, else -1: mtu from 576 to 1500, addr
 * valid and not multicast, mask valid, the pair valid (valid_ip_mask_pair), and gateway 0
 * (none) or valid and not multicast. The gateway is not compared with the subnet.
 */
TALO_API int check_valid_param(uint32_t mtu, uint32_t addr, uint32_t mask, uint32_t gateway);

/**
 * 1 for an acceptable domain name, else 0. The name is 1 to 254 characters of A-Z, a-z,
 * 0-9, '_', '.' and '-', followed by nothing but (ignored) white space, and at most 255
 * characters in all; its dot-separated labels are not empty and shorter than 64
 * characters, and it does not end with a dot. NULL gives 0.
 */
TALO_API int valid_domain(const char *name);

/* ---- ARP probe ----------------------------------------------------------------------- */

/**
 * Asks on the Ethernet interface ifname whether a host uses test_addr: sends one ARP
 * request (sender own_mac and own_addr, from an obsolete SOCK_PACKET socket) and waits up
 * to timeout_ms milliseconds for a reply for test_addr that arrives on ifname. Replies on
 * other interfaces do not count. The time-out runs on the monotonic clock from the request:
 * other frames, however many, do not shorten it. A time-out above INT32_MAX is treated as
 * INT32_MAX.
 *
 * safe_mac (6 bytes, may be NULL): a hardware address whose reply does not count as a
 * conflict (the probe's own answer, say). own_mac: 6 bytes. ifname: at most 13
 * characters, the most the packet socket's address holds; a longer name is refused.
 *
 * Returns 0 when another host answered for test_addr (the address is in use); 1 when no
 * reply came in time, when the first reply came from safe_mac, or on any failure after the
 * socket was opened, and also for a NULL own_mac or ifname or a name that is too long
 * (nothing is sent then); -1 when the packet socket cannot be opened (not root).
 * A zero time-out sends the request and returns 1 unless a reply is already waiting.
 */
TALO_API int arpping(uint32_t test_addr, const uint8_t *safe_mac, uint32_t own_addr,
                     const uint8_t *own_mac, const char *ifname, uint32_t timeout_ms);

TALO_END_DECLS

#endif /* TALO_NET_H */
