// Contiguous memory of the emulated NPU. Each allocation is the NPU's memory with a fake
// physical address; a cached mapping gives the CPU its own copy of it, written back only by
// a flush, so a missing flush shows up as stale input on the NPU side, as it would on the
// camera's non-coherent cache.
#ifndef OVRA_PLATFORM_HOST_HOST_MEMORY_H
#define OVRA_PLATFORM_HOST_HOST_MEMORY_H

#include <cstdint>

namespace ovra::host {

int mem_alloc(const char *heap, uint32_t size, uint64_t *phys);
int mem_free(uint64_t phys);
int mem_map(uint64_t phys, uint32_t size, void **virt, bool cached);
int mem_unmap(void *virt, uint32_t size);
int cache_flush(void *virt, uint32_t len);

// The NPU's view of [phys, phys + len): null unless the range lies inside one allocation.
const uint8_t *npu_view(uint64_t phys, uint64_t len);

struct memory_counters {
    uint32_t flushes;
    uint32_t allocations;
    uint32_t live_allocations;
    uint64_t live_bytes;
};
memory_counters memory_counters_get();
void memory_fail_allocations(uint32_t count);
void memory_fail_mappings(uint32_t count);
// Clears the counters (live allocations stay) and the pending failures.
void memory_reset();

} // namespace ovra::host

#endif // OVRA_PLATFORM_HOST_HOST_MEMORY_H
