// A plain netlink socket of the bus's protocol for the tests: it sees the datagrams
// endpoints put on the wire, and sends datagrams that no endpoint would send.
#ifndef TESTS_KIRO_RAW_NETLINK_H
#define TESTS_KIRO_RAW_NETLINK_H

#include <kiro.h>

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/le.h"
#include "base/unique_fd.h"
#include "kiro/transport/sys.h"

namespace bus_test {

using namespace std::chrono_literals;

struct received {
    std::vector<std::uint8_t> bytes; // the whole datagram
    std::uint32_t port = 0;          // sender's port
    std::uint32_t groups = 0;        // the group it was sent to, 0 for a unicast

    std::uint32_t stated() const { return base::load_le32(bytes.data()); }
    const std::uint8_t *frame() const { return bytes.data() + 16; }
    std::uint32_t mid() const { return base::load_le16(frame() + 16); }
    std::uint32_t msg_len() const { return base::load_le16(frame() + 18); }
    std::uint32_t src_id() const { return base::load_le32(frame() + 8); }
    std::uint32_t dst_id() const { return base::load_le32(frame() + 12); }
    std::vector<std::uint32_t> ids() const
    {
        std::vector<std::uint32_t> v;
        for (std::uint32_t i = 0; i + 4 <= msg_len(); i += 4)
            v.push_back(base::load_le32(frame() + 20 + i));
        return v;
    }
};

// A frame as an endpoint packs it.
inline std::vector<std::uint8_t> make_frame(std::uint32_t src, std::uint32_t dst, std::uint16_t mid,
                                            const std::string &payload)
{
    std::vector<std::uint8_t> f(KIRO_MSG_LEN(payload.size()), 0);
    auto *hdr = reinterpret_cast<kiro_msg_hdr *>(f.data());
    kiro_msg_build_header(hdr, src, dst, mid, static_cast<std::uint16_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), f.begin() + 20);
    kiro_msg_set_crc(hdr);
    return f;
}

// The datagram around a frame: netlink header stating `stated` bytes, the frame, the pad.
inline std::vector<std::uint8_t> make_datagram(const std::vector<std::uint8_t> &frame,
                                               std::uint32_t pid,
                                               std::optional<std::uint32_t> stated = std::nullopt)
{
    // Sized once: growing a 16-byte vector by insert trips g++ 12's -Warray-bounds at -O3.
    std::vector<std::uint8_t> d((16 + frame.size() + 3) & ~std::size_t{3}, 0);
    base::store_le32(d.data(), stated ? *stated : static_cast<std::uint32_t>(frame.size()));
    base::store_le32(d.data() + 12, pid);
    std::copy(frame.begin(), frame.end(), d.begin() + 16);
    return d;
}

class raw_socket {
public:
    // Bound to port (0: the kernel picks one at the first send) and the group mask.
    explicit raw_socket(std::uint32_t port = 0, std::uint32_t groups = 0)
        : fd_(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, kiro::transport::netlink_protocol()))
    {
        if (fd_ && (port != 0 || groups != 0)) {
            sockaddr_nl addr{};
            addr.nl_family = AF_NETLINK;
            addr.nl_pid = port;
            addr.nl_groups = groups;
            if (bind(fd_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
                fd_.reset();
        }
    }

    bool ok() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }

    // The port the socket has (after its first send, for an unbound one).
    std::uint32_t port() const
    {
        sockaddr_nl addr{};
        socklen_t size = sizeof addr;
        getsockname(fd_.get(), reinterpret_cast<sockaddr *>(&addr), &size);
        return addr.nl_pid;
    }

    bool send(const std::vector<std::uint8_t> &datagram, std::uint32_t port,
              std::uint32_t groups = 0) const
    {
        sockaddr_nl to{};
        to.nl_family = AF_NETLINK;
        to.nl_pid = port;
        to.nl_groups = groups;
        return sendto(fd_.get(), datagram.data(), datagram.size(), 0,
                      reinterpret_cast<sockaddr *>(&to),
                      sizeof to) == static_cast<ssize_t>(datagram.size());
    }

    // The next datagram, if one arrives within timeout.
    std::optional<received> receive(std::chrono::milliseconds timeout = 1s) const
    {
        pollfd p{fd_.get(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
            return std::nullopt;
        received r;
        r.bytes.resize(65536);
        sockaddr_nl from{};
        socklen_t size = sizeof from;
        const ssize_t n = recvfrom(fd_.get(), r.bytes.data(), r.bytes.size(), 0,
                                   reinterpret_cast<sockaddr *>(&from), &size);
        if (n < 0)
            return std::nullopt;
        r.bytes.resize(static_cast<std::size_t>(n));
        r.port = from.nl_pid;
        r.groups = from.nl_groups;
        return r;
    }

    // Reads and drops whatever is waiting.
    void drain() const
    {
        while (receive(0ms)) {
        }
    }

private:
    base::unique_fd fd_;
};

// Endpoints that are destroyed when the test ends, whatever happens.
struct endpoint_deleter {
    void operator()(kiro_handler *h) const { kiro_destroy_handler(h); }
};
using endpoint_ptr = std::unique_ptr<kiro_handler, endpoint_deleter>;

// The port of a netlink socket (for one never bound, known once it has sent).
inline std::uint32_t port_of(int fd)
{
    sockaddr_nl addr{};
    socklen_t size = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &size);
    return addr.nl_pid;
}

// The port of an endpoint's local send socket.
inline std::uint32_t local_send_port(const kiro_handler *h)
{
    return port_of(h->ls_fd);
}

} // namespace bus_test

#endif // TESTS_KIRO_RAW_NETLINK_H
