// The stand-in system module (libmi_sys): platform start-up, contiguous memory with its
// non-coherent cache, and what both stand-in modules share: the call log, the faults, the
// injected failures and the check when the process ends.
#include "standin_internal.h"

#include <mi_sys.h>

#include <array>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// Must be a power of two, as whole_pages() rounds with a mask made from it.
constexpr uint32_t page = 4096;
// The one heap name that MI_SYS_MMA_Alloc accepts.
constexpr char heap_name[] = "mma_heap_name0";
// Physical addresses start high and leave a page between allocations, so a read past one
// allocation never lands in the next.
constexpr uint64_t first_phys = 0x20000000u;
// The log keeps the newest lines; a test reads it shortly after the calls it looks at.
constexpr size_t log_lines = 20000;

// One block of memory with up to two views. Uncached, mapped equals memory and both sides see the
// same bytes. Cached, mapped is a separate copy, and the two differ until a flush. That is how a
// forgotten flush shows up in a test.
struct allocation {
    uint64_t phys;
    uint32_t bytes;        // whole pages
    uint8_t *memory;       // what the NPU reads and writes
    bool sdk;              // the SDK's own memory, not a contiguous allocation of the caller
    void *mapped;          // the process's address of it, or null
    uint32_t mapped_bytes; // as given to the mapping
    bool cached;           // mapped is the CPU's copy, not the memory
};

// All state of the system module, behind one mutex. It is recursive because the exported functions
// hold it while they call helpers such as mi_standin_failure_due, which lock it again. Both
// modules write their calls and faults here, so there is one log in one order.
struct sys_state {
    std::recursive_mutex mutex;
    std::list<allocation> allocations;
    // Only ever grows. An address is not given out twice, so use of a freed one is found as a
    // fault instead of hitting a newer allocation.
    uint64_t next_phys = first_phys;
    bool inited = false;
    std::array<uint32_t, MI_STANDIN_CALL_KINDS> calls{};
    std::array<uint32_t, MI_STANDIN_CALL_KINDS> failures{};
    std::deque<std::string> log;
    std::vector<std::string> faults;
    // Successful allocations by the caller since the last reset. Memory of the SDK's own is not
    // counted.
    uint32_t made = 0;
    uint32_t flushes = 0;
};

// Never destroyed: the check at the end of the process reads it.
sys_state &state()
{
    static auto *s = new sys_state;
    return *s;
}

// Formats twice: the first pass only measures. It works on a copy of args because a va_list cannot
// be read a second time once it is used. If measuring fails, the text is empty.
std::string vformat(const char *format, va_list args)
{
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, again);
    va_end(again);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

// Keeps the fault until a test takes it and prints it at once, so it is seen even if the process
// dies before that.
void fault(sys_state &s, const std::string &text)
{
    s.faults.push_back(text);
    std::fprintf(stderr, "mi stand-in fault: %s\n", text.c_str());
}

// Anonymous pages arrive filled with zeros, so new contiguous memory reads as zeros. Gives null
// when the system has none left.
uint8_t *new_pages(uint32_t bytes)
{
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
}

// Rounds up to whole pages: 5000 becomes 8192, and 4096 stays. Sizes above UINT32_MAX - 4095 would
// wrap round, so allocate() refuses them first.
uint32_t whole_pages(uint32_t size)
{
    return (size + page - 1) & ~(page - 1);
}

// Finds an allocation by its exact start, not by an address inside it. The sdk flag must match
// too, so the caller cannot free or map output tensors through the MI_SYS functions.
allocation *starting_at(sys_state &s, uint64_t phys, bool sdk)
{
    for (auto &a : s.allocations)
        if (a.phys == phys && a.sdk == sdk)
            return &a;
    return nullptr;
}

// Compares offsets instead of forming phys + len, which could wrap round. In 8192 bytes at
// 0x20000000, address 0x20001000 leaves 4096 bytes: a length of 4096 is held and 4097 is not.
allocation *holding(sys_state &s, uint64_t phys, uint64_t len)
{
    for (auto &a : s.allocations)
        if (phys >= a.phys && phys - a.phys <= a.bytes && len <= a.bytes - (phys - a.phys))
            return &a;
    return nullptr;
}

// The mapping that holds [virt, virt + len).
allocation *mapping_of(sys_state &s, const void *virt, uint64_t len)
{
    const auto p = reinterpret_cast<uintptr_t>(virt);
    for (auto &a : s.allocations) {
        const auto base = reinterpret_cast<uintptr_t>(a.mapped);
        if (a.mapped != nullptr && p >= base && p - base <= a.mapped_bytes &&
            len <= a.mapped_bytes - (p - base))
            return &a;
    }
    return nullptr;
}

// An unknown heap is a fault, while a null phys, a zero size or one too large to round is a plain
// -1.
int allocate(sys_state &s, const char *heap, uint32_t size, uint64_t *phys)
{
    if (heap == nullptr || std::strcmp(heap, heap_name) != 0) {
        fault(s, std::string("MI_SYS_MMA_Alloc from heap \"") + (heap ? heap : "(null)") +
                     "\", which does not exist");
        return -1;
    }
    if (phys == nullptr || size == 0 || size > UINT32_MAX - (page - 1) ||
        mi_standin_failure_due(MI_STANDIN_MMA_ALLOC))
        return -1;
    const uint32_t bytes = whole_pages(size);
    uint8_t *memory = new_pages(bytes);
    if (memory == nullptr)
        return -1;
    s.allocations.push_back({s.next_phys, bytes, memory, false, nullptr, 0, false});
    *phys = s.next_phys;
    // The extra page is the gap: 5000 bytes at 0x20000000 take 0x2000, so the next allocation
    // starts at 0x20003000.
    s.next_phys += uint64_t{bytes} + page;
    s.made++;
    return 0;
}

// Refuses memory that is still mapped, as unmapping the pages would leave the caller with a dead
// address.
int release(sys_state &s, uint64_t phys)
{
    allocation *a = starting_at(s, phys, false);
    char text[160];
    if (a == nullptr) {
        std::snprintf(text, sizeof text,
                      "MI_SYS_MMA_Free of 0x%" PRIx64 ", which is not allocated (never, or freed "
                      "before)",
                      phys);
        fault(s, text);
        return -1;
    }
    if (a->mapped != nullptr) {
        std::snprintf(text, sizeof text,
                      "MI_SYS_MMA_Free of 0x%" PRIx64 " while it is still mapped at %p", phys,
                      a->mapped);
        fault(s, text);
        return -1;
    }
    if (mi_standin_failure_due(MI_STANDIN_MMA_FREE))
        return -1;
    munmap(a->memory, a->bytes);
    // The pages go first, while a still points at the entry. This line ends the entry, so a must
    // not be used after it.
    s.allocations.remove_if([phys](const allocation &x) { return x.phys == phys && !x.sdk; });
    return 0;
}

// An allocation can have one mapping at a time, starting at its first byte. The size is held
// against whole pages, so 8192 is accepted for an allocation asked for with 5000.
int map(sys_state &s, uint64_t phys, uint32_t size, void **virt, int cached)
{
    allocation *a = starting_at(s, phys, false);
    char text[160];
    if (a == nullptr) {
        std::snprintf(text, sizeof text,
                      "MI_SYS_Mmap of 0x%" PRIx64 ", which is not allocated (never, or freed "
                      "before)",
                      phys);
        fault(s, text);
        return -1;
    }
    if (a->mapped != nullptr) {
        std::snprintf(text, sizeof text, "MI_SYS_Mmap of 0x%" PRIx64 ", already mapped at %p", phys,
                      a->mapped);
        fault(s, text);
        return -1;
    }
    if (size > a->bytes) {
        std::snprintf(text, sizeof text,
                      "MI_SYS_Mmap of 0x%" PRIx64 " over %" PRIu32 " bytes, beyond its %" PRIu32,
                      phys, size, a->bytes);
        fault(s, text);
        return -1;
    }
    if (virt == nullptr || size == 0 || mi_standin_failure_due(MI_STANDIN_MMAP))
        return -1;
    if (cached != 0) {
        uint8_t *copy = new_pages(whole_pages(size));
        if (copy == nullptr)
            return -1;
        // The copy starts with what the memory holds now. CPU writes go to the copy from here on
        // and reach the memory only through flush().
        std::memcpy(copy, a->memory, size);
        a->mapped = copy;
    } else {
        a->mapped = a->memory;
    }
    // Kept as given, not rounded, because unmap() demands the same size and the range checks end
    // there.
    a->mapped_bytes = size;
    a->cached = cached != 0;
    *virt = a->mapped;
    return 0;
}

// Needs the exact start and size of the mapping, so it cannot unmap a part. The SDK's own tensors
// are passed over and reported as not mapped.
int unmap(sys_state &s, void *virt, uint32_t size)
{
    allocation *a = nullptr;
    for (auto &x : s.allocations)
        if (!x.sdk && x.mapped != nullptr && x.mapped == virt)
            a = &x;
    char text[160];
    if (a == nullptr) {
        std::snprintf(text, sizeof text, "MI_SYS_Munmap of %p, which is not mapped", virt);
        fault(s, text);
        return -1;
    }
    if (size != a->mapped_bytes) {
        std::snprintf(text, sizeof text,
                      "MI_SYS_Munmap of %p over %" PRIu32 " bytes, mapped over %" PRIu32, virt,
                      size, a->mapped_bytes);
        fault(s, text);
        return -1;
    }
    if (mi_standin_failure_due(MI_STANDIN_MUNMAP))
        return -1;
    // What the cache held and never wrote back is gone with the mapping.
    if (a->cached)
        munmap(a->mapped, whole_pages(a->mapped_bytes));
    // The allocation lives on and can be mapped again, cached or not. A new mapping shows what the
    // memory holds.
    a->mapped = nullptr;
    a->mapped_bytes = 0;
    a->cached = false;
    return 0;
}

// Writes the CPU's copy of the range back to the memory, after which both hold the same bytes
// there. The range may be part of a mapping but must not leave it, or the call returns -1 without
// a fault. On an uncached mapping there is nothing to copy, yet the call still counts.
int flush(sys_state &s, void *virt, uint32_t len)
{
    allocation *a = mapping_of(s, virt, len);
    if (a == nullptr || mi_standin_failure_due(MI_STANDIN_FLUSH_INV_CACHE))
        return -1;
    if (a->cached) {
        const auto offset = static_cast<const uint8_t *>(virt) - static_cast<uint8_t *>(a->mapped);
        std::memcpy(a->memory + offset, virt, len);
    }
    s.flushes++;
    return 0;
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string text;
    for (const auto &l : lines)
        text += l + "\n";
    return text;
}

// The result comes from malloc, so the caller frees it with free(). It is null when no memory is
// left.
char *copy_out(const std::string &text)
{
    char *out = static_cast<char *>(std::malloc(text.size() + 1));
    if (out != nullptr)
        std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

// The end of the process: what is still held is a fault, and faults that no test took
// make the process fail. libmi_ipu, which depends on this library, has made its own check
// by then.
__attribute__((destructor)) void check_at_exit()
{
    auto &s = state();
    // Trying instead of waiting keeps a thread that is stuck in a call from hanging the exit.
    if (!s.mutex.try_lock()) {
        std::fprintf(stderr, "mi stand-in fault: the process ends during a call\n");
        std::fflush(nullptr);
        _exit(1);
    }
    char text[160];
    for (const auto &a : s.allocations) {
        // Output tensors that were not put back are reported by the NPU module with their channel,
        // so they are not reported again here.
        if (a.sdk)
            continue;
        std::snprintf(text, sizeof text,
                      "at exit: contiguous memory 0x%" PRIx64 " (%" PRIu32 " bytes) is %s", a.phys,
                      a.bytes,
                      a.mapped != nullptr ? "still allocated and mapped" : "still allocated");
        fault(s, text);
    }
    if (!s.faults.empty()) {
        std::fprintf(stderr, "mi stand-in: the process ends with %zu fault(s) no test took:\n%s",
                     s.faults.size(), joined(s.faults).c_str());
        std::fflush(nullptr);
        // Sets the exit status to 1 even though the process had already chosen another. _exit does
        // not flush the streams, hence the fflush before it.
        _exit(1);
    }
    s.mutex.unlock();
}

} // namespace

extern "C" {

int MI_SYS_Init(void)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    const int result = mi_standin_failure_due(MI_STANDIN_SYS_INIT) ? -1 : 0;
    // May be called again without harm. An injected failure leaves the flag as it was, so an
    // earlier start-up stays in force.
    if (result == 0)
        s.inited = true;
    mi_standin_note_call(MI_STANDIN_SYS_INIT, result, "MI_SYS_Init()");
    return result;
}

int MI_SYS_MMA_Alloc(const char *heap, uint32_t size, uint64_t *phys)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    const int result = allocate(s, heap, size, phys);
    // The log line is written after the work, so it can show the address and the result. phys is
    // read only on success, when it is known not to be null.
    mi_standin_note_call(MI_STANDIN_MMA_ALLOC, result,
                         "MI_SYS_MMA_Alloc(heap=%s, size=%" PRIu32 ") phys=0x%" PRIx64,
                         heap ? heap : "(null)", size, result == 0 ? *phys : 0);
    return result;
}

int MI_SYS_MMA_Free(uint64_t phys)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    const int result = release(s, phys);
    mi_standin_note_call(MI_STANDIN_MMA_FREE, result, "MI_SYS_MMA_Free(phys=0x%" PRIx64 ")", phys);
    return result;
}

int MI_SYS_Mmap(uint64_t phys, uint32_t size, void **virt, int cached)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    const int result = map(s, phys, size, virt, cached);
    mi_standin_note_call(MI_STANDIN_MMAP, result,
                         "MI_SYS_Mmap(phys=0x%" PRIx64 ", size=%" PRIu32 ", cached=%d) virt=%p",
                         phys, size, cached, result == 0 ? *virt : nullptr);
    return result;
}

int MI_SYS_Munmap(void *virt, uint32_t size)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    const int result = unmap(s, virt, size);
    mi_standin_note_call(MI_STANDIN_MUNMAP, result, "MI_SYS_Munmap(virt=%p, size=%" PRIu32 ")",
                         virt, size);
    return result;
}

int MI_SYS_FlushInvCache(void *virt, uint32_t len)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    const int result = flush(s, virt, len);
    mi_standin_note_call(MI_STANDIN_FLUSH_INV_CACHE, result,
                         "MI_SYS_FlushInvCache(virt=%p, len=%" PRIu32 ")", virt, len);
    return result;
}

// ----------------------------------------------------------------- between the modules

void mi_standin_note_call(mi_standin_call call, int result, const char *format, ...)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    va_list args;
    va_start(args, format);
    std::string line = vformat(format, args);
    va_end(args);
    // Ends the line with the result, as in "MI_SYS_Init() = 0".
    line += " = " + std::to_string(result);
    // A kind out of range is not counted, but its line is still logged.
    if (call >= 0 && call < MI_STANDIN_CALL_KINDS)
        s.calls[call]++;
    s.log.push_back(std::move(line));
    if (s.log.size() > log_lines)
        s.log.pop_front();
}

void mi_standin_note_fault(const char *format, ...)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    va_list args;
    va_start(args, format);
    const std::string text = vformat(format, args);
    va_end(args);
    fault(s, text);
}

bool mi_standin_failure_due(mi_standin_call call)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    if (call < 0 || call >= MI_STANDIN_CALL_KINDS || s.failures[call] == 0)
        return false;
    // Each pending failure serves one call. With 2 set, the next two calls that get this far fail
    // and the third goes on.
    s.failures[call]--;
    return true;
}

bool mi_standin_sys_is_inited()
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    return s.inited;
}

bool mi_standin_sdk_alloc(uint32_t bytes, uint64_t *phys, void **virt)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    // A request for 0 bytes gets one page, as mmap refuses a length of zero.
    bytes = whole_pages(bytes == 0 ? 1 : bytes);
    uint8_t *memory = new_pages(bytes);
    if (memory == nullptr)
        return false;
    // Recorded as mapped uncached over its whole length, so the NPU and the process share the
    // bytes and no flush is needed.
    s.allocations.push_back({s.next_phys, bytes, memory, true, memory, bytes, false});
    *phys = s.next_phys;
    *virt = memory;
    s.next_phys += uint64_t{bytes} + page;
    return true;
}

void mi_standin_sdk_free(uint64_t phys)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    // An address that is not the SDK's own is ignored without a fault.
    if (allocation *a = starting_at(s, phys, true)) {
        munmap(a->memory, a->bytes);
        s.allocations.remove_if([phys](const allocation &x) { return x.phys == phys && x.sdk; });
    }
}

uint8_t *mi_standin_npu_memory(uint64_t phys, uint64_t len)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    // Address 0 counts as none. The result points into the memory and not into a cached copy, so
    // the NPU sees flushed data only.
    allocation *a = phys != 0 ? holding(s, phys, len) : nullptr;
    return a != nullptr ? a->memory + (phys - a->phys) : nullptr;
}

bool mi_standin_maps(const void *virt, uint64_t phys, uint64_t len)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    allocation *a = phys != 0 ? holding(s, phys, len) : nullptr;
    // The range must also lie within the mapped bytes. With 5000 of 8192 bytes mapped, a range of
    // 6000 is in the allocation but not in the mapping, and the answer is false.
    return a != nullptr && a->mapped != nullptr && phys - a->phys + len <= a->mapped_bytes &&
           virt == static_cast<uint8_t *>(a->mapped) + (phys - a->phys);
}

void mi_standin_sys_reset()
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    // Leaves the allocations, the start-up flag and the faults alone, so a reset cannot hide a
    // leak or a fault from the check at exit.
    s.calls = {};
    s.failures = {};
    s.log.clear();
    s.made = 0;
    s.flushes = 0;
}

// ------------------------------------------------------------------- test interface

uint32_t mi_standin_calls(mi_standin_call call)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    return call >= 0 && call < MI_STANDIN_CALL_KINDS ? s.calls[call] : 0;
}

void mi_standin_fail_next(mi_standin_call call, uint32_t count)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    // Replaces the number pending instead of adding to it, so a count of 0 cancels failures that
    // have not come yet.
    if (call >= 0 && call < MI_STANDIN_CALL_KINDS)
        s.failures[call] = count;
}

void mi_standin_get_memory(mi_standin_memory *memory)
{
    if (memory == nullptr)
        return;
    auto &s = state();
    std::lock_guard lock(s.mutex);
    *memory = {s.inited ? 1u : 0u, s.made, 0, 0, 0, s.flushes};
    for (const auto &a : s.allocations) {
        // Output tensors are left out: the numbers cover what the caller allocated. Bytes are
        // whole pages, so a request for 5000 shows as 8192.
        if (a.sdk)
            continue;
        memory->live_allocations++;
        memory->live_bytes += a.bytes;
        if (a.mapped != nullptr)
            memory->mappings++;
    }
}

char *mi_standin_log(void)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    return copy_out(joined({s.log.begin(), s.log.end()}));
}

char *mi_standin_take_faults(void)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    // Null means that there were no faults. Taking them clears the list, and faults taken this way
    // no longer make the process fail at its end.
    if (s.faults.empty())
        return nullptr;
    char *text = copy_out(joined(s.faults));
    s.faults.clear();
    return text;
}

} // extern "C"
