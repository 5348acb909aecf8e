/**
 * @file
 * talo/ringbuffer.h - keyed ring buffers: one writer, any number of readers, no copies.
 *
 * A ring buffer carries a stream of variable-length units from one writer to the readers of
 * the same process. The payload lives in one data area allocated at creation; a fixed ring
 * of slots describes the most recent units (offset, length, sequence number, time stamp).
 * Readers find a ring buffer by its integer key, follow the stream unit by unit or jump to
 * the newest unit, and pin a unit while they use it: the writer never places a new unit over
 * the bytes of a pinned one. Readers get pointers into the data area; nothing is copied.
 *
 * Writer:  ringbuffer_create, then per unit ringbuffer_get_empty_buffer, fill space.ptr,
 *          ringbuffer_push_unit; ringbuffer_destroy at the end.
 * Reader:  ringbuffer_attach, ringbuffer_get_latest_unit, then ringbuffer_get_next_unit;
 *          ringbuffer_check_unit after reading (see below) and ringbuffer_put_unit for every
 *          unit it got; ringbuffer_detach at the end.
 *
 * Sequence numbers run 1, 2, ..., 0x7FFFFFFE, 0, 1, ... The first unit is written at offset
 * 0, goes into slot 0 and has sequence number 1.
 *
 * Threads: one writer thread and any number of reader threads. A mutex per ring buffer
 * guards its slots and callback lists; one process-wide mutex guards the registry of keys,
 * every attach_count and the end of a ring buffer's life. The registry is statically
 * initialised: there is no library init call. Nothing here prints.
 *
 * A pin keeps the writer's reservations off a unit's bytes, but not the slot: a reader must
 * put a unit back before the writer has pushed unit_count further units, because the slot
 * is then refilled and the old bytes are described by no slot any more, so the writer may
 * write over them while the reader still reads. A reader that cannot be sure of its pace
 * calls ringbuffer_check_unit after reading (and before ringbuffer_put_unit): 0 there means
 * that every byte it read was the unit's.
 */
#ifndef TALO_RINGBUFFER_H
#define TALO_RINGBUFFER_H

#include <pthread.h>
#include <stdint.h>

#include <talo/export.h>
#include <talo/list.h>

TALO_BEGIN_DECLS

/* Results of the unit operations (0 is success). */
#define RB_ERR_PARAM (-10086)     /**< absent argument, zero length, slot index out of range */
#define RB_ERR_NO_NEW (-10087)    /**< the reader already has the newest unit */
#define RB_ERR_NO_UNIT (-10088)   /**< the unit is not, or no longer, available */
#define RB_ERR_NO_SPACE (-10089)  /**< no free region of the requested length */
#define RB_ERR_DESTROYED (-10090) /**< the ring buffer has been destroyed */

/** One slot of the ring: where a unit lies and which one it is. */
typedef struct ringbuffer_slot {
    uint16_t valid;  /**< 1 while the unit's bytes are intact, else 0 */
    uint16_t refs;   /**< reader pins on the unit */
    uint32_t offset; /**< byte offset of the unit in the data area */
    uint32_t length; /**< unit length in bytes */
    uint32_t seq;    /**< sequence number */
    uint32_t time;   /**< wall-clock seconds (time()) when the unit was pushed */
} ringbuffer_slot;

/**
 * A ring buffer, as ringbuffer_create returns it. The record and its slots are one
 * allocation, the data area a second one. Read the fields only under mutex; change them
 * only through the functions below.
 */
typedef struct ringbuffer {
    struct list_head node;       /**< link in the process-wide registry */
    uint8_t *data;               /**< the data area, size bytes, zeroed at creation */
    uint32_t size;               /**< bytes in the data area */
    pthread_mutex_t mutex;       /**< guards the slots, latest and both callback lists */
    struct list_head push_cbs;   /**< push callbacks (ringbuffer_cb), newest first */
    struct list_head latest_cbs; /**< latest callbacks (ringbuffer_cb), newest first */
    int32_t key;                 /**< unique among live ring buffers */
    uint32_t attach_count;       /**< attached readers */
    uint16_t latest;             /**< slot of the newest unit */
    uint16_t unit_count;         /**< number of slots */
    uint16_t alive;              /**< 1 from creation until ringbuffer_destroy, then 0 */
    ringbuffer_slot slots[];     /**< unit_count slots */
} ringbuffer;

/** The writer's reservation, filled by ringbuffer_get_empty_buffer. */
typedef struct ringbuffer_space {
    uint8_t *ptr;    /**< the reserved bytes: data + offset */
    uint32_t len;    /**< their length */
    uint32_t offset; /**< offset of ptr in the data area */
} ringbuffer_space;

/** A reader's handle, filled by ringbuffer_attach. */
typedef struct ringbuffer_reader {
    ringbuffer *rb; /**< the ring buffer; NULL after ringbuffer_detach */
    uint32_t seq;   /**< sequence number of the unit last obtained, 0 at attach */
    uint16_t index; /**< its slot, 0 at attach */
} ringbuffer_reader;

/** A reader's view of a unit, filled by the get operations and given back to put. */
typedef struct ringbuffer_unit {
    uint32_t len;   /**< unit length in bytes */
    uint8_t *ptr;   /**< the unit's bytes inside the data area */
    uint32_t time;  /**< when it was pushed (wall-clock seconds) */
    uint16_t index; /**< its slot */
} ringbuffer_unit;

/** A callback: called with its argument, its result is ignored. */
typedef void *(*ringbuffer_cb_fn)(void *arg);

/** A node of a callback list. A function is at most once in each list. */
typedef struct ringbuffer_cb {
    struct list_head node;
    ringbuffer_cb_fn fn;
    void *arg;
} ringbuffer_cb;

/* ---- writer ------------------------------------------------------------------------- */

/**
 * Creates a ring buffer of size bytes and unit_count slots, registered under key.
 * Returns NULL when size or unit_count is 0, when a live ring buffer already has key, or
 * when memory is exhausted (nothing is left allocated then).
 */
TALO_API ringbuffer *ringbuffer_create(int32_t key, uint32_t size, uint16_t unit_count);

/**
 * Takes rb out of the registry (its key can be used again) and marks it dead. It is freed
 * at once if no reader is attached, else by the last ringbuffer_detach; attached readers
 * get RB_ERR_DESTROYED from every get operation and can still put their units back.
 * Returns 0; 0 for NULL too.
 * A ring buffer that is no longer live (already destroyed) gives RB_ERR_DESTROYED and
 * nothing changes: rb is looked up in the registry, never read. A freed rb whose address a
 * later ringbuffer_create has reused is that new ring buffer.
 */
TALO_API int32_t ringbuffer_destroy(ringbuffer *rb);

/**
 * Adds fn(arg) to the front of rb's push callbacks. They are called, front first, at the end
 * of every ringbuffer_push_unit on the writer's thread with rb's mutex held: they must not
 * call any ringbuffer_ function on rb. Thread cancellation is off while they run, so a
 * writer cancelled meanwhile (in a callback's write to a pipe, say) ends only after the push,
 * with the mutex released.
 * Returns 0, or -1 when rb or fn is NULL, fn is already a push callback of rb, or memory is
 * exhausted.
 */
TALO_API int32_t ringbuffer_register_push_cb(ringbuffer *rb, ringbuffer_cb_fn fn, void *arg);

/** Removes fn from rb's push callbacks. Returns 0, or -1 when rb or fn is NULL or fn is not
 *  a push callback of rb. */
TALO_API int32_t ringbuffer_unregister_push_cb(ringbuffer *rb, ringbuffer_cb_fn fn);

/**
 * Adds fn(arg) to the front of rb's latest callbacks. They are called, front first, on a
 * reader's thread when ringbuffer_get_latest_unit finds no valid newest unit, so that the
 * writer can be asked for one. They run without rb's mutex held and may call any function
 * on rb, including registering and unregistering callbacks.
 *
 * Each call works on a copy of the list taken under the mutex: a callback registered or
 * unregistered meanwhile is seen by the next call. The copy is made 16 callbacks at a time;
 * with more than 16 registered, a change between two batches can shift the later batches
 * by the callbacks added or removed before them.
 * Returns 0, or -1 when rb or fn is NULL, fn is already a latest callback of rb, or memory
 * is exhausted.
 */
TALO_API int32_t ringbuffer_register_latest_cb(ringbuffer *rb, ringbuffer_cb_fn fn, void *arg);

/** Removes fn from rb's latest callbacks. Returns 0, or -1 when rb or fn is NULL or fn is
 *  not a latest callback of rb. */
TALO_API int32_t ringbuffer_unregister_latest_cb(ringbuffer *rb, ringbuffer_cb_fn fn);

/**
 * Reserves len bytes for the next unit and describes them in *space. The region starts where
 * the newest unit ends, or at 0 when it would not fit before the end of the data area, and
 * moves past every pinned unit in its way. Units whose bytes it overlaps become invalid:
 * their bytes are about to be overwritten. The region is not locked against anything but
 * pins; there is one writer.
 * Returns 0; RB_ERR_PARAM when rb or space is NULL or len is 0; RB_ERR_NO_SPACE when len
 * exceeds the data area or no region of len bytes clear of pinned units exists.
 */
TALO_API int32_t ringbuffer_get_empty_buffer(ringbuffer *rb, uint32_t len, ringbuffer_space *space);

/**
 * Publishes the bytes of *space as the newest unit: the slot after the newest one gets its
 * offset and length, the next sequence number and the current time, then the push callbacks
 * run. The slot's pins are left as they are.
 * Returns 0; RB_ERR_PARAM when rb or space is NULL or space->len is 0; RB_ERR_NO_SPACE when
 * offset + len lies beyond the data area. Nothing is published on an error.
 */
TALO_API int32_t ringbuffer_push_unit(ringbuffer *rb, const ringbuffer_space *space);

/* ---- readers ------------------------------------------------------------------------ */

/**
 * Attaches *reader to the live ring buffer registered under key: reader->rb is set, seq
 * and index are 0. Returns 0, -1 when no live ring buffer has key, RB_ERR_PARAM when
 * reader is NULL.
 */
TALO_API int32_t ringbuffer_attach(int32_t key, ringbuffer_reader *reader);

/**
 * Detaches the reader and sets reader->rb to NULL; the last detach of a destroyed ring
 * buffer frees it. Units still pinned are not put back. Returns 0, or RB_ERR_PARAM when
 * reader or reader->rb is NULL, so a second detach of the same reader changes nothing.
 */
TALO_API int32_t ringbuffer_detach(ringbuffer_reader *reader);

/*
 * The get operations fill *unit and pin it, and record its slot and sequence number in the
 * reader. Every unit obtained must be given back with ringbuffer_put_unit.
 * Each returns RB_ERR_PARAM when reader, reader->rb or unit is NULL and RB_ERR_DESTROYED
 * when the ring buffer has been destroyed.
 */

/**
 * Gets the newest unit. Returns 0, or RB_ERR_NO_UNIT when it is not valid (nothing pushed
 * yet, or its bytes were reclaimed); the latest callbacks are then called before the return.
 */
TALO_API int32_t ringbuffer_get_latest_unit(ringbuffer_reader *reader, ringbuffer_unit *unit);

/**
 * Gets the unit after the one the reader last obtained. Returns 0; RB_ERR_NO_NEW when the
 * reader already has the newest unit (also right after attaching before anything was
 * pushed); RB_ERR_NO_UNIT when the reader has fallen behind: the next slot no longer holds
 * the next sequence number, or its bytes were reclaimed. Follow with
 * ringbuffer_get_latest_unit to get back in step. RB_ERR_PARAM when reader->index is out of
 * range.
 */
TALO_API int32_t ringbuffer_get_next_unit(ringbuffer_reader *reader, ringbuffer_unit *unit);

/**
 * Gets again the unit the reader last obtained (pinning it once more). Returns 0;
 * RB_ERR_NO_UNIT when its slot has been refilled or its bytes reclaimed; RB_ERR_PARAM when
 * reader->index is out of range.
 */
TALO_API int32_t ringbuffer_get_current_unit(ringbuffer_reader *reader, ringbuffer_unit *unit);

/**
 * Tells whether the unit the reader obtained last is still intact: its slot still holds
 * the reader's sequence number (reader->seq) and its bytes have not been reclaimed. Call it
 * after reading the unit and before putting it back; 0 then means that nothing was written
 * over the bytes while they were read, RB_ERR_NO_UNIT that the slot was refilled (the reader
 * kept the unit past unit_count further pushes) and what was read may be torn: drop it and
 * get back in step with ringbuffer_get_latest_unit. The pin is left as it is.
 * Returns 0 or RB_ERR_NO_UNIT; RB_ERR_PARAM when reader, reader->rb or unit is NULL, when
 * unit->index is out of range, or when unit is not the one the reader obtained last
 * (unit->index differs from reader->index). Like ringbuffer_put_unit it works after the ring
 * buffer was destroyed, until the reader detaches.
 */
TALO_API int32_t ringbuffer_check_unit(const ringbuffer_reader *reader,
                                       const ringbuffer_unit *unit);

/**
 * Releases one pin on the unit's slot; a slot without pins is left at 0. Works after the
 * ring buffer was destroyed, until the reader detaches.
 * Returns 0, or RB_ERR_PARAM when reader, reader->rb or unit is NULL or unit->index is out
 * of range.
 */
TALO_API int32_t ringbuffer_put_unit(ringbuffer_reader *reader, const ringbuffer_unit *unit);

TALO_END_DECLS

#endif /* TALO_RINGBUFFER_H */
