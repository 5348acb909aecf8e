// The task types the ring carries: per task code its check, run, init and deinit, and the
// order in which the flags of an engine start prepare them. Internal: nothing here is
// exported.
#ifndef OVRA_ENGINE_DISPATCH_H
#define OVRA_ENGINE_DISPATCH_H

#include "base/seam.h"

#include <array>
#include <cstdint>

namespace ovra::engine {

// A task type. check runs on the submitting thread without any lock and may only read the
// record; run runs on the worker and its result is what the submitter gets; init prepares
// the type's process-wide state (and succeeds at once when it exists), deinit releases it.
// not_run (null for a type whose record counts no results) sets the record's result counts
// to 0 for a task that gets -1 without running although its check accepted the record:
// refused at submission (engine not running, ring full) or still queued when the engine
// stops. A code whose check or run is null is refused by the ring.
struct task_type {
    int32_t (*check)(void *param);
    int32_t (*run)(void *param);
    int32_t (*init)();
    void (*deinit)();
    void (*not_run)(void *param);
};

// Task codes 0 to 10.
constexpr uint32_t task_codes = 11;

struct task_type_table {
    std::array<task_type, task_codes> types;
};

// The task types of this build; tests replace them for a scope, only while the engine is
// stopped.
base::seam<task_type_table> &task_types();

// Prepares the task types that task_flags selects, in their order: 0 or -1, and on failure
// every type's state released again.
int32_t task_type_init(int32_t task_flags);

// Releases every task type's state whatever the flags: face recognition, face landmark,
// object detection, then the network tasks.
void task_type_deinit();

// The task of this code on param gets -1 without running: its type's not_run, if any.
void task_not_run(uint32_t type, void *param);

} // namespace ovra::engine

#endif // OVRA_ENGINE_DISPATCH_H
