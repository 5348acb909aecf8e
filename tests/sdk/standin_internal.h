// What the stand-in NPU module (libmi_ipu) takes from the stand-in system module
// (libmi_sys): the call log, the fault record, injected failures, and the NPU's side of the
// contiguous memory. Exported by libmi_sys for libmi_ipu only.
#ifndef TESTS_SDK_STANDIN_INTERNAL_H
#define TESTS_SDK_STANDIN_INTERNAL_H

#include "mi_standin.h"

#include <cstdint>

extern "C" {

// Counts a call and writes its log line.
void mi_standin_note_call(mi_standin_call call, int result, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Records a fault and prints it to standard error.
void mi_standin_note_fault(const char *format, ...) __attribute__((format(printf, 1, 2)));
// True once when an injected failure of the kind is due.
bool mi_standin_failure_due(mi_standin_call call);
bool mi_standin_sys_is_inited();

// Memory of the SDK's own (output tensors): contiguous, mapped uncached at *virt, outside
// the counts of contiguous allocations.
bool mi_standin_sdk_alloc(uint32_t bytes, uint64_t *phys, void **virt);
void mi_standin_sdk_free(uint64_t phys);

// The NPU's view of [phys, phys + len): null unless the range lies in one allocation.
uint8_t *mi_standin_npu_memory(uint64_t phys, uint64_t len);
// True when virt is where the process has [phys, phys + len) mapped.
bool mi_standin_maps(const void *virt, uint64_t phys, uint64_t len);

// The system module's part of mi_standin_reset.
void mi_standin_sys_reset();
}

#endif // TESTS_SDK_STANDIN_INTERNAL_H
