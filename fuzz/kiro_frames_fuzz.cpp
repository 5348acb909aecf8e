// Drives everything on the bus that reads bytes from another process: the frame check, and
// a received datagram on its way through the transport, the frame check and dispatch into the
// advertise, probe and leave handlers of a real endpoint. The endpoint runs on a scripted
// system (the transport seam), which hands in the fuzz input as the datagram that arrived.
//
// Input: one byte of choices, then the bytes. Choice bit 0 repairs the datagram's lengths and
// the frame's CRC, so that inputs get past the checks into the handlers; bits 1 to 3 pick the
// sender's port (one of eight); bits 4 and 5 pick what is driven.
#include <kiro.h>

#include <linux/netlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/le.h"
#include "kiro/endpoint/endpoint.h"
#include "kiro/transport/sys.h"

namespace {

void require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// The datagram the scripted recvmsg hands in next.
const std::uint8_t *arriving = nullptr;
std::size_t arriving_size = 0;
std::uint32_t arriving_port = 0;

const kiro::transport::sys_ops scripted = {
    [](int, int, int) {
        static int next = 100;
        return next++;
    },
    [](int, int, int, const void *, socklen_t) { return 0; },
    [](int) { return 0; },
    [](int, int) { return 0; },
    [](int, const sockaddr *, socklen_t) { return 0; },
    [](int, const msghdr *msg, int) -> ssize_t {
        ssize_t n = 0;
        for (std::size_t i = 0; i < msg->msg_iovlen; ++i)
            n += static_cast<ssize_t>(msg->msg_iov[i].iov_len);
        return n;
    },
    [](int, msghdr *msg, int flags) -> ssize_t {
        require((flags & MSG_TRUNC) != 0);
        if (arriving == nullptr) {
            errno = EAGAIN;
            return -1;
        }
        const std::size_t room = msg->msg_iov[0].iov_len;
        std::memcpy(msg->msg_iov[0].iov_base, arriving, std::min(room, arriving_size));
        sockaddr_nl from{};
        from.nl_family = AF_NETLINK;
        from.nl_pid = arriving_port;
        std::memcpy(msg->msg_name, &from, sizeof from);
        msg->msg_namelen = sizeof from;
        arriving = nullptr;
        return static_cast<ssize_t>(arriving_size);
    },
    [](int) { return 0; },
};

kiro_handler *endpoint = nullptr;

int on_40(kiro_handler *, const void *payload, std::uint32_t len, std::uint32_t)
{
    // The whole payload is readable.
    volatile std::uint8_t sink = 0;
    for (std::uint32_t i = 0; i < len; ++i)
        sink = sink ^ static_cast<const std::uint8_t *>(payload)[i];
    return 0;
}

std::vector<std::uint32_t> mids_of(std::uint32_t id)
{
    kiro_neighbor *n = kiro::endpoint::find_neighbor(endpoint, id);
    return n ? std::vector<std::uint32_t>(n->mids, n->mids + n->mid_count)
             : std::vector<std::uint32_t>{};
}

// What every table must look like whatever arrived: at most one record per sender, each
// with ids and none of them 0.
void check_tables()
{
    int neighbours = 0;
    for (list_head *node = endpoint->neighbors.next; node != &endpoint->neighbors;
         node = node->next) {
        const auto *n = reinterpret_cast<const kiro_neighbor *>(node);
        require(n->mid_count >= 1 && n->mids != nullptr);
        for (std::uint32_t i = 0; i < n->mid_count; ++i)
            require(n->mids[i] != 0);
        require(n->id >= 9000 && n->id < 9008);
        ++neighbours;
    }
    require(neighbours <= 8);
    require(endpoint->handler_count == 4);
}

// The datagram made consistent: netlink length, frame magic, version and length, CRC.
void repair(std::vector<std::uint8_t> &d)
{
    if (d.size() < 16 + 20)
        return;
    const std::size_t frame = std::min<std::size_t>(d.size() - 16, KIRO_MAX_FRAME);
    std::size_t payload = frame < 24 ? 0 : frame - 24;
    d.resize(16 + 24 + payload);
    base::store_le32(d.data(), static_cast<std::uint32_t>(24 + payload));
    base::store_le32(d.data() + 16, KIRO_MSG_MAGIC);
    base::store_le16(d.data() + 20, KIRO_MSG_VERSION);
    base::store_le16(d.data() + 16 + 18, static_cast<std::uint16_t>(payload));
    kiro_msg_set_crc(reinterpret_cast<kiro_msg_hdr *>(d.data() + 16));
    d.resize((d.size() + 3) & ~std::size_t{3}, 0);
}

void drive_receive(const std::uint8_t *data, std::size_t size, bool fix, std::uint32_t port)
{
    std::vector<std::uint8_t> d(data, data + size);
    if (fix)
        repair(d);
    arriving = d.data();
    arriving_size = d.size();
    arriving_port = port;
    const int rc = kiro_receive(endpoint);
    require(rc == 0 || rc == KIRO_ERR_NOTHING || rc == KIRO_ERR_LENGTH ||
            rc == KIRO_ERR_MALFORMED || rc == KIRO_ERR_CRC);
    require(!fix || d.size() < 36 || rc == 0);
}

void drive_check(const std::uint8_t *data, std::size_t size)
{
    // An exactly sized copy: a read past the received bytes is reported.
    std::vector<std::uint8_t> frame(data, data + size);
    const auto *hdr =
        reinterpret_cast<const kiro_msg_hdr *>(frame.empty() ? nullptr : frame.data());
    const std::vector<std::uint8_t> before = frame;
    const int rc = kiro_msg_sanity_check(hdr, static_cast<std::int32_t>(size));
    require(rc == 0 || rc == KIRO_ERR_INVALID || rc == KIRO_ERR_LENGTH ||
            rc == KIRO_ERR_MALFORMED || rc == KIRO_ERR_CRC);
    require(frame == before);
    if (rc == 0)
        require(size == KIRO_MSG_LEN(std::size_t{base::load_le16(frame.data() + 18)}));
}

void drive_handlers(const std::uint8_t *data, std::size_t size, std::uint32_t port)
{
    const auto len = static_cast<std::uint32_t>(size);
    const std::vector<std::uint8_t> payload(data, data + size);
    const auto before = mids_of(port);
    const int rc = kiro::endpoint::kiro_advertise_cb(
        endpoint, payload.empty() ? nullptr : payload.data(), len, port);
    require(rc == 0 || rc == KIRO_ERR_INVALID || rc == KIRO_ERR_MALFORMED);
    if (rc == 0) {
        std::vector<std::uint32_t> expected;
        for (std::uint32_t i = 0; i + 4 <= len; i += 4)
            expected.push_back(base::load_le32(data + i));
        require(mids_of(port) == expected);
    } else {
        require(mids_of(port) == before); // a refused advertise changes nothing
    }
    require(kiro::endpoint::kiro_probe_cb(endpoint, payload.data(), len, port) == 0);
}

void set_up()
{
    static base::scoped_seam<kiro::transport::sys_ops> swap(kiro::transport::sys(), scripted);
    endpoint = kiro_create_handler(7001);
    if (endpoint == nullptr || kiro_attach_event(endpoint, 40, on_40) != 0)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The bus reports every refused frame on standard output.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        return 1;
    set_up();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (endpoint == nullptr)
        set_up(); // a corpus replay does not call LLVMFuzzerInitialize
    if (size == 0)
        return 0;
    const std::uint8_t choice = data[0];
    ++data;
    --size;
    const std::uint32_t port = 9000 + ((choice >> 1) & 7);
    switch ((choice >> 4) & 3) {
    case 0: drive_check(data, size); break;
    case 1: drive_handlers(data, size, port); break;
    default: drive_receive(data, size, (choice & 1) != 0, port); break;
    }
    check_tables();
    // A leave now and then keeps the table moving.
    if ((choice & 0xC0) == 0xC0)
        kiro::endpoint::kiro_delete_neighbor(endpoint, nullptr, 0, port);
    return 0;
}
