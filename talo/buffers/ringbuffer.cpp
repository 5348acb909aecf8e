// Keyed ring buffers: one writer publishes variable-length units into a data area, readers
// pin them where they lie.
//
// Lock order: the registry mutex, then a ring buffer's own mutex (only ringbuffer_destroy
// takes both). The registry mutex guards the registry, every attach_count and alive's
// change to 0; the ring buffer's mutex guards its slots, latest and callback lists, and is
// also taken to clear alive so that the get operations can read alive under it alone.
//
// The unit operations take the ring buffer's mutex as a ring_lock, which tries it for a
// moment before it blocks (see there).

#include <talo/ringbuffer.h>

#include "base/alloc.h"
#include "base/lock.h"

#include <sched.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>

namespace {

// Sequence numbers run from 1 to 0x7FFFFFFE and then start again at 0.
constexpr uint32_t seq_modulus = 0x7FFFFFFF;

uint32_t next_seq(uint32_t seq)
{
    return (seq + 1) % seq_modulus;
}

constinit list_head registry = {&registry, &registry};
constinit pthread_mutex_t registry_mutex = PTHREAD_MUTEX_INITIALIZER;

// node is the first member of both records.
ringbuffer *ring_of(list_head *node)
{
    return reinterpret_cast<ringbuffer *>(node);
}

ringbuffer_cb *cb_of(list_head *node)
{
    return reinterpret_cast<ringbuffer_cb *>(node);
}

// ---------------------------------------------------------------- the ring's lock

// The writer and each reader take a ring buffer's mutex twice per unit, each time for well
// under a microsecond (a scan of the slots at most), so with a stream of small units they
// keep meeting on it. A thread that blocks on a held mutex sleeps in the kernel until the
// holder wakes it: two system calls and a rescheduling, many times longer than the holder
// keeps the lock. So the unit operations first try the mutex again for about as long as a
// holder keeps it, with pauses that double between the tries (each try takes the mutex's
// cache line from its holder), and only then block on it. On a single CPU the holder cannot
// let go while another thread spins, so there they block at once. The mutex itself stays a
// plain one: code that takes it directly gets the usual behaviour.
constexpr int max_pauses = 128;

void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
    asm volatile("yield");
#endif
}

// 0 until the first contended lock has asked, then 1 (the process may run on one CPU only)
// or 2 (on several): asked once and kept, so two threads racing on the first ask store the
// same answer. The process's CPU affinity counts, not the CPUs online: a process pinned to
// one CPU is a single-CPU system for its threads.
constinit std::atomic<int> usable_cpus{0};

int count_usable_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return CPU_COUNT(&set);
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

bool spinning_helps()
{
    int cpus = usable_cpus.load(std::memory_order_relaxed);
    if (cpus == 0) {
        cpus = count_usable_cpus() > 1 ? 2 : 1;
        usable_cpus.store(cpus, std::memory_order_relaxed);
    }
    return cpus == 2;
}

// Holds a ring buffer's mutex for its scope, taken as described above.
class ring_lock {
public:
    explicit ring_lock(ringbuffer *rb) : m_(&rb->mutex)
    {
        if (pthread_mutex_trylock(m_) == 0)
            return;
        if (spinning_helps()) {
            for (int pauses = 1; pauses <= max_pauses; pauses *= 2) {
                for (int i = 0; i < pauses; ++i)
                    cpu_relax();
                if (pthread_mutex_trylock(m_) == 0)
                    return;
            }
        }
        pthread_mutex_lock(m_);
    }
    ~ring_lock() { pthread_mutex_unlock(m_); }
    ring_lock(const ring_lock &) = delete;
    ring_lock &operator=(const ring_lock &) = delete;

private:
    pthread_mutex_t *m_;
};

struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};

// Under registry_mutex.
ringbuffer *find_key(int32_t key)
{
    for (list_head *p = registry.next; p != &registry; p = p->next)
        if (ring_of(p)->key == key)
            return ring_of(p);
    return nullptr;
}

// Under registry_mutex. Compares addresses only: rb may be a pointer already freed.
bool is_live(const ringbuffer *rb)
{
    for (list_head *p = registry.next; p != &registry; p = p->next)
        if (ring_of(p) == rb)
            return true;
    return false;
}

void free_cbs(list_head *head)
{
    for (list_head *p = head->next; p != head;) {
        list_head *next = p->next;
        delete cb_of(p);
        p = next;
    }
}

// Once the ring buffer is out of the registry and no reader is attached.
void free_ring(ringbuffer *rb)
{
    free_cbs(&rb->push_cbs);
    free_cbs(&rb->latest_cbs);
    pthread_mutex_destroy(&rb->mutex);
    std::free(rb->data);
    std::free(rb);
}

// ---------------------------------------------------------------- callbacks

ringbuffer_cb *find_cb(list_head *head, ringbuffer_cb_fn fn)
{
    for (list_head *p = head->next; p != head; p = p->next)
        if (cb_of(p)->fn == fn)
            return cb_of(p);
    return nullptr;
}

int32_t register_cb(ringbuffer *rb, list_head ringbuffer::*list, ringbuffer_cb_fn fn, void *arg)
{
    if (rb == nullptr || fn == nullptr)
        return -1;
    base::mutex_lock lock(rb->mutex);
    if (find_cb(&(rb->*list), fn) != nullptr)
        return -1;
    auto *cb = new (base::may_fail) ringbuffer_cb{{nullptr, nullptr}, fn, arg};
    if (cb == nullptr)
        return -1;
    list_add(&cb->node, &(rb->*list));
    return 0;
}

int32_t unregister_cb(ringbuffer *rb, list_head ringbuffer::*list, ringbuffer_cb_fn fn)
{
    if (rb == nullptr || fn == nullptr)
        return -1;
    base::mutex_lock lock(rb->mutex);
    ringbuffer_cb *cb = find_cb(&(rb->*list), fn);
    if (cb == nullptr)
        return -1;
    list_del(&cb->node);
    delete cb;
    return 0;
}

// The latest callbacks run without the mutex, so they are copied under it and called from
// the copy: a register or unregister meanwhile cannot pull a node from under the walk, and
// a callback may itself call into the ring buffer. The copy lives on the stack, a batch at
// a time, because reading allocates nothing.
void call_latest_cbs(ringbuffer *rb)
{
    struct call {
        ringbuffer_cb_fn fn;
        void *arg;
    };
    std::array<call, 16> batch;
    for (std::size_t skip = 0;; skip += batch.size()) {
        std::size_t n = 0;
        {
            base::mutex_lock lock(rb->mutex);
            std::size_t i = 0;
            for (list_head *p = rb->latest_cbs.next; p != &rb->latest_cbs && n < batch.size();
                 p = p->next, ++i)
                if (i >= skip)
                    batch[n++] = {cb_of(p)->fn, cb_of(p)->arg};
        }
        for (std::size_t i = 0; i < n; ++i)
            batch[i].fn(batch[i].arg);
        if (n < batch.size())
            return;
    }
}

// The slot after index; the camera's CPU has no divide instruction.
uint16_t next_index(const ringbuffer *rb, uint16_t index)
{
    return index + 1 == rb->unit_count ? 0 : static_cast<uint16_t>(index + 1);
}

// ---------------------------------------------------------------- reservations
//
// Every unit a slot describes lies inside the data area (ringbuffer_push_unit refuses
// anything else, and the last slot starts out as an empty unit at its end), and so does
// every region searched, so their offsets and ends all fit in 32 bits.

bool overlaps(const ringbuffer_slot &slot, uint32_t start, uint32_t end)
{
    return slot.offset < end && start < slot.offset + slot.length;
}

// Under rb->mutex: the first pinned unit whose bytes meet [start, end), or null.
const ringbuffer_slot *pinned_in(const ringbuffer *rb, uint32_t start, uint32_t end)
{
    for (uint16_t i = 0; i < rb->unit_count; ++i) {
        const ringbuffer_slot &slot = rb->slots[i];
        if (slot.valid != 0 && slot.refs > 0 && overlaps(slot, start, end))
            return &slot;
    }
    return nullptr;
}

// Under rb->mutex: the start of a region of len bytes clear of pinned units, or -1. The
// search begins where the newest unit ends and wraps to 0 at most once.
int64_t find_region(const ringbuffer *rb, uint32_t len)
{
    const ringbuffer_slot &newest = rb->slots[rb->latest];
    uint32_t start = newest.offset + newest.length;
    if (start == rb->size)
        start = 0;
    bool wrapped = false;
    for (;;) {
        if (rb->size - start < len) {
            if (wrapped)
                return -1;
            start = 0;
            wrapped = true;
        }
        const ringbuffer_slot *pinned = pinned_in(rb, start, start + len);
        if (pinned == nullptr)
            return static_cast<int64_t>(start);
        // Strictly further on: a pinned unit that overlaps ends after start.
        start = pinned->offset + pinned->length;
    }
}

// ---------------------------------------------------------------- reading

// Under rb->mutex.
void pin(ringbuffer *rb, uint16_t index, ringbuffer_reader *reader, ringbuffer_unit *unit)
{
    ringbuffer_slot &slot = rb->slots[index];
    ++slot.refs;
    unit->len = slot.length;
    unit->ptr = rb->data + slot.offset;
    unit->time = slot.time;
    unit->index = index;
    reader->index = index;
    reader->seq = slot.seq;
}

bool usable(const ringbuffer_reader *reader, const void *unit)
{
    return reader != nullptr && reader->rb != nullptr && unit != nullptr;
}

} // namespace

// ---------------------------------------------------------------- registry

extern "C" ringbuffer *ringbuffer_create(int32_t key, uint32_t size, uint16_t unit_count)
{
    if (size == 0 || unit_count == 0)
        return nullptr;
    base::mutex_lock lock(registry_mutex);
    if (find_key(key) != nullptr)
        return nullptr;

    std::unique_ptr<uint8_t, free_deleter> data(
        static_cast<uint8_t *>(base::alloc::calloc(size, 1)));
    std::unique_ptr<ringbuffer, free_deleter> rb(static_cast<ringbuffer *>(base::alloc::calloc(
        1, sizeof(ringbuffer) + std::size_t{unit_count} * sizeof(ringbuffer_slot))));
    if (data == nullptr || rb == nullptr || pthread_mutex_init(&rb->mutex, nullptr) != 0)
        return nullptr;

    rb->data = data.release();
    rb->size = size;
    INIT_LIST_HEAD(&rb->push_cbs);
    INIT_LIST_HEAD(&rb->latest_cbs);
    rb->key = key;
    rb->unit_count = unit_count;
    rb->alive = 1;
    // The newest unit "ends" at the end of the data area, so the first reservation starts
    // at 0 and the first push lands in slot 0.
    rb->latest = static_cast<uint16_t>(unit_count - 1);
    rb->slots[rb->latest].offset = size;
    list_add(&rb->node, &registry);
    return rb.release();
}

extern "C" int32_t ringbuffer_destroy(ringbuffer *rb)
{
    if (rb == nullptr)
        return 0;
    base::mutex_lock lock(registry_mutex);
    if (!is_live(rb))
        return RB_ERR_DESTROYED;
    {
        base::mutex_lock ring(rb->mutex);
        rb->alive = 0;
    }
    list_del(&rb->node);
    if (rb->attach_count == 0)
        free_ring(rb);
    return 0;
}

extern "C" int32_t ringbuffer_attach(int32_t key, ringbuffer_reader *reader)
{
    if (reader == nullptr)
        return RB_ERR_PARAM;
    base::mutex_lock lock(registry_mutex);
    ringbuffer *rb = find_key(key);
    if (rb == nullptr)
        return -1;
    ++rb->attach_count;
    reader->rb = rb;
    reader->seq = 0;
    reader->index = 0;
    return 0;
}

extern "C" int32_t ringbuffer_detach(ringbuffer_reader *reader)
{
    if (reader == nullptr || reader->rb == nullptr)
        return RB_ERR_PARAM;
    base::mutex_lock lock(registry_mutex);
    ringbuffer *rb = reader->rb;
    reader->rb = nullptr;
    if (rb->attach_count > 0)
        --rb->attach_count;
    if (rb->attach_count == 0 && rb->alive == 0)
        free_ring(rb);
    return 0;
}

// ---------------------------------------------------------------- callbacks

extern "C" int32_t ringbuffer_register_push_cb(ringbuffer *rb, ringbuffer_cb_fn fn, void *arg)
{
    return register_cb(rb, &ringbuffer::push_cbs, fn, arg);
}

extern "C" int32_t ringbuffer_unregister_push_cb(ringbuffer *rb, ringbuffer_cb_fn fn)
{
    return unregister_cb(rb, &ringbuffer::push_cbs, fn);
}

extern "C" int32_t ringbuffer_register_latest_cb(ringbuffer *rb, ringbuffer_cb_fn fn, void *arg)
{
    return register_cb(rb, &ringbuffer::latest_cbs, fn, arg);
}

extern "C" int32_t ringbuffer_unregister_latest_cb(ringbuffer *rb, ringbuffer_cb_fn fn)
{
    return unregister_cb(rb, &ringbuffer::latest_cbs, fn);
}

// ---------------------------------------------------------------- writer

extern "C" int32_t ringbuffer_get_empty_buffer(ringbuffer *rb, uint32_t len,
                                               ringbuffer_space *space)
{
    if (rb == nullptr || space == nullptr || len == 0)
        return RB_ERR_PARAM;
    if (len > rb->size)
        return RB_ERR_NO_SPACE;

    ring_lock lock(rb);
    const int64_t found = find_region(rb, len);
    if (found < 0)
        return RB_ERR_NO_SPACE;
    const auto start = static_cast<uint32_t>(found);
    for (uint16_t i = 0; i < rb->unit_count; ++i)
        if (overlaps(rb->slots[i], start, start + len))
            rb->slots[i].valid = 0;
    space->ptr = rb->data + start;
    space->len = len;
    space->offset = start;
    return 0;
}

extern "C" int32_t ringbuffer_push_unit(ringbuffer *rb, const ringbuffer_space *space)
{
    if (rb == nullptr || space == nullptr || space->len == 0)
        return RB_ERR_PARAM;
    // Readers are handed data + offset for len bytes: it must lie inside the data area.
    if (space->offset > rb->size || space->len > rb->size - space->offset)
        return RB_ERR_NO_SPACE;

    // Read before the lock: the clock is no business of the readers waiting for it.
    const auto now = static_cast<uint32_t>(std::time(nullptr));
    // The push callbacks run under the lock and may write (to wake a reader through a pipe):
    // a writer cancelled there would leave the ring locked for every reader.
    const base::no_cancel no_cancel;
    ring_lock lock(rb);
    const uint32_t seq = next_seq(rb->slots[rb->latest].seq);
    const uint16_t index = next_index(rb, rb->latest);
    ringbuffer_slot &slot = rb->slots[index];
    slot.offset = space->offset;
    slot.length = space->len;
    slot.valid = 1;
    slot.seq = seq;
    slot.time = now;
    rb->latest = index;
    for (list_head *p = rb->push_cbs.next; p != &rb->push_cbs; p = p->next)
        cb_of(p)->fn(cb_of(p)->arg);
    return 0;
}

// ---------------------------------------------------------------- readers

extern "C" int32_t ringbuffer_get_latest_unit(ringbuffer_reader *reader, ringbuffer_unit *unit)
{
    if (!usable(reader, unit))
        return RB_ERR_PARAM;
    ringbuffer *rb = reader->rb;
    {
        ring_lock lock(rb);
        if (rb->alive == 0)
            return RB_ERR_DESTROYED;
        if (rb->slots[rb->latest].valid != 0) {
            pin(rb, rb->latest, reader, unit);
            return 0;
        }
    }
    call_latest_cbs(rb);
    return RB_ERR_NO_UNIT;
}

extern "C" int32_t ringbuffer_get_next_unit(ringbuffer_reader *reader, ringbuffer_unit *unit)
{
    if (!usable(reader, unit))
        return RB_ERR_PARAM;
    ringbuffer *rb = reader->rb;
    ring_lock lock(rb);
    if (rb->alive == 0)
        return RB_ERR_DESTROYED;
    if (reader->index >= rb->unit_count)
        return RB_ERR_PARAM;
    if (reader->seq == rb->slots[rb->latest].seq)
        return RB_ERR_NO_NEW;
    const uint16_t index = next_index(rb, reader->index);
    const ringbuffer_slot &slot = rb->slots[index];
    if (slot.seq != next_seq(reader->seq) || slot.valid == 0)
        return RB_ERR_NO_UNIT;
    pin(rb, index, reader, unit);
    return 0;
}

extern "C" int32_t ringbuffer_get_current_unit(ringbuffer_reader *reader, ringbuffer_unit *unit)
{
    if (!usable(reader, unit))
        return RB_ERR_PARAM;
    ringbuffer *rb = reader->rb;
    ring_lock lock(rb);
    if (rb->alive == 0)
        return RB_ERR_DESTROYED;
    if (reader->index >= rb->unit_count)
        return RB_ERR_PARAM;
    const ringbuffer_slot &slot = rb->slots[reader->index];
    if (slot.seq != reader->seq || slot.valid == 0)
        return RB_ERR_NO_UNIT;
    pin(rb, reader->index, reader, unit);
    return 0;
}

extern "C" int32_t ringbuffer_check_unit(const ringbuffer_reader *reader,
                                         const ringbuffer_unit *unit)
{
    if (!usable(reader, unit))
        return RB_ERR_PARAM;
    ringbuffer *rb = reader->rb;
    if (unit->index >= rb->unit_count || unit->index != reader->index)
        return RB_ERR_PARAM;
    // The reader's reads come before this lock, and the writer writes over the bytes only
    // after the push that refills the slot, under the same lock: an unchanged sequence number
    // here means that every byte read was the unit's.
    ring_lock lock(rb);
    const ringbuffer_slot &slot = rb->slots[unit->index];
    return slot.seq == reader->seq && slot.valid != 0 ? 0 : RB_ERR_NO_UNIT;
}

extern "C" int32_t ringbuffer_put_unit(ringbuffer_reader *reader, const ringbuffer_unit *unit)
{
    if (!usable(reader, unit))
        return RB_ERR_PARAM;
    ringbuffer *rb = reader->rb;
    if (unit->index >= rb->unit_count)
        return RB_ERR_PARAM;
    ring_lock lock(rb);
    // A second put of the same unit must not wrap the count and pin the slot for good.
    if (rb->slots[unit->index].refs > 0)
        --rb->slots[unit->index].refs;
    return 0;
}
