// The ARP probe: one request on an Ethernet interface, then a wait for a reply that tells
// whether another host uses the address.
#include <talo/clock.h>
#include <talo/net.h>

#include "talo/net/arp_reply.h"

#include "base/unique_fd.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

namespace {

constexpr int in_use = 0;
constexpr int free_or_failed = 1;

constexpr std::size_t frame_len = 60;
constexpr std::size_t arp_len = 42; // Ethernet header and the ARP body, without padding
constexpr std::size_t mac_len = 6;

// Offsets in the frame.
constexpr std::size_t dst_mac_at = 0;
constexpr std::size_t src_mac_at = 6;
constexpr std::size_t ether_type_at = 12;
constexpr std::size_t hw_type_at = 14;
constexpr std::size_t proto_type_at = 16;
constexpr std::size_t hw_len_at = 18;
constexpr std::size_t proto_len_at = 19;
constexpr std::size_t op_at = 20;
constexpr std::size_t sender_mac_at = 22;
constexpr std::size_t sender_ip_at = 28;
constexpr std::size_t target_ip_at = 38;

constexpr uint16_t op_request = 1;
constexpr uint16_t op_reply = 2;

// The SOCK_PACKET address names the interface in a 14-byte field that the kernel reads
// only up to its last byte, which it forces to NUL: 13 characters are all it can take.
constexpr std::size_t max_ifname = sizeof(sockaddr_pkt::spkt_device) - 1;

using frame = std::array<uint8_t, frame_len>;

void put_be16(frame &f, std::size_t at, uint16_t v)
{
    f[at] = static_cast<uint8_t>(v >> 8);
    f[at + 1] = static_cast<uint8_t>(v);
}

frame build_request(uint32_t test_addr, uint32_t own_addr, const uint8_t *own_mac)
{
    frame f{};
    std::memset(&f[dst_mac_at], 0xFF, mac_len);
    std::memcpy(&f[src_mac_at], own_mac, mac_len);
    put_be16(f, ether_type_at, ETH_P_ARP);
    put_be16(f, hw_type_at, 1); // Ethernet
    put_be16(f, proto_type_at, ETH_P_IP);
    f[hw_len_at] = mac_len;
    f[proto_len_at] = 4;
    put_be16(f, op_at, op_request);
    std::memcpy(&f[sender_mac_at], own_mac, mac_len);
    std::memcpy(&f[sender_ip_at], &own_addr, 4); // network order already
    // Target MAC and the padding stay zero.
    std::memcpy(&f[target_ip_at], &test_addr, 4);
    return f;
}

sockaddr_pkt device_address(const char *ifname)
{
    sockaddr_pkt addr{};
    std::memcpy(addr.spkt_device, ifname, std::strlen(ifname));
    return addr;
}

// Waits for input up to wait_ms. Returns 1 when a frame can be read, 0 on time-out, 2
// when the wait was cut short (a signal, a lack of memory) and -1 on a failure that ends
// the probe.
int wait_input(int fd, int64_t wait_ms)
{
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(wait_ms));
    if (n == 0)
        return 0;
    if (n > 0)
        return (p.revents & POLLIN) != 0 ? 1 : -1; // an error condition on the socket
    return errno == EINTR || errno == ENOMEM ? 2 : -1;
}

// Reads one frame and tells on which interface it arrived. Returns its length or -1.
ssize_t read_frame(int fd, frame &f, sockaddr_pkt &from)
{
    for (;;) {
        socklen_t from_len = sizeof from;
        const ssize_t n =
            recvfrom(fd, f.data(), f.size(), 0, reinterpret_cast<sockaddr *>(&from), &from_len);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

bool arrived_on(const sockaddr_pkt &from, const char *ifname)
{
    const std::size_t len = std::strlen(ifname);
    return strnlen(reinterpret_cast<const char *>(from.spkt_device), sizeof from.spkt_device) ==
               len &&
           std::memcmp(from.spkt_device, ifname, len) == 0;
}

int probe(int fd, uint32_t test_addr, const uint8_t *safe_mac, uint32_t own_addr,
          const uint8_t *own_mac, const char *ifname, uint32_t timeout_ms)
{
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        return free_or_failed;
    const frame request = build_request(test_addr, own_addr, own_mac);
    const sockaddr_pkt to = device_address(ifname);
    // A plain 16-byte sockaddr: the kernel takes the protocol from the frame itself.
    if (sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr *>(&to),
               sizeof(sockaddr)) < 0)
        return free_or_failed;

    // Every wait runs to one deadline on the monotonic clock: frames that are not the answer,
    // however many, take nothing off the time the answer has.
    const int64_t deadline_us =
        sarv_get_us() + int64_t{std::min<uint32_t>(timeout_ms, INT_MAX)} * 1000;
    do {
        const int64_t left_us = deadline_us - sarv_get_us();
        // Rounded up, so that no wait ends just before the deadline.
        const int64_t wait_ms = left_us <= 0 ? 0 : (left_us + 999) / 1000;
        const int ready = wait_input(fd, wait_ms);
        if (ready < 0)
            return free_or_failed;
        if (ready == 1) {
            frame reply{};
            sockaddr_pkt from{};
            const ssize_t len = read_frame(fd, reply, from);
            if (len < 0)
                return free_or_failed;
            // The socket hears every interface; only a reply on the probed one counts.
            const auto verdict = talo::net::check_reply(reply.data(), static_cast<std::size_t>(len),
                                                        test_addr, safe_mac);
            if (arrived_on(from, ifname) && verdict != talo::net::reply_verdict::other_frame)
                return verdict == talo::net::reply_verdict::in_use ? in_use : free_or_failed;
        }
    } while (sarv_get_us() < deadline_us);
    return free_or_failed;
}

} // namespace

namespace talo::net {

reply_verdict check_reply(const uint8_t *frame, std::size_t len, uint32_t test_addr,
                          const uint8_t *safe_mac)
{
    if (len < arp_len || (frame[op_at] << 8 | frame[op_at + 1]) != op_reply ||
        std::memcmp(&frame[sender_ip_at], &test_addr, 4) != 0)
        return reply_verdict::other_frame;
    if (safe_mac != nullptr && std::memcmp(&frame[sender_mac_at], safe_mac, mac_len) == 0)
        return reply_verdict::safe;
    return reply_verdict::in_use;
}

} // namespace talo::net

extern "C" int arpping(uint32_t test_addr, const uint8_t *safe_mac, uint32_t own_addr,
                       const uint8_t *own_mac, const char *ifname, uint32_t timeout_ms)
{
    // A longer name would be cut, and the probe could go out on another interface whose
    // name starts with the same 13 characters.
    if (own_mac == nullptr || ifname == nullptr || strnlen(ifname, max_ifname + 1) > max_ifname)
        return free_or_failed;
    base::unique_fd fd(socket(AF_PACKET, SOCK_PACKET, htons(ETH_P_ARP)));
    if (!fd)
        return -1;
    return probe(fd.get(), test_addr, safe_mac, own_addr, own_mac, ifname, timeout_ms);
}
