/*
 * Drives a bus endpoint from the calling thread, receiving frames until a condition, a deadline or
 * an empty socket ends the loop, and searches the endpoint's neighbour list. The lookups receive
 * nothing themselves, so what they find is as fresh as the last receive.
 */
#include "support/kiro_bus.h"

#include <poll.h>

#include <algorithm>

namespace support {

namespace {

using clock = std::chrono::steady_clock;

bool wait_readable(int fd, std::chrono::milliseconds timeout)
{
    // A negative time is raised to 0, because poll() takes a negative one as an endless wait.
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(std::max<long long>(timeout.count(), 0))) > 0;
}

} // namespace

int pump_waiting(kiro_handler *handler)
{
    int accepted = 0;
    for (;;) {
        const int rc = kiro_receive(handler);
        if (rc == KIRO_ERR_NOTHING)
            return accepted;
        // Other errors are neither counted nor end the loop; only an empty socket does.
        if (rc == 0)
            ++accepted;
    }
}

bool pump_until(kiro_handler *handler, const std::function<bool()> &done,
                std::chrono::milliseconds timeout)
{
    const auto end = clock::now() + timeout;
    for (;;) {
        if (done())
            return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now());
        if (left.count() <= 0)
            return done();
        // Waits in slices of at most 20 ms, so that done() is asked again even when no frame
        // arrives.
        if (!wait_readable(handler->fd, std::min(left, std::chrono::milliseconds(20))))
            continue;
        while (kiro_receive(handler) != KIRO_ERR_NOTHING)
            if (done())
                return true;
    }
}

void pump_for(kiro_handler *handler, std::chrono::milliseconds duration)
{
    pump_until(
        handler, [] { return false; }, duration);
}

std::optional<std::vector<std::uint32_t>> neighbor_mids(kiro_handler *handler, std::uint32_t id)
{
    std::optional<std::vector<std::uint32_t>> mids;
    g_network_module.send_mutex_lock(handler->mutex);
    for (list_head *node = handler->neighbors.next; node != &handler->neighbors;
         node = node->next) {
        // The cast relies on the list node being at the very start of kiro_neighbor.
        const auto *n = reinterpret_cast<const kiro_neighbor *>(node);
        if (n->id == id) {
            // Copied while the lock is held, so the caller's list does not depend on the neighbour
            // staying.
            mids.emplace(n->mids, n->mids + n->mid_count);
            break;
        }
    }
    g_network_module.send_mutex_unlock(handler->mutex);
    return mids;
}

bool knows(kiro_handler *handler, std::uint32_t id, std::uint32_t mid)
{
    const auto mids = neighbor_mids(handler, id);
    return mids && std::find(mids->begin(), mids->end(), mid) != mids->end();
}

} // namespace support
