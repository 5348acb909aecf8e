// The face background buffer pool: one per process, a fixed set of frame buffers found by
// frame id and reused by reference count.
//
// A unit's node tells where the unit is: linked into the list (listed), pointing at itself
// (out for filling, unlinked with list_del_init), or poisoned (unlinked when the pool was
// released). Units out at a release keep the memory alive until they come back.
//
// Every operation takes the pool's mutex as a no_cancel_lock: a failed take and the debug
// listing print under it, and a thread cancelled in one of those writes must not leave the
// pool locked.

#include <talo/fbgb.h>
#include <talo/loop.h>

#include "base/alloc.h"
#include "base/lock.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

constinit fbgb pool = {0, 0, {&pool.list, &pool.list}, PTHREAD_MUTEX_INITIALIZER, nullptr, nullptr,
                       0, 0};

constexpr uint8_t max_users = 255;

fbgb_unit *unit_of(list_head *node)
{
    return reinterpret_cast<fbgb_unit *>(reinterpret_cast<char *>(node) -
                                         offsetof(fbgb_unit, node));
}

bool is_pool(const fbgb *handle)
{
    return handle == &pool;
}

bool out_for_filling(const fbgb_unit &unit)
{
    return unit.node.next == &unit.node;
}

// Whether unit is one of the current units, judged by its address alone (it may be anything).
bool owned(const fbgb_unit *unit)
{
    if (pool.units == nullptr)
        return false;
    const auto first = reinterpret_cast<uintptr_t>(pool.units);
    const auto at = reinterpret_cast<uintptr_t>(unit);
    return at >= first && (at - first) / sizeof(fbgb_unit) < pool.count &&
           (at - first) % sizeof(fbgb_unit) == 0;
}

// Under the mutex.
std::size_t units_out()
{
    std::size_t n = 0;
    if (pool.units != nullptr)
        for (uint32_t i = 0; i < pool.count; ++i)
            n += out_for_filling(pool.units[i]) ? 1 : 0;
    return n;
}

void free_memory()
{
    std::free(pool.data);
    std::free(pool.units);
    pool.data = nullptr;
    pool.units = nullptr;
}

// Under the mutex, once the pool is dead and nobody is attached. count and buffer_size keep
// their values. A unit out for filling still has a producer writing into it, so the memory
// stays until the last of them is put back.
void release()
{
    for (list_head *p = pool.list.next; p != &pool.list;) {
        list_head *next = p->next;
        list_del(p);
        p = next;
    }
    if (units_out() == 0)
        free_memory();
}

// Released, but waiting for units that were out for filling.
bool draining()
{
    return pool.alive == 0 && pool.attach_count == 0 && pool.units != nullptr;
}

void print_units(const char *name, int line)
{
    for (list_head *p = pool.list.next; p != &pool.list; p = p->next) {
        const fbgb_unit *unit = unit_of(p);
        inetd_debug(name, line, "frame_id %llu ref_cnt %u\n",
                    static_cast<unsigned long long>(unit->frame_id), unit->ref_cnt);
    }
}

// Under the mutex: the unit fbgb_get_buffer hands out for frame_id, or null.
fbgb_unit *pick_unit(uint64_t frame_id)
{
    fbgb_unit *candidate = nullptr;
    for (list_head *p = pool.list.next; p != &pool.list; p = p->next) {
        fbgb_unit *unit = unit_of(p);
        if (unit->frame_id == frame_id)
            return unit->ref_cnt == 0 ? unit : nullptr;
        if (candidate == nullptr && unit->ref_cnt == 0)
            candidate = unit;
    }
    return candidate;
}

} // namespace

extern "C" fbgb *fbgb_init(uint32_t count, uint32_t buffer_size)
{
    if (count == 0 || buffer_size == 0)
        return nullptr;
    base::no_cancel_lock lock(pool.mutex);
    if (pool.alive != 0 || pool.attach_count != 0 || pool.units != nullptr) {
        inetd_debug("fbgb_init", __LINE__, "face background buffer has init\n");
        return nullptr;
    }
    // On the camera size_t has 32 bits: the product must not wrap into a smaller area.
    const uint64_t bytes = uint64_t{count} * buffer_size;
    void *data =
        bytes <= SIZE_MAX ? base::alloc::calloc(static_cast<std::size_t>(bytes), 1) : nullptr;
    void *units = base::alloc::calloc(count, sizeof(fbgb_unit));
    if (data == nullptr || units == nullptr) {
        std::free(data);
        std::free(units);
        inetd_debug("fbgb_init", __LINE__, "fbg malloc failed\n");
        return nullptr;
    }

    pool.data = static_cast<uint8_t *>(data);
    pool.units = static_cast<fbgb_unit *>(units);
    INIT_LIST_HEAD(&pool.list);
    for (uint32_t i = 0; i < count; ++i) {
        pool.units[i].buf = pool.data + std::size_t{i} * buffer_size;
        list_add(&pool.units[i].node, &pool.list);
    }
    pool.count = count;
    pool.buffer_size = buffer_size;
    pool.alive = 1;
    return &pool;
}

extern "C" int fbgb_destroy(fbgb *handle)
{
    if (!is_pool(handle))
        return -1;
    base::no_cancel_lock lock(pool.mutex);
    pool.alive = 0;
    if (pool.attach_count == 0)
        release();
    return 0;
}

extern "C" fbgb *fbgb_attach(void)
{
    base::no_cancel_lock lock(pool.mutex);
    if (pool.alive == 0 || pool.attach_count == max_users)
        return nullptr;
    ++pool.attach_count;
    return &pool;
}

extern "C" int fbgb_detach(fbgb *handle)
{
    if (!is_pool(handle))
        return -1;
    base::no_cancel_lock lock(pool.mutex);
    if (pool.attach_count > 0)
        --pool.attach_count;
    if (pool.attach_count == 0 && pool.alive == 0)
        release();
    return 0;
}

extern "C" fbgb_unit *fbgb_get_buffer(fbgb *handle, uint64_t frame_id)
{
    if (handle == nullptr || frame_id == 0)
        return nullptr;
    base::no_cancel_lock lock(pool.mutex);
    fbgb_unit *unit = pick_unit(frame_id);
    if (unit == nullptr) {
        inetd_debug("fbgb_get_buffer", __LINE__,
                    "face background buffer full or frame_id occupied\n");
        print_units("fbgb_get_buffer", __LINE__);
        return nullptr;
    }
    list_del_init(&unit->node);
    unit->frame_id = frame_id;
    return unit;
}

extern "C" int fbgb_put_buffer(fbgb *handle, fbgb_unit *unit)
{
    if (!is_pool(handle))
        return -1;
    if (unit == nullptr)
        return 0;
    base::no_cancel_lock lock(pool.mutex);
    // Linking a listed or foreign unit would corrupt the list.
    if (!owned(unit) || !out_for_filling(*unit))
        return -1;
    if (draining()) {
        list_del(&unit->node);
        if (units_out() == 0)
            free_memory();
        return 0;
    }
    unit->ref_cnt = 1;
    list_add_tail(&unit->node, &pool.list);
    return 0;
}

extern "C" fbgb_unit *fbgb_get_unit(fbgb *handle, uint64_t frame_id)
{
    if (!is_pool(handle) || frame_id == 0)
        return nullptr;
    base::no_cancel_lock lock(pool.mutex);
    if (pool.alive == 0)
        return nullptr;
    for (list_head *p = pool.list.next; p != &pool.list; p = p->next) {
        fbgb_unit *unit = unit_of(p);
        if (unit->frame_id == frame_id) {
            ++unit->ref_cnt;
            return unit;
        }
    }
    return nullptr;
}

extern "C" int fbgb_put_unit(fbgb *handle, uint64_t frame_id)
{
    if (!is_pool(handle))
        return -1;
    base::no_cancel_lock lock(pool.mutex);
    for (list_head *p = pool.list.next; p != &pool.list; p = p->next) {
        fbgb_unit *unit = unit_of(p);
        if (unit->frame_id == frame_id && unit->ref_cnt > 0)
            --unit->ref_cnt;
    }
    return 0;
}

extern "C" int fbgb_debug(fbgb *handle)
{
    if (handle == nullptr)
        return 0;
    base::no_cancel_lock lock(pool.mutex);
    print_units("fbgb_debug", __LINE__);
    return 0;
}
