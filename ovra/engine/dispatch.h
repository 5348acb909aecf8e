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
// A code whose check or run is null is refused by the ring.
struct task_type {
    int32_t (*check)(void *param);
    int32_t (*run)(void *param);
    int32_t (*init)();
    void (*deinit)();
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

} // namespace ovra::engine

#endif // OVRA_ENGINE_DISPATCH_H
