// Starts the event loop for the program's life, for the tests that run it on a thread of
// their own. Header-only: the programs that include it link libtalo, the support library
// does not.
#ifndef TESTS_SUPPORT_LOOP_THREAD_H
#define TESTS_SUPPORT_LOOP_THREAD_H

#include <talo/loop.h>

#include <pthread.h>

namespace support {

// inet_start_loop on a detached plain pthread, which leaves nothing on the heap for a leak
// check at exit to call lost (a std::thread's state would be). False when the thread cannot
// be made.
inline bool start_loop_thread()
{
    pthread_t loop;
    if (pthread_create(
            &loop, nullptr,
            [](void *) -> void * {
                inet_start_loop();
                return nullptr;
            },
            nullptr) != 0)
        return false;
    pthread_detach(loop);
    return true;
}

} // namespace support

#endif // TESTS_SUPPORT_LOOP_THREAD_H
