// The two halves of task_add, for ovra_proc_task, which checks the record before it takes
// the engine's lock and queues the task under it, with a completion of its own. Internal:
// nothing here is exported.
#ifndef OVRA_ENGINE_RING_H
#define OVRA_ENGINE_RING_H

#include "ovra/engine/completion.h"

#include <cstdint>

namespace ovra::engine {

// The task type's check: 0, or -1 for a code the ring refuses or a record the check
// rejects (logged).
int32_t task_check(uint32_t type, void *param);

// Queues a checked task: the node index, or enqueue_unprepared or enqueue_full. The worker
// stores the result through result and posts done once; at teardown a queued task gets -1.
// Call with the context mutex held: it is the producers' lock. It logs nothing, so that no
// cancellation point is reached with the mutex held: the caller logs a refusal with
// log_refusal once it has let go of the mutex.
constexpr int32_t enqueue_unprepared = -1;
constexpr int32_t enqueue_full = -2;
int32_t task_enqueue(uint32_t type, int32_t *result, void *param, completion *done);
void log_refusal(int32_t refusal);

// Tasks in the ring, the running one included (0 when it is not prepared).
uint32_t task_queued();

// For the worker, which runs only while the ring is prepared: whether a task waits, and
// task_process_one without its checks, for a ring that holds a task.
bool ring_has_task();
int32_t run_head_task();

} // namespace ovra::engine

#endif // OVRA_ENGINE_RING_H
