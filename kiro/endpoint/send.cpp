// Sending: one frame to a port, a log frame to a neighbour, and a message to every endpoint
// that handles its id.
#include <kiro.h>

#include <cerrno>

#include "kiro/diag.h"
#include "kiro/endpoint/endpoint.h"
#include "kiro/frame/frame.h"
#include "kiro/transport/locks.h"

namespace {

using kiro::transport::module_lock;
using namespace kiro::endpoint;
namespace frame = kiro::frame;

const network_module &net()
{
    return g_network_module;
}

// Packs into buf (whose header the caller has cleared) and sends the frame through fd.
int pack_and_send(kiro_handler *handler, std::uint8_t *buf, int fd, std::uint32_t mid,
                  const void *data, std::uint32_t mlen, std::uint32_t dst_id)
{
    int rc =
        frame::kiro_pack_msg(buf, handler->id, static_cast<std::uint16_t>(mid), data, mlen, dst_id);
    if (rc == 0)
        rc = net().network_send(fd, buf, KIRO_MSG_LEN(frame::frame_msg_len(buf)), dst_id, 0,
                                handler->id);
    return rc;
}

bool is_local_id(std::uint32_t mid)
{
    return mid > KIRO_MID_NETWORK_MAX;
}

} // namespace

// The argument checks every send shares: a refused message returns from the calling function,
// with its diagnostic reported as the caller's.
#define KIRO_CHECK_SEND(handler, mid, mlen)                                                        \
    do {                                                                                           \
        if ((handler) == nullptr)                                                                  \
            return KIRO_ERR_INVALID;                                                               \
        if ((mlen) > KIRO_MAX_PAYLOAD) {                                                           \
            KIRO_DIAG("mlen %d is longer than %d", static_cast<int>(mlen),                         \
                      static_cast<int>(KIRO_MAX_PAYLOAD));                                         \
            return KIRO_ERR_LENGTH;                                                                \
        }                                                                                          \
        /* A frame holds 16 bits of id: a larger one would reach the handlers of its low           \
           bits. */                                                                                \
        if ((mid) > KIRO_MID_MAX) {                                                                \
            KIRO_DIAG("params sanity check failed.\n");                                            \
            return KIRO_ERR_INVALID;                                                               \
        }                                                                                          \
    } while (0)

extern "C" int kiro_sendto(kiro_handler *handler, int fd, uint32_t mid, const void *data,
                           uint32_t mlen, uint32_t dst_id)
{
    KIRO_CHECK_SEND(handler, mid, mlen);
    module_lock lock(handler->mutex);
    frame::clear_header(handler->send_buf);
    const int rc = pack_and_send(handler, handler->send_buf, fd, mid, data, mlen, dst_id);
    lock.unlock();
    if (rc != 0)
        KIRO_DIAG("msg mid(%d) mlen(%d) send failed\n", static_cast<int>(mid),
                  static_cast<int>(mlen));
    return rc;
}

extern "C" int kiro_log_sendto(kiro_handler *handler, int fd, uint32_t mid, const void *data,
                               uint32_t mlen, uint32_t dst_id)
{
    KIRO_CHECK_SEND(handler, mid, mlen);
    module_lock log_lock(handler->log_mutex);
    // A record goes only to a destination that asked for it: without that check, a process
    // whose log collector is not running would fail every log call.
    if (!is_local_id(mid)) {
        module_lock lock(handler->mutex);
        const kiro_neighbor *neighbor = find_neighbor(handler, dst_id);
        if (neighbor == nullptr || !kiro_neighbor_find_mid(neighbor, mid))
            return 0;
    }
    frame::clear_header(handler->log_buf);
    const int rc = pack_and_send(handler, handler->log_buf, fd, mid, data, mlen, dst_id);
    if (rc != 0 && !is_local_id(mid)) {
        const int send_errno = errno;
        module_lock lock(handler->mutex);
        if (kiro_neighbor *neighbor = find_neighbor(handler, dst_id))
            forget_if_gone(handler, neighbor, send_errno);
    }
    log_lock.unlock();
    if (rc != 0)
        KIRO_DIAG("msg mid(%d) mlen(%d) send failed\n", static_cast<int>(mid),
                  static_cast<int>(mlen));
    return rc;
}

extern "C" int kiro_send(kiro_handler *handler, uint32_t mid, const void *data, uint32_t mlen)
{
    KIRO_CHECK_SEND(handler, mid, mlen);
    module_lock lock(handler->mutex);
    // The copy to the endpoint itself travels through the kernel like any other frame and is
    // dispatched by kiro_receive, once, to every matching handler. When it cannot be had (the
    // endpoint's own receive queue is full) the neighbours still get the message. It is sent
    // without the lock, which kiro_sendto takes itself; a message for others only keeps it.
    int first_failure = 0;
    if (handles_mid(handler, mid)) {
        lock.unlock();
        if (kiro_sendto(handler, handler->ls_fd, mid, data, mlen, handler->id) != 0) {
            KIRO_DIAG("send local failed.\n");
            first_failure = KIRO_ERR_FAILURE;
        }
        if (is_local_id(mid))
            return first_failure;
        lock.lock();
    } else if (is_local_id(mid)) {
        return 0;
    }

    // Packed once: for each further neighbour only the destination and the CRC change. A
    // failed send does not keep the message from the neighbours after it.
    frame::clear_header(handler->send_buf);
    for_each_entry<kiro_neighbor>(handler->neighbors, [&](kiro_neighbor *neighbor) {
        if (!kiro_neighbor_find_mid(neighbor, mid))
            return;
        const int rc =
            pack_and_send(handler, handler->send_buf, handler->fd, mid, data, mlen, neighbor->id);
        if (rc != 0) {
            forget_if_gone(handler, neighbor, errno);
            if (first_failure == 0)
                first_failure = rc;
        }
    });
    return first_failure;
}
