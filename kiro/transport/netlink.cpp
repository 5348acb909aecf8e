// The netlink transport: sockets of the bus's protocol, one frame per datagram behind a
// 16-byte netlink header whose nlmsg_len is the frame's own length.
#include <kiro.h>

#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "base/alloc.h"
#include "kiro/diag.h"
#include "kiro/transport/sys.h"

namespace {

using kiro::transport::sys;

constexpr std::uint32_t nl_header = 16;

static_assert(sizeof(nlmsghdr) == nl_header);
static_assert(sizeof(sockaddr_nl) == 12);

// NLMSG_SPACE in 64 bits: a stated length near 2^32 must not wrap to a small datagram size.
constexpr std::uint64_t datagram_size(std::uint64_t frame_len)
{
    return (frame_len + nl_header + 3) & ~std::uint64_t{3};
}

static_assert(datagram_size(24) == 40 && datagram_size(25) == 44 &&
              datagram_size(KIRO_MAX_FRAME) == 8232);

sockaddr_nl netlink_address(std::uint32_t port, std::uint32_t groups)
{
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = port;
    addr.nl_groups = groups;
    return addr;
}

// A frame buffer of the endpoint and its header fit in this without a heap allocation.
constexpr std::size_t stack_area = datagram_size(KIRO_MAX_FRAME);

} // namespace

extern "C" int network_init(void)
{
    const int fd =
        sys()->socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, kiro::transport::netlink_protocol());
    if (fd < 0) {
        KIRO_DIAG_ERRNO("socket");
        return -1;
    }
    return fd;
}

extern "C" int network_set_nonblocking(int fd)
{
    const int flags = sys()->fcntl_getfl(fd);
    if (flags < 0) {
        KIRO_DIAG_ERRNO("fcntl F_GETFL");
        return -1;
    }
    if (sys()->fcntl_setfl(fd, flags | O_NONBLOCK) < 0) {
        KIRO_DIAG_ERRNO("fcntl F_SETFL O_NONBLOCK");
        return -1;
    }
    return 0;
}

extern "C" int network_set_rcvbuf(int fd, int32_t size)
{
    const int value = size;
    if (sys()->setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, sizeof value) < 0) {
        KIRO_DIAG_ERRNO("setsockopt SO_RCVBUF");
        return -1;
    }
    return 0;
}

extern "C" int network_set_sndtimeo(int fd, uint32_t ms)
{
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    // ms * 1000 needs more than 32 bits above 4294967 ms.
    tv.tv_usec = static_cast<suseconds_t>((std::uint64_t{ms} * 1000) % 1000000);
    if (sys()->setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) < 0) {
        KIRO_DIAG_ERRNO("setsockopt SO_SNDTIMEO");
        return -1;
    }
    return 0;
}

extern "C" int network_bind(int fd, uint32_t port, uint32_t groups)
{
    const sockaddr_nl addr = netlink_address(port, groups);
    if (sys()->bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) < 0) {
        KIRO_DIAG_ERRNO("bind");
        return -1;
    }
    return 0;
}

extern "C" int network_send(int fd, const void *data, uint32_t len, uint32_t dst_port,
                            uint32_t dst_groups, uint32_t src_id)
{
    if (fd < 0 || data == nullptr) {
        errno = EINVAL;
        KIRO_DIAG_ERRNO("sock_send_netlink(): invalid parameter");
        return -1;
    }
    const std::uint64_t total = datagram_size(len);
    if (total > INT32_MAX) {
        errno = EMSGSIZE;
        KIRO_DIAG_ERRNO("sendto error");
        return -1;
    }
    // The datagram is gathered by the kernel from the header, the frame and the pad, so the
    // frame is never copied here.
    nlmsghdr header{};
    header.nlmsg_len = len;
    header.nlmsg_pid = src_id;
    static constexpr std::uint8_t pad[4] = {0, 0, 0, 0};
    iovec parts[3] = {
        {&header, nl_header},
        {const_cast<void *>(data), len},
        {const_cast<std::uint8_t *>(pad), static_cast<std::size_t>(total - nl_header - len)},
    };
    sockaddr_nl dst = netlink_address(dst_port, dst_groups);
    msghdr msg{};
    msg.msg_name = &dst;
    msg.msg_namelen = sizeof dst;
    msg.msg_iov = parts;
    msg.msg_iovlen = 3;
    const ssize_t sent = sys()->sendmsg(fd, &msg, 0);
    if (sent < 0) {
        // Without a kernel side of the protocol, a group send reaches the group and is then
        // refused for port 0: it has been delivered.
        if (dst_port == 0 && dst_groups != 0 && errno == ECONNREFUSED)
            return 0;
        KIRO_DIAG_ERRNO("sendto error");
        return -1;
    }
    if (static_cast<std::uint64_t>(sent) != total) {
        KIRO_DIAG("sendto return %d, buflen:%u \n", static_cast<int>(sent),
                  static_cast<unsigned>(total));
        KIRO_DIAG_ERRNO("sendto unfinished");
        return -1;
    }
    return 0;
}

extern "C" int network_receive(int fd, void *buf, uint32_t size, uint32_t *out_len,
                               uint32_t *out_port)
{
    if (fd < 0 || buf == nullptr || out_len == nullptr || out_port == nullptr) {
        errno = EINVAL;
        KIRO_DIAG_ERRNO("sock_receive_netlink(): invalid parameter");
        return -1;
    }
    // The datagram lands in a receive area first: a datagram that is refused never reaches
    // buf, and nothing past the frame is ever copied into it. Its size is counted in 64 bits:
    // on a 32-bit target, a capacity near 4 GiB leaves no room for the header.
    const std::uint64_t wanted = std::uint64_t{size} + nl_header;
    alignas(nlmsghdr) std::array<std::uint8_t, stack_area> local;
    std::unique_ptr<std::uint8_t[]> heap;
    std::uint8_t *area = local.data();
    if (wanted > local.size()) {
        if (wanted <= SIZE_MAX)
            heap.reset(new (base::may_fail) std::uint8_t[static_cast<std::size_t>(wanted)]);
        if (!heap) {
            errno = ENOMEM;
            KIRO_DIAG_ERRNO("sock_receive_netlink(): failed to malloc for rcv_buf");
            return -1;
        }
        area = heap.get();
    }
    // A datagram shorter than a netlink header states length 0.
    std::memset(area, 0, nl_header);

    sockaddr_nl src{};
    iovec part{area, static_cast<std::size_t>(wanted)};
    msghdr msg{};
    msg.msg_name = &src;
    msg.msg_namelen = sizeof src;
    msg.msg_iov = &part;
    msg.msg_iovlen = 1;
    const ssize_t got = sys()->recvmsg(fd, &msg, MSG_TRUNC);
    if (got < 0) {
        // Nothing waits; or the socket's queue overflowed and the kernel dropped frames for
        // it (reported once, ahead of the frames that still wait): the caller tells them
        // apart by errno.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)
            return -1;
        KIRO_DIAG_ERRNO("recv");
        return -1;
    }
    if (msg.msg_namelen != sizeof src) {
        errno = EPROTO;
        KIRO_DIAG_ERRNO("recv");
        return -1;
    }
    std::uint32_t stated;
    std::memcpy(&stated, area, sizeof stated);
    *out_len = stated;
    if (datagram_size(stated) != static_cast<std::uint64_t>(got)) {
        errno = EPROTO;
        KIRO_DIAG_ERRNO("recv_len != NLMSG_SPACE(*recv_buflen)");
        return -1;
    }
    if (stated <= size)
        std::memcpy(buf, area + nl_header, stated);
    *out_port = src.nl_pid;
    return 0;
}

extern "C" int network_release(int fd)
{
    return sys()->close(fd);
}
