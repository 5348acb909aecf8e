// Scoped locks for the pthread mutexes the libraries share with C callers (a record's lock,
// an exported mutex), where std::mutex cannot be used.
//
// The libraries are built without exceptions, so a thread cancelled at a cancellation point
// (open, ioctl, write, sem_wait ...) unwinds without running these destructors. A lock
// that may be held across a cancellation point must be taken as a no_cancel_lock.
#ifndef BASE_LOCK_H
#define BASE_LOCK_H

#include <pthread.h>

namespace base {

// Holds a plain or recursive pthread mutex for its scope.
class mutex_lock {
public:
    explicit mutex_lock(pthread_mutex_t &m) : m_(&m) { pthread_mutex_lock(m_); }
    ~mutex_lock() { unlock(); }
    mutex_lock(const mutex_lock &) = delete;
    mutex_lock &operator=(const mutex_lock &) = delete;

    // Lets go before the end of the scope; the destructor then does nothing.
    void unlock()
    {
        if (m_ != nullptr)
            pthread_mutex_unlock(m_);
        m_ = nullptr;
    }

private:
    pthread_mutex_t *m_;
};

// Turns thread cancellation off for its scope and restores the caller's state after.
class no_cancel {
public:
    no_cancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
    ~no_cancel() { pthread_setcancelstate(old_, nullptr); }
    no_cancel(const no_cancel &) = delete;
    no_cancel &operator=(const no_cancel &) = delete;

private:
    int old_ = PTHREAD_CANCEL_ENABLE;
};

// A mutex_lock during which the thread cannot be cancelled, so the mutex is never left
// locked by a cancelled thread. Cancellation is off before the lock is taken and back on
// only after it is released.
class no_cancel_lock {
public:
    explicit no_cancel_lock(pthread_mutex_t &m) : lock_(m) {}

private:
    no_cancel cancel_;
    mutex_lock lock_;
};

// A process-lifetime recursive pthread mutex: callbacks that run under it may take it again.
class recursive_mutex {
public:
    recursive_mutex()
    {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&m_, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~recursive_mutex() { pthread_mutex_destroy(&m_); }
    recursive_mutex(const recursive_mutex &) = delete;
    recursive_mutex &operator=(const recursive_mutex &) = delete;

    pthread_mutex_t &native() { return m_; }

private:
    pthread_mutex_t m_;
};

} // namespace base

#endif // BASE_LOCK_H
