// The emulated NPU's contiguous memory and its cache model.
#include "ovra/platform/host/host_memory.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace ovra::host {

namespace {

// Must stay a power of two: the rounding in mem_alloc masks with page - 1, and aligned_alloc uses
// it as alignment.
constexpr uint32_t page = 4096;
constexpr char heap_name[] = "mma_heap_name0";
// Fake physical addresses start high and leave a page between allocations, so a read past
// one allocation never lands in the next.
constexpr uint64_t first_phys = 0x20000000u;

// npu and cpu are owned here. mapped only repeats one of them, cpu for a cached mapping and npu
// for an uncached one, and is not freed by itself.
struct allocation {
    uint64_t phys;
    uint32_t bytes; // whole pages
    uint8_t *npu;   // what the NPU reads and writes
    uint8_t *cpu;   // the CPU's cached copy, or null
    void *mapped;   // address handed to the process, or null
};

struct memory_state {
    std::mutex mutex;
    std::vector<allocation> allocations;
    // Only grows, so the address of a freed allocation is not handed out again and later calls
    // with it fail.
    uint64_t next_phys = first_phys;
    memory_counters counters{};
    // How many of the next otherwise valid calls still have to fail; each failure uses up one.
    uint32_t fail_allocations = 0;
    uint32_t fail_mappings = 0;
};

// Never destroyed: a worker thread may still release memory while the process exits.
memory_state &state()
{
    static auto *s = new memory_state;
    return *s;
}

// bytes must be a multiple of page, as aligned_alloc asks. The memory is zeroed, so bytes not yet
// written read as 0.
uint8_t *page_alloc(uint32_t bytes)
{
    void *p = std::aligned_alloc(page, bytes);
    if (p != nullptr)
        std::memset(p, 0, bytes);
    return static_cast<uint8_t *>(p);
}

// Matches the start address only. The pointer goes into the vector, so it holds only under the
// lock and until an allocation is added or erased.
allocation *find_phys(memory_state &s, uint64_t phys)
{
    for (auto &a : s.allocations)
        if (a.phys == phys)
            return &a;
    return nullptr;
}

// The allocation whose mapping holds [virt, virt + len).
allocation *find_mapped(memory_state &s, const void *virt, uint64_t len)
{
    const auto p = reinterpret_cast<uintptr_t>(virt);
    for (auto &a : s.allocations) {
        const auto base = reinterpret_cast<uintptr_t>(a.mapped);
        // Compares by subtraction, so a large len cannot wrap the sum: in 4096 bytes at offset
        // 4000, a len of 96 fits and 97 does not.
        if (a.mapped != nullptr && p >= base && p - base <= a.bytes && len <= a.bytes - (p - base))
            return &a;
    }
    return nullptr;
}

// Frees the buffers but leaves the entry in place; the caller must erase it under the same lock.
// cpu may be null, which free accepts.
void release(memory_state &s, allocation &a)
{
    std::free(a.cpu);
    std::free(a.npu);
    s.counters.live_allocations--;
    s.counters.live_bytes -= a.bytes;
}

} // namespace

int mem_alloc(const char *heap, uint32_t size, uint64_t *phys)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    // Sizes within page - 1 of the 32-bit limit are refused, because rounding them up would wrap
    // to 0.
    if (heap == nullptr || std::strcmp(heap, heap_name) != 0 || phys == nullptr || size == 0 ||
        size > UINT32_MAX - (page - 1))
        return -1;
    if (s.fail_allocations > 0) {
        s.fail_allocations--;
        return -1;
    }
    // Rounds up to whole pages: 5000 + 4095 = 9095, masked to 8192.
    const uint32_t bytes = (size + page - 1) & ~(page - 1);
    uint8_t *npu = page_alloc(bytes);
    if (npu == nullptr)
        return -1;
    s.allocations.push_back({s.next_phys, bytes, npu, nullptr, nullptr});
    *phys = s.next_phys;
    // The extra page is the gap: after 8192 bytes at 0x20000000 the next allocation starts at
    // 0x20003000.
    s.next_phys += static_cast<uint64_t>(bytes) + page;
    s.counters.allocations++;
    s.counters.live_allocations++;
    s.counters.live_bytes += bytes;
    return 0;
}

// Frees a mapped allocation too, so the address from mem_map must not be used afterwards.
int mem_free(uint64_t phys)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    for (auto it = s.allocations.begin(); it != s.allocations.end(); ++it) {
        if (it->phys == phys) {
            release(s, *it);
            s.allocations.erase(it);
            return 0;
        }
    }
    return -1;
}

int mem_map(uint64_t phys, uint32_t size, void **virt, bool cached)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    allocation *a = find_phys(s, phys);
    // One mapping at a time. size is only checked against the allocation; the whole of it is
    // mapped.
    if (a == nullptr || virt == nullptr || a->mapped != nullptr || size == 0 || size > a->bytes)
        return -1;
    if (s.fail_mappings > 0) {
        s.fail_mappings--;
        return -1;
    }
    if (cached) {
        a->cpu = page_alloc(a->bytes);
        if (a->cpu == nullptr)
            return -1;
        // The copy starts out equal to the NPU's memory, so flushing a range the CPU never wrote
        // changes nothing there.
        std::memcpy(a->cpu, a->npu, a->bytes);
        a->mapped = a->cpu;
    } else {
        a->mapped = a->npu;
    }
    *virt = a->mapped;
    return 0;
}

// virt must be the exact address mem_map gave. A size beyond the allocation fails and leaves the
// mapping in place; a smaller one still unmaps all of it.
int mem_unmap(void *virt, uint32_t size)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    for (auto &a : s.allocations) {
        if (a.mapped == virt && virt != nullptr) {
            if (size > a.bytes)
                return -1;
            // Unmapping drops what the cache held and never wrote back.
            std::free(a.cpu);
            a.cpu = nullptr;
            a.mapped = nullptr;
            return 0;
        }
    }
    return -1;
}

int cache_flush(void *virt, uint32_t len)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    allocation *a = find_mapped(s, virt, len);
    if (a == nullptr)
        return -1;
    if (a->cpu != nullptr) {
        // Only the given range is written back, at the same offset; CPU writes outside it stay
        // unseen by the NPU. An uncached mapping has nothing to copy, but the flush still counts.
        const auto offset = static_cast<const uint8_t *>(virt) - a->cpu;
        std::memcpy(a->npu + offset, virt, len);
    }
    s.counters.flushes++;
    return 0;
}

// The pointer is used after the lock is gone and stays valid until mem_free of that allocation.
const uint8_t *npu_view(uint64_t phys, uint64_t len)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    for (auto &a : s.allocations)
        if (phys >= a.phys && phys - a.phys <= a.bytes && len <= a.bytes - (phys - a.phys))
            return a.npu + (phys - a.phys);
    return nullptr;
}

memory_counters memory_counters_get()
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    return s.counters;
}

// Replaces the pending number instead of adding to it; 0 cancels what is left.
void memory_fail_allocations(uint32_t count)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    s.fail_allocations = count;
}

void memory_fail_mappings(uint32_t count)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    s.fail_mappings = count;
}

void memory_reset()
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    // The live counters are left alone: release subtracts from them, and from 0 they would wrap.
    s.counters.flushes = 0;
    s.counters.allocations = 0;
    s.fail_allocations = 0;
    s.fail_mappings = 0;
}

} // namespace ovra::host
