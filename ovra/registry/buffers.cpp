// NPU-reachable buffers: whole pages of contiguous memory mapped into the process. They
// keep no state, so the application may use them from any thread.
#include "ovra/platform/npu.h"

#include <ovra.h>

namespace {

constexpr uint32_t page = 4096;
constexpr char heap[] = "mma_heap_name0";

uint32_t page_rounded(uint32_t size)
{
    return (size + page - 1) & ~(page - 1);
}

} // namespace

using ovra::platform::npu;

extern "C" int32_t ovra_alloc_buffer(ovra_buffer *buf, int32_t cached)
{
    if (buf == nullptr || buf->size == 0 || buf->size > UINT32_MAX - (page - 1))
        return -1;
    const uint32_t bytes = page_rounded(buf->size);
    uint64_t phys = 0;
    if (npu()->mem_alloc(heap, bytes, &phys) != 0)
        return -1;
    void *virt = nullptr;
    if (npu()->mem_map(phys, bytes, &virt, cached != 0) != 0) {
        npu()->mem_free(phys);
        return -1;
    }
    buf->phys = phys;
    buf->virt = virt;
    return 0;
}

extern "C" void ovra_free_buffer(ovra_buffer *buf)
{
    if (buf == nullptr || buf->virt == nullptr || buf->phys == 0 || buf->size == 0)
        return;
    npu()->mem_unmap(buf->virt, page_rounded(buf->size));
    npu()->mem_free(buf->phys);
}

extern "C" int32_t ovra_flush_cache(void *addr, uint32_t len)
{
    return npu()->cache_flush(addr, len);
}
