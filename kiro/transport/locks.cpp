// The endpoint's locks: default mutexes on the heap, owned through a pointer slot that is
// null while no mutex exists.
#include <kiro.h>

#include <pthread.h>

#include <cerrno>
#include <new>

#include "base/alloc.h"
#include "kiro/diag.h"
#include "kiro/transport/locks.h"

namespace kiro::transport {

int init_mutex(pthread_mutex_t **slot)
{
    if (slot == nullptr) {
        KIRO_DIAG("mutex is null!\n");
        return -1;
    }
    if (*slot != nullptr) {
        KIRO_DIAG("mutex cannot be initialized twice!\n");
        return -1;
    }
    auto *mutex = new (base::may_fail) pthread_mutex_t;
    if (mutex == nullptr) {
        errno = ENOMEM;
        KIRO_DIAG_ERRNO("malloc pthread_mutex_t");
        return -1;
    }
    const int rc = pthread_mutex_init(mutex, nullptr);
    if (rc != 0) {
        delete mutex;
        errno = rc;
        KIRO_DIAG_ERRNO("pthread_mutex_init");
        return -1;
    }
    *slot = mutex;
    return 0;
}

int destroy_mutex(pthread_mutex_t **slot)
{
    if (slot == nullptr) {
        KIRO_DIAG("mutex is null!\n");
        return -1;
    }
    if (*slot == nullptr) {
        errno = EINVAL;
        KIRO_DIAG_ERRNO("pthread_mutex_t is null");
        return -1;
    }
    const int rc = pthread_mutex_destroy(*slot);
    if (rc != 0) {
        errno = rc;
        KIRO_DIAG_ERRNO("pthread_mutex_destroy");
        return -1;
    }
    delete *slot;
    *slot = nullptr;
    return 0;
}

int send_mutex_lock(pthread_mutex_t *mutex)
{
    if (mutex == nullptr) {
        KIRO_DIAG("mutex is null!\n");
        return -1;
    }
    return pthread_mutex_lock(mutex);
}

int send_mutex_unlock(pthread_mutex_t *mutex)
{
    if (mutex == nullptr) {
        KIRO_DIAG("mutex is null!\n");
        return -1;
    }
    return pthread_mutex_unlock(mutex);
}

} // namespace kiro::transport

extern "C" const network_module g_network_module = {
    network_init,
    network_set_nonblocking,
    network_set_rcvbuf,
    network_set_sndtimeo,
    network_bind,
    network_send,
    network_receive,
    network_release,
    kiro::transport::init_mutex,
    kiro::transport::destroy_mutex,
    kiro::transport::send_mutex_lock,
    kiro::transport::send_mutex_unlock,
};

namespace kiro::transport {

module_lock::module_lock(pthread_mutex_t *mutex) : mutex_(mutex)
{
    lock();
}

// The libraries are built without exceptions, so a thread cancelled inside a send (a
// cancellation point) would leave the lock held: cancellation is off while it is held.
void module_lock::lock()
{
    if (!held_) {
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state_);
        g_network_module.send_mutex_lock(mutex_);
        held_ = true;
    }
}

void module_lock::unlock()
{
    if (held_) {
        g_network_module.send_mutex_unlock(mutex_);
        held_ = false;
        pthread_setcancelstate(cancel_state_, nullptr);
    }
}

} // namespace kiro::transport
