// The two halves of task_add, for ovra_proc_task, which checks the record before it takes
// the engine's lock and queues the task under it, with a semaphore of its own. Internal:
// nothing here is exported.
#ifndef OVRA_ENGINE_RING_H
#define OVRA_ENGINE_RING_H

#include <semaphore.h>

#include <cstdint>

namespace ovra::engine {

// The task type's check: 0, or -1 for a code the ring refuses or a record the check
// rejects (logged).
int32_t task_check(uint32_t type, void *param);

// Queues a checked task whose completion posts done: the node index, or -1 for an
// unprepared or full ring (logged). Call with the context mutex held: it is the producers'
// lock. The worker stores the result through result and posts
// done once; at teardown a queued task gets -1.
int32_t task_enqueue(uint32_t type, int32_t *result, void *param, sem_t *done);

// Waits until done is posted, resuming after signals.
void task_wait_done(sem_t *done);

// Tasks in the ring, the running one included (0 when it is not prepared).
uint32_t task_queued();

// For the worker, which runs only while the ring is prepared: whether a task waits, and
// task_process_one without its checks, for a ring that holds a task.
bool ring_has_task();
int32_t run_head_task();

} // namespace ovra::engine

#endif // OVRA_ENGINE_RING_H
