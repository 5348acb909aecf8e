// The handler table: attaching and detaching (id, callback) pairs.
#include <kiro.h>

#include <time.h>

#include <new>

#include "base/alloc.h"
#include "kiro/diag.h"
#include "kiro/endpoint/endpoint.h"
#include "kiro/transport/locks.h"

namespace kiro::endpoint {

namespace {

using transport::module_lock;

bool socket_open(const kiro_handler *handler)
{
    return handler->fd >= 0;
}

// The checks attach and detach share, reported as the caller's; 0 when the pair may be
// looked at.
int check_pair(kiro_handler *handler, std::uint32_t mid, kiro_event_cb callback, const char *caller,
               int line)
{
    // A frame holds 16 bits of id: a larger one would reach the handlers of its low bits.
    if (handler == nullptr || callback == nullptr || mid > KIRO_MID_MAX) {
        std::printf("[%s()]:[%d]: params sanity check failed.\n", caller, line);
        return KIRO_ERR_INVALID;
    }
    if (socket_open(handler) && mid <= KIRO_MID_CONTROL_MAX) {
        std::printf("[%s()]:[%d]: mid %d is reserved.\n", caller, line, static_cast<int>(mid));
        return KIRO_ERR_RESERVED_ID;
    }
    return 0;
}

void sleep_ms(long ms)
{
    timespec ts{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

} // namespace

kiro_event *find_event(kiro_handler *handler, std::uint32_t mid, kiro_event_cb callback)
{
    kiro_event *found = nullptr;
    for_each_entry<kiro_event>(handler->handlers, [&](kiro_event *ev) {
        if (found == nullptr && ev->mid == mid && ev->callback == callback)
            found = ev;
    });
    return found;
}

bool handles_mid(kiro_handler *handler, std::uint32_t mid)
{
    bool found = false;
    for_each_entry<kiro_event>(handler->handlers, [&](kiro_event *ev) { found |= ev->mid == mid; });
    return found;
}

} // namespace kiro::endpoint

using namespace kiro::endpoint;

extern "C" int kiro_attach_event(kiro_handler *handler, uint32_t mid, kiro_event_cb callback)
{
    const int rc = check_pair(handler, mid, callback, __func__, __LINE__);
    if (rc != 0)
        return rc;
    {
        module_lock lock(handler->mutex);
        if (find_event(handler, mid, callback) != nullptr) {
            lock.unlock();
            KIRO_DIAG("callback for mid(%d) exists.\n", static_cast<int>(mid));
            return KIRO_ERR_REGISTERED;
        }
        // Every record's id goes into the endpoint's advertisements: with one more record than
        // a payload holds, the others would never learn the endpoint's ids again.
        kiro_event *ev = nullptr;
        if (handler->handler_count < static_cast<int>(KIRO_MAX_HANDLERS))
            ev = new (base::may_fail) kiro_event{};
        if (ev == nullptr) {
            lock.unlock();
            KIRO_DIAG("msg handlers is full.\n");
            return KIRO_ERR_NOMEM;
        }
        ev->mid = mid;
        ev->busy = 0;
        ev->callback = callback;
        list_add(&ev->list, &handler->handlers);
        ++handler->handler_count;
        if (mid >= 1 && mid <= KIRO_MID_CONTROL_MAX)
            handler->groups |= 1u << (mid - 1);
    }
    if (socket_open(handler))
        kiro_advertise(handler);
    return 0;
}

extern "C" int kiro_detach_event(kiro_handler *handler, uint32_t mid, kiro_event_cb callback)
{
    const int rc = check_pair(handler, mid, callback, __func__, __LINE__);
    if (rc != 0)
        return rc;
    module_lock lock(handler->mutex);
    kiro_event *ev = find_event(handler, mid, callback);
    // Wait for running calls of the callback with the lock released. Another detach of the
    // same pair may free the record meanwhile, so it is looked up again after every wait.
    while (ev != nullptr && ev->busy != 0) {
        lock.unlock();
        sleep_ms(10);
        lock.lock();
        ev = find_event(handler, mid, callback);
    }
    if (ev != nullptr) {
        KIRO_DIAG("detach msg[%u] handler[%p]\n", mid, reinterpret_cast<void *>(callback));
        list_del(&ev->list);
        delete ev;
        --handler->handler_count;
        lock.unlock();
    } else {
        lock.unlock();
        KIRO_DIAG("handler->id[%u] msg[%u] handler[%p] not found!\n", handler->id, mid,
                  reinterpret_cast<void *>(callback));
    }
    if (socket_open(handler))
        kiro_advertise(handler);
    return 0;
}
