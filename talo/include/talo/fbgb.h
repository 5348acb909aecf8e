/**
 * @file
 * talo/fbgb.h - the face background buffer pool: reference-counted frame buffers by frame id.
 *
 * One pool per process holds a fixed number of equally sized buffers, each labelled with the
 * 64-bit id of the video frame it holds. A producer takes a buffer for a frame id, fills it
 * and deposits it; consumers fetch the buffer by frame id, use it, and put it back by frame
 * id. A buffer whose references are all put back may be reused, the oldest deposit first.
 *
 *   producer:  fbgb_init (or fbgb_attach), fbgb_get_buffer(id), fill unit->buf,
 *              fbgb_put_buffer(unit); later fbgb_put_unit(id) drops the deposit's reference.
 *   consumer:  fbgb_attach, fbgb_get_unit(id), read unit->buf, fbgb_put_unit(id),
 *              fbgb_detach.
 *
 * Handles: fbgb_init and fbgb_attach return the address of the process's pool.
 * fbgb_destroy, fbgb_detach, fbgb_put_buffer and fbgb_put_unit do nothing and return -1 for
 * any other handle, fbgb_get_unit returns NULL for one; fbgb_get_buffer and fbgb_debug
 * refuse only NULL and otherwise work on the process's pool.
 *
 * Threads: any thread may call any function; one mutex serialises them all. A unit's bytes
 * are not guarded: the producer owns them from fbgb_get_buffer to fbgb_put_buffer, the
 * consumers share them while they hold references.
 *
 * Messages are printed through inetd_debug (talo/loop.h) under the function's name.
 */
#ifndef TALO_FBGB_H
#define TALO_FBGB_H

#include <pthread.h>
#include <stdint.h>

#include <talo/export.h>
#include <talo/list.h>

TALO_BEGIN_DECLS

/** One buffer of the pool. */
typedef struct fbgb_unit {
    uint64_t frame_id;     /**< frame in the buffer; 0 means none */
    uint8_t *buf;          /**< this unit's buffer_size bytes inside the pool's data area */
    uint32_t ref_cnt;      /**< references; 0 means the buffer may be reused */
    struct list_head node; /**< link in the pool's list while the unit is listed */
} fbgb_unit;

/**
 * The pool. Statically initialised; change it only through the functions below.
 * A unit is listed (free or deposited) or out, taken by fbgb_get_buffer for filling.
 */
typedef struct fbgb {
    uint32_t count;        /**< number of buffers */
    uint32_t buffer_size;  /**< bytes per buffer */
    struct list_head list; /**< every listed unit, oldest deposit first */
    pthread_mutex_t mutex; /**< guards everything in the pool */
    uint8_t *data;         /**< count * buffer_size bytes */
    fbgb_unit *units;      /**< count units; unit i's buf is data + i * buffer_size */
    uint8_t attach_count;  /**< attached users, at most 255 */
    uint8_t alive;         /**< 1 from fbgb_init until fbgb_destroy */
} fbgb;

/**
 * Initialises the pool with count buffers of buffer_size bytes, zeroed, and returns it.
 * Returns NULL without a message when either argument is 0; with "face background buffer
 * has init\n" when the pool is alive, still has attached users, or a released pool still
 * waits for a unit that was out for filling (see fbgb_put_buffer); with "fbg malloc
 * failed\n" when the memory cannot be allocated, count * buffer_size exceeding the address
 * space included. Does not change the number of attached users.
 */
TALO_API fbgb *fbgb_init(uint32_t count, uint32_t buffer_size);

/**
 * Marks the pool dead and returns 0. It is released at once when nobody is attached, else by
 * the last fbgb_detach. Releasing frees every buffer except those out for filling, which
 * stay valid until they are put back.
 */
TALO_API int fbgb_destroy(fbgb *pool);

/** Counts one more user and returns the pool; NULL when the pool is not alive or already
 *  has 255 users. */
TALO_API fbgb *fbgb_attach(void);

/** One user fewer (never below 0); releases a dead pool when no user is left. Returns 0. */
TALO_API int fbgb_detach(fbgb *pool);

/**
 * Takes a unit out of the list for filling, labelled with frame_id, and returns it. The unit
 * listed with frame_id is taken if it has no references left; if it still has some, the
 * request fails. Otherwise the first listed unit without references is taken (the oldest
 * deposit first). The unit's ref_cnt stays 0 and its bytes are not cleared.
 * Returns NULL at once, without a message, for a NULL pool or frame_id 0. On failure prints
 * "face background buffer full or frame_id occupied\n" and one line
 * "frame_id %llu ref_cnt %u\n" per listed unit, and returns NULL.
 */
TALO_API fbgb_unit *fbgb_get_buffer(fbgb *pool, uint64_t frame_id);

/**
 * Deposits a filled unit: ref_cnt becomes 1 and the unit goes to the end of the list.
 * Returns 0; 0 for a NULL unit, which is ignored. Returns -1 and changes nothing when the
 * unit is not one of this pool's units or is not out for filling (already listed).
 * A unit that was out when the pool was released is not listed: this put only gives it
 * back, and the last one given back frees the pool's memory. Returns 0 then.
 */
TALO_API int fbgb_put_buffer(fbgb *pool, fbgb_unit *unit);

/**
 * Returns the first listed unit labelled frame_id with one more reference (also a free unit
 * that still carries the id), or NULL when the pool is not alive, no listed unit carries
 * frame_id, or frame_id is 0 (no frame).
 */
TALO_API fbgb_unit *fbgb_get_unit(fbgb *pool, uint64_t frame_id);

/** Every listed unit labelled frame_id loses one reference, never below 0. Works on a dead
 *  pool too. Returns 0. */
TALO_API int fbgb_put_unit(fbgb *pool, uint64_t frame_id);

/** Prints "frame_id %llu ref_cnt %u\n" per listed unit, from the head. Returns 0, also
 *  for NULL, which prints nothing. */
TALO_API int fbgb_debug(fbgb *pool);

TALO_END_DECLS

#endif /* TALO_FBGB_H */
