// Receiving: one frame from the main socket, checked, then handed to every callback
// registered for its id.
#include <kiro.h>

#include <pthread.h>

#include <cerrno>

#include "kiro/diag.h"
#include "kiro/endpoint/endpoint.h"
#include "kiro/frame/frame.h"
#include "kiro/transport/locks.h"

namespace {

using kiro::transport::module_lock;
using namespace kiro::endpoint;

// The callback that runs right now, and its endpoint.
struct running_call {
    kiro_handler *handler;
    kiro_event *event;
};

// Runs when the receiving thread is cancelled inside a callback (a callback into the
// application may wait, sleep or write: all cancellation points). The call is over, so its
// busy count goes; left at 1, every later detach of the pair would wait for ever.
void end_call_on_cancel(void *arg)
{
    const auto *call = static_cast<const running_call *>(arg);
    module_lock lock(call->handler->mutex);
    --call->event->busy;
}

// Calls ev's callback with the main lock released. busy keeps the record alive meanwhile
// (detach waits for it); the lock is held again when this returns.
void call_released(module_lock &lock, kiro_handler *handler, kiro_event *ev, const void *payload,
                   std::uint32_t len, std::uint32_t sender)
{
    ++ev->busy;
    lock.unlock();
    running_call call{handler, ev};
    pthread_cleanup_push(end_call_on_cancel, &call);
    ev->callback(handler, payload, len, sender);
    pthread_cleanup_pop(0);
    lock.lock();
    --ev->busy;
}

// The kernel reports an overflow of the socket's queue (it dropped frames for the
// endpoint) once, as the error of a receive, ahead of the frames that still wait: it is
// counted, said the first time, and the receive goes on with them.
bool receive_datagram(kiro_handler *handler, std::uint32_t *len, std::uint32_t *sender)
{
    endpoint_record &rec = record_of(handler);
    for (int tries = 0; tries < 4; ++tries) {
        if (g_network_module.network_receive(handler->fd, handler->recv_buf, KIRO_MAX_FRAME, len,
                                             sender) == 0)
            return true;
        if (errno != ENOBUFS)
            return false;
        __atomic_add_fetch(&rec.overruns, 1, __ATOMIC_RELAXED);
        if (!__atomic_exchange_n(&rec.told_overrun, true, __ATOMIC_RELAXED))
            KIRO_DIAG("handler->id[%u] receive queue overflowed, frames were lost; "
                      "kiro_get_overruns() counts every time.\n",
                      handler->id);
    }
    return false;
}

// Receives one frame into recv_buf, checks it and dispatches it.
int receive_one(kiro_handler *handler)
{
    uint32_t len = 0;
    uint32_t sender = 0;
    if (!receive_datagram(handler, &len, &sender))
        return KIRO_ERR_NOTHING;
    if (len > KIRO_MAX_FRAME) {
        KIRO_DIAG("receive message len beyond maxlen.\n");
        return KIRO_ERR_LENGTH;
    }
    const auto *frame = reinterpret_cast<const kiro_msg_hdr *>(handler->recv_buf);
    const int rc = kiro_msg_sanity_check(frame, static_cast<int32_t>(len));
    if (rc < 0) {
        KIRO_DIAG("msg sanity check fail.\n");
        return rc;
    }
    const std::uint16_t mid = kiro::frame::frame_mid(frame);
    const std::uint16_t msg_len = kiro::frame::frame_msg_len(frame);
    const std::uint8_t *payload = handler->recv_buf + kiro::frame::header_size;

    // The lock is released while a callback runs, so the callback may send, attach and
    // detach; the next record is read only once the lock is held again.
    module_lock lock(handler->mutex);
    for (list_head *node = handler->handlers.next; node != &handler->handlers;) {
        kiro_event *ev = entry_of<kiro_event>(node);
        if (ev->mid == mid)
            call_released(lock, handler, ev, payload, msg_len, sender);
        node = ev->list.next;
    }
    return 0;
}

// Runs when the receiving thread is cancelled while it holds the receive lock (in a
// callback, after end_call_on_cancel, or in the receive itself).
void end_receive_on_cancel(void *arg)
{
    endpoint_record &rec = record_of(static_cast<kiro_handler *>(arg));
    __atomic_store_n(&rec.receiving, pthread_t{}, __ATOMIC_RELEASE);
    g_network_module.send_mutex_unlock(rec.receive_mutex);
}

} // namespace

namespace kiro::endpoint {

receive_role role_of_caller(kiro_handler *handler)
{
    endpoint_record &rec = record_of(handler);
    const pthread_t self = pthread_self();
    if (pthread_equal(__atomic_load_n(&rec.receiving, __ATOMIC_ACQUIRE), self))
        return receive_role::inside_callback;
    const pthread_t last = __atomic_load_n(&rec.receiver, __ATOMIC_ACQUIRE);
    return last == pthread_t{} || pthread_equal(last, self) ? receive_role::free
                                                            : receive_role::other_thread;
}

int receive_frame(kiro_handler *handler, bool as_receiver)
{
    endpoint_record &rec = record_of(handler);
    const pthread_t self = pthread_self();
    // Called again from one of this endpoint's callbacks: the receive lock is this thread's
    // already.
    if (pthread_equal(__atomic_load_n(&rec.receiving, __ATOMIC_ACQUIRE), self))
        return receive_one(handler);

    g_network_module.send_mutex_lock(rec.receive_mutex);
    __atomic_store_n(&rec.receiving, self, __ATOMIC_RELEASE);
    if (as_receiver)
        __atomic_store_n(&rec.receiver, self, __ATOMIC_RELEASE);
    int rc;
    pthread_cleanup_push(end_receive_on_cancel, handler);
    rc = receive_one(handler);
    pthread_cleanup_pop(0);
    __atomic_store_n(&rec.receiving, pthread_t{}, __ATOMIC_RELEASE);
    g_network_module.send_mutex_unlock(rec.receive_mutex);
    return rc;
}

} // namespace kiro::endpoint

extern "C" int64_t kiro_get_overruns(const kiro_handler *handler)
{
    if (handler == nullptr) {
        KIRO_DIAG("params sanity check failed.\n");
        return KIRO_ERR_INVALID;
    }
    return __atomic_load_n(&record_of(const_cast<kiro_handler *>(handler)).overruns,
                           __ATOMIC_RELAXED);
}

extern "C" int kiro_receive(kiro_handler *handler)
{
    if (handler == nullptr) {
        KIRO_DIAG("params sanity check failed.\n");
        return KIRO_ERR_INVALID;
    }
    return receive_frame(handler, true);
}
