// The control messages through which endpoints know each other: advertise (1) carries the
// ids an endpoint handles, leave (2) tells the others to forget it, probe (3) asks every
// endpoint to advertise to the prober.
#include <kiro.h>

#include <memory>
#include <new>

#include "base/alloc.h"
#include "base/le.h"
#include "kiro/diag.h"
#include "kiro/endpoint/endpoint.h"
#include "kiro/frame/frame.h"
#include "kiro/transport/locks.h"

namespace kiro::endpoint {

namespace {

using transport::module_lock;

const network_module &net()
{
    return g_network_module;
}

bool is_network_id(std::uint32_t mid)
{
    return mid > KIRO_MID_CONTROL_MAX && mid <= KIRO_MID_NETWORK_MAX;
}

// The ids of the handler table, in table order, as an advertise payload of 4 bytes per id;
// keep selects which. The caller holds the main lock. Null when out of memory.
template <typename Keep>
std::unique_ptr<std::uint8_t[]> collect_ids(kiro_handler *handler, Keep &&keep,
                                            std::uint32_t *count)
{
    std::unique_ptr<std::uint8_t[]> ids(new (base::may_fail)
                                            std::uint8_t[std::size_t(handler->handler_count) * 4]);
    *count = 0;
    if (!ids)
        return ids;
    for_each_entry<kiro_event>(handler->handlers, [&](kiro_event *ev) {
        if (keep(ev->mid))
            base::store_le32(ids.get() + 4 * (*count)++, ev->mid);
    });
    return ids;
}

// Packs a frame into send_buf and sends it on the main socket; the caller holds the main
// lock.
int send_frame(kiro_handler *handler, std::uint32_t mid, const void *data, std::uint32_t len,
               std::uint32_t dst_id, std::uint32_t dst_port, std::uint32_t dst_groups)
{
    frame::clear_header(handler->send_buf);
    int rc = frame::kiro_pack_msg(handler->send_buf, handler->id, static_cast<std::uint16_t>(mid),
                                  data, len, dst_id);
    if (rc == 0)
        rc = net().network_send(handler->fd, handler->send_buf,
                                KIRO_MSG_LEN(frame::frame_msg_len(handler->send_buf)), dst_port,
                                dst_groups, handler->id);
    return rc;
}

// Makes room for a newcomer in a full neighbour table: endpoints that advertise and vanish
// without a leave (or a process making up ports) would otherwise fill the memory. The one
// dropped is the neighbour heard from least recently; the caller holds the main lock.
void forget_least_recently_heard(kiro_handler *handler)
{
    endpoint_record &rec = record_of(handler);
    kiro_neighbor *oldest = entry_of<kiro_neighbor>(handler->neighbors.prev);
    if (!rec.told_neighbors_full) {
        rec.told_neighbors_full = true;
        KIRO_DIAG("handler->id[%u] neighbor table is full (%u), forgot neighbor[%u] heard "
                  "least recently; more are forgotten without a word.\n",
                  handler->id, KIRO_MAX_NEIGHBORS, oldest->id);
    }
    free_neighbor(oldest);
}

} // namespace

kiro_neighbor *find_neighbor(kiro_handler *handler, std::uint32_t id)
{
    kiro_neighbor *found = nullptr;
    for_each_entry<kiro_neighbor>(handler->neighbors, [&](kiro_neighbor *n) {
        if (found == nullptr && n->id == id)
            found = n;
    });
    return found;
}

void free_neighbor(kiro_neighbor *neighbor)
{
    list_del(&neighbor->list);
    delete[] neighbor->mids;
    delete neighbor;
}

void forget_if_gone(kiro_handler *handler, kiro_neighbor *neighbor, int send_errno)
{
    // The neighbour's port is gone: it died without a leave. Keeping it would fail every
    // later send to it.
    if (send_errno != ECONNREFUSED)
        return;
    KIRO_DIAG("handler->id[%u] neighbor[%u] is gone, removed.\n", handler->id, neighbor->id);
    free_neighbor(neighbor);
}

int kiro_broadcast(kiro_handler *handler, std::uint32_t mid, const void *data, std::uint32_t len)
{
    const std::uint32_t groups = mid - 1 < 32 ? 1u << (mid - 1) : 0;
    module_lock lock(handler->mutex);
    return send_frame(handler, mid, data, len, 0, 0, groups);
}

int kiro_advertise(kiro_handler *handler)
{
    if (handler == nullptr) {
        KIRO_DIAG("params sanity check failed.\n");
        return KIRO_ERR_INVALID;
    }
    module_lock advertising(record_of(handler).advertise_mutex);
    module_lock lock(handler->mutex);
    if (handler->handler_count == 0)
        return 0;
    std::uint32_t count = 0;
    const auto ids = collect_ids(
        handler, [](std::uint32_t) { return true; }, &count);
    if (!ids) {
        lock.unlock();
        KIRO_DIAG("kiro_advertise():Send failed, no memory.\n");
        return KIRO_ERR_NOMEM;
    }
    lock.unlock();
    return kiro_broadcast(handler, KIRO_MID_ADVERTISE, ids.get(), count * 4);
}

int kiro_advertise_cb(kiro_handler *handler, const void *payload, std::uint32_t len,
                      std::uint32_t sender)
{
    if (handler == nullptr || payload == nullptr || len < 4) {
        KIRO_DIAG("params sanity check failed.");
        return KIRO_ERR_INVALID;
    }
    const std::uint32_t count = len / 4; // trailing bytes of a partial id are ignored
    const auto *bytes = static_cast<const std::uint8_t *>(payload);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (base::load_le32(bytes + 4 * i) == 0) {
            KIRO_DIAG("kiro_advertise_cb():Add neighbor failed, invalid format.\n");
            return KIRO_ERR_MALFORMED;
        }
    }
    std::unique_ptr<std::uint32_t[]> mids(new (base::may_fail) std::uint32_t[count]);
    if (!mids)
        return KIRO_ERR_NOMEM;
    for (std::uint32_t i = 0; i < count; ++i)
        mids[i] = base::load_le32(bytes + 4 * i);

    // The table is kept in the order the neighbours were last heard from, the most recent
    // first, so its last record is the one heard from least recently.
    module_lock lock(handler->mutex);
    kiro_neighbor *neighbor = nullptr;
    std::uint32_t known = 0;
    for_each_entry<kiro_neighbor>(handler->neighbors, [&](kiro_neighbor *n) {
        ++known;
        if (n->id == sender)
            neighbor = n;
    });
    if (neighbor == nullptr) {
        neighbor = new (base::may_fail) kiro_neighbor{};
        if (neighbor == nullptr)
            return KIRO_ERR_NOMEM;
        neighbor->id = sender;
        if (known >= KIRO_MAX_NEIGHBORS)
            forget_least_recently_heard(handler);
    } else {
        delete[] neighbor->mids;
        list_del(&neighbor->list);
    }
    list_add(&neighbor->list, &handler->neighbors);
    neighbor->mids = mids.release();
    neighbor->mid_count = count;
    return 0;
}

int kiro_delete_neighbor(kiro_handler *handler, const void *, std::uint32_t, std::uint32_t sender)
{
    if (handler == nullptr) {
        KIRO_DIAG("params sanity check failed\n");
        return KIRO_ERR_INVALID;
    }
    module_lock lock(handler->mutex);
    kiro_neighbor *neighbor = find_neighbor(handler, sender);
    if (neighbor == nullptr)
        return KIRO_ERR_FAILURE;
    free_neighbor(neighbor);
    return 0;
}

int kiro_probe_cb(kiro_handler *handler, const void *, std::uint32_t, std::uint32_t sender)
{
    if (handler == nullptr) {
        KIRO_DIAG("params sanity check failed.");
        return KIRO_ERR_INVALID;
    }
    // The reply is an advertise too: it keeps its place in line with the group ones.
    module_lock advertising(record_of(handler).advertise_mutex);
    module_lock lock(handler->mutex);
    if (handler->handler_count == 0)
        return 0;
    std::uint32_t count = 0;
    const auto ids = collect_ids(handler, is_network_id, &count);
    if (!ids) {
        lock.unlock();
        KIRO_DIAG("kiro_probe_cb():Send failed, no memory.\n");
        return KIRO_ERR_NOMEM;
    }
    lock.unlock();
    if (count == 0)
        return 0;
    lock.lock();
    return send_frame(handler, KIRO_MID_ADVERTISE, ids.get(), count * 4, sender, sender, 0);
}

int neighbors_handling(kiro_handler *handler, std::uint32_t mid)
{
    if (handler == nullptr) {
        KIRO_DIAG("params sanity check failed.\n");
        return KIRO_ERR_INVALID;
    }
    int count = 0;
    module_lock lock(handler->mutex);
    for_each_entry<kiro_neighbor>(handler->neighbors, [&](kiro_neighbor *n) {
        for (std::uint32_t i = 0; i < n->mid_count; ++i)
            if (n->mids[i] == mid) {
                ++count;
                break;
            }
    });
    return count;
}

int kiro_neighbor_find_mid(const kiro_neighbor *neighbor, std::uint32_t mid)
{
    if (neighbor == nullptr || mid == 0) {
        KIRO_DIAG("kiro_neighbor_find_mid: params sanity check failed\n");
        return 0;
    }
    for (std::uint32_t i = 0; i < neighbor->mid_count; ++i)
        if (neighbor->mids[i] == mid)
            return 1;
    return 0;
}

} // namespace kiro::endpoint
