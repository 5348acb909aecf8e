// The four lock operations of the transport table; reached by the endpoint only through
// g_network_module. Internal to libkiro.
#ifndef KIRO_TRANSPORT_LOCKS_H
#define KIRO_TRANSPORT_LOCKS_H

#include <pthread.h>

namespace kiro::transport {

int init_mutex(pthread_mutex_t **slot);
int destroy_mutex(pthread_mutex_t **slot);
int send_mutex_lock(pthread_mutex_t *mutex);
int send_mutex_unlock(pthread_mutex_t *mutex);

// Holds a lock of the table for its scope, with thread cancellation off while it is held.
class module_lock {
public:
    explicit module_lock(pthread_mutex_t *mutex);
    ~module_lock() { unlock(); }
    module_lock(const module_lock &) = delete;
    module_lock &operator=(const module_lock &) = delete;

    void unlock();
    void lock();

private:
    pthread_mutex_t *mutex_;
    bool held_ = false;
    int cancel_state_ = PTHREAD_CANCEL_ENABLE;
};

} // namespace kiro::transport

#endif // KIRO_TRANSPORT_LOCKS_H
