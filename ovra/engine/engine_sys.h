// The system call the engine context makes that tests must be able to fail: creating the
// worker thread. Internal: nothing here is exported.
#ifndef OVRA_ENGINE_ENGINE_SYS_H
#define OVRA_ENGINE_ENGINE_SYS_H

#include "base/seam.h"

#include <pthread.h>

namespace ovra::engine {

struct engine_sys_ops {
    // pthread_create with default attributes and no argument.
    int (*thread_create)(pthread_t *thread, void *(*start)(void *));
};

base::seam<engine_sys_ops> &engine_sys();

} // namespace ovra::engine

#endif // OVRA_ENGINE_ENGINE_SYS_H
