/**
 * @file
 * kiro.h - the camera's netlink message bus.
 *
 * Processes of the device exchange checksummed frames over netlink datagrams. Each process
 * is an endpoint with an id (its netlink port), registers callbacks per message id, and
 * learns the other endpoints (its neighbours) and the ids they handle through three control
 * messages on multicast groups 1 to 3: advertise (1), leave (2) and probe (3). The process's
 * message box wraps one endpoint and carries the remote log: msg_debug sends log records to
 * the log collector, endpoint 5000.
 *
 * Results: 0 is success, every failure is one of the negative KIRO_ERR_* codes (the message
 * box's id checks and a few box calls use -1). Diagnostics are printed on standard output as
 * "[function()]:[line]: text", a failed system call as "[function()]:[line]: what: error".
 *
 * The netlink protocol number is a setting: 30 on the camera (whose kernel provides it),
 * 2 = NETLINK_USERSOCK on a PC, chosen by the CMake option KIRO_NETLINK_PROTOCOL and
 * overridden at run time by the environment variable KIRO_NETLINK_PROTOCOL (a number from 0
 * to 31, read whenever a socket is opened; anything else is ignored). Where no kernel side
 * of the protocol exists (NETLINK_USERSOCK), a group send is delivered to the group and then
 * refused for port 0 with ECONNREFUSED; the transport counts that as sent.
 *
 * Netlink port ids are machine-wide (per network namespace): endpoint ids must be unique.
 *
 * Start here. An application uses the message box, one endpoint per process, and the log
 * call:
 *
 *  1. msg_box_init(id) opens the box as endpoint id (unique on the machine), once, before
 *     other threads use it; the box lives until the process ends;
 *  2. msg_attach_handler(mid, callback) for every message id the process handles: 33 to
 *     12288 travel between processes, 20481 to 65535 stay in the process (the bus keeps 1
 *     to 32, the box 12289 to 20480); attaching advertises the id to the other endpoints;
 *  3. receiving: the box has no thread of its own. The application watches msg_get_fd() and
 *     calls msg_recv_handler when it is readable, for example from libtalo's event loop
 *     (inet_add_socket(msg_get_fd(), msg_recv_handler, NULL, NULL)); the handlers run on
 *     that thread, and a received payload is valid only during the call;
 *  4. msg_wait_handler(mid, timeout_ms) waits until another endpoint handles mid, since a
 *     message sent before that reaches nobody; msg_find_handler asks without waiting;
 *  5. msg_send(mid, data, len) sends to every endpoint that handles mid, msg_sendto to one
 *     endpoint (such as the sender a handler was given);
 *  6. `msg_debug(level, __func__, __LINE__, format, ...)` writes a log record for the log
 *     collector, `kiro logd` (endpoint 5000); msg_set_debug_level (2 until set: only
 *     level 2 passes) and msg_add_debug_keywords filter the records, and OVRA_LOG_STDERR=1
 *     mirrors them on standard error.
 *
 * Layers: the message box wraps one bus endpoint (kiro_handler and the kiro_* calls), which
 * packs and checks frames (kiro_msg_*: a 20-byte header, 0 to 8192 bytes of payload and a
 * CRC trailer, KIRO_MSG_LEN(len) bytes in all) and sends them through the netlink
 * transport (network_*, g_network_module). An application needs only the box and the log
 * call, which come first below; the endpoint is for a process that needs several endpoints
 * or receives in its own way, and the frames and the transport are the layers under it.
 *
 * The `kiro` tool (`man kiro`) shows the bus at work: `kiro logd` collects the log records,
 * `kiro list` and `kiro watch` show the endpoints and their traffic, `kiro send` and
 * `kiro listen` exchange messages. Example: examples/bus/bus_example.c, two processes with a
 * request, its answer and a log record, built with `pkg-config --cflags --libs kiro talo`.
 */
#ifndef KIRO_H
#define KIRO_H

#include <pthread.h>
#include <stdint.h>

#include <kiro/export.h>
#include <kiro/version.h>
#include <talo/list.h>

KIRO_BEGIN_DECLS

/**
 * @defgroup kiro_app libkiro: what an application calls
 *
 * The result codes, the message ids and the handler callback, and the message box with the
 * log call: everything an application process needs to talk on the bus and to log.
 * @{
 */

/**
 * @defgroup kiro_results Result codes
 *
 * What the bus's calls return: 0 for success, one of these for a failure.
 * @{
 */

#define KIRO_ERR_FAILURE (-1)      /**< general failure */
#define KIRO_ERR_INVALID (-2)      /**< null argument or payload over 8192 bytes */
#define KIRO_ERR_REGISTERED (-3)   /**< callback already registered */
#define KIRO_ERR_NOMEM (-4)        /**< out of memory, or a handler table is full */
#define KIRO_ERR_NOTHING (-6)      /**< nothing received */
#define KIRO_ERR_LENGTH (-7)       /**< length error */
#define KIRO_ERR_MALFORMED (-8)    /**< malformed frame or advertise payload */
#define KIRO_ERR_CRC (-9)          /**< CRC mismatch */
#define KIRO_ERR_RESERVED_ID (-12) /**< reserved message id */
/** @} */

/**
 * @defgroup kiro_ids Message ids and handlers
 *
 * The ids of the bus's messages and the callback that handles a message id.
 * @{
 */

/**
 * @name Message ids
 *
 * Message ids: 0 is no message; 1 to 32 are control ids (id g tied to multicast group g),
 * attachable only while an endpoint is being created; 33 to 20480 are network ids, sent to
 * every neighbour that advertised them (and to the endpoint itself if it handles them);
 * 20481 to 65535 are local ids, delivered only to the sending endpoint's own handlers. A
 * frame holds 16 bits of id: ids above 65535 are refused with -2.
 * @{
 */
#define KIRO_MID_ADVERTISE 1u
#define KIRO_MID_LEAVE 2u
#define KIRO_MID_PROBE 3u
#define KIRO_MID_CONTROL_MAX 32u
#define KIRO_MID_NETWORK_MAX 20480u
#define KIRO_MID_MAX 65535u
/** @} */

struct kiro_handler;

/**
 * A message handler: called on the receiving thread with the endpoint, the payload (valid
 * only during the call), its length (the frame's msg_len) and the netlink port the datagram
 * came from. The result is ignored. A callback must not detach its own (id, callback) pair:
 * detach waits for running calls of the pair to end. A callback stays cancellable: when the
 * receiving thread is cancelled inside it, the call counts as ended and the endpoint's locks
 * are released.
 */
typedef int (*kiro_event_cb)(struct kiro_handler *handler, const void *payload, uint32_t len,
                             uint32_t sender);

/** @} */

/**
 * @defgroup kiro_box Message box and log call
 *
 * The process's one endpoint, which an application opens with msg_box_init and uses through
 * the msg_* calls, and the remote log that the log call feeds.
 * @{
 */

#define KIRO_LOG_COLLECTOR_ID 5000u /**< the endpoint log records are addressed to */
#define KIRO_MID_LOG_DEBUG 33u      /**< records of msg_debug */
#define KIRO_MID_LOG_PUSH 34u       /**< records of msg_push_log */

/**
 * A log record, the 204-byte payload of messages 33 and 34, little-endian.
 *
 * time holds the low 32 bits of the seconds since the epoch (UTC) when the record was made.
 * Up to 2038-01-19 03:14:07 UTC that is the time itself; after it the signed field turns
 * negative. A reader that takes the field as unsigned, (uint32_t)time, has the true time up
 * to 2106-02-07 06:28:15 UTC, as kiro logd does; records never carry times before 1970.
 */
typedef struct kiro_log_record {
    uint32_t level; /**< 0 information, 1 and 2 errors */
    int32_t line;   /**< source line */
    int32_t time;   /**< low 32 bits of the seconds since the epoch: read as uint32_t (above) */
    char func[32];  /**< function name, at most 31 characters, NUL-padded */
    char text[160]; /**< formatted text, at most 158 characters, NUL-padded */
} kiro_log_record;

/**
 * Creates the process's message box as endpoint id and empties the keyword table. 0 at once
 * (id ignored) when the box exists; -1 when the endpoint cannot be created. Call it once,
 * before other threads use the box.
 */
KIRO_API int msg_box_init(uint32_t id);

/** @{ */
/**
 * Register and remove a handler of the box. -1 for a refused id (32 or below, 12289 to
 * 20480); otherwise the result of kiro_attach_event / kiro_detach_event.
 */
KIRO_API int msg_attach_handler(uint32_t mid, kiro_event_cb callback);
KIRO_API int msg_detach_handler(uint32_t mid, kiro_event_cb callback);
/** @} */

/**
 * @name Receiving
 * The box has no thread of its own: the application watches its socket and calls
 * msg_recv_handler when it is readable, and the box's handler callbacks run on that thread.
 * The pair fits libtalo's event loop as it is (<talo/loop.h>):
 *
 *     msg_box_init(MY_ID);
 *     msg_attach_handler(MID_REQUEST, on_request);
 *     inet_init();
 *     inet_add_socket(msg_get_fd(), msg_recv_handler, NULL, NULL);
 *     ... and a thread of the application's runs inet_start_loop() ...
 *
 * Then the callbacks run on the loop thread, under the loop's lock, like its other
 * callbacks. The loop watches the socket again in its next pass, so frames beyond the 20 of
 * one call are dispatched without waiting for more to arrive.
 * @{
 */
/** The box's main socket, to watch for readability; -2 while there is no box. */
KIRO_API int msg_get_fd(void);

/**
 * Called when the box's socket is readable: dispatches up to 20 waiting frames. 0 after 20
 * frames (more may wait), -6 once the socket is drained, another negative code when a frame
 * was refused (those behind it wait for the next call), -1 when fd is not the box's socket.
 */
KIRO_API int msg_recv_handler(int fd);
/** @} */

/** kiro_send on the box's endpoint; -1 for a refused id. */
KIRO_API int msg_send(uint32_t mid, const void *data, uint32_t mlen);

/**
 * kiro_sendto through the box's main socket to dst_id; -1 for a refused id, or a local id
 * (above 20480) addressed to another endpoint than the box itself.
 */
KIRO_API int msg_sendto(uint32_t mid, const void *data, uint32_t mlen, uint32_t dst_id);

/**
 * Whether another endpoint handles mid: the number of the box's neighbours that have
 * advertised it (0: none known now). -1 for an id the box refuses or a local id (above
 * 20480: it never leaves the box); -2 while there is no box. The box's own handlers are not
 * counted (msg_send delivers to them anyway). Any thread may ask at any time.
 *
 * The box learns its neighbours only from the frames it receives: right after msg_box_init
 * it knows none, and a msg_send reaches nobody but the box itself. A neighbour that ended
 * without a leave is counted until a send finds its port gone.
 */
KIRO_API int msg_find_handler(uint32_t mid);

/**
 * Waits until another endpoint handles mid, at most timeout_ms milliseconds (0: looks only
 * at what has arrived already; negative: without a limit). The number of neighbours that
 * handle it (> 0), as msg_find_handler; 0 when the time passed first; -1 and -2 as
 * msg_find_handler. A neighbour that starts later is found as soon as its advertisement
 * arrives:
 *
 *     msg_box_init(MY_ID);
 *     if (msg_wait_handler(MID_FACE_DB, 2000) > 0)
 *         msg_send(MID_FACE_DB, &query, sizeof query);
 *
 * Meanwhile the box's frames must be received, and the wait chooses by the thread that
 * last called msg_recv_handler (or kiro_receive) for the box:
 * - none yet (start-up, before the application's loop runs), or the calling thread: the
 *   wait receives and dispatches them itself, as msg_recv_handler does, so the box's handler
 *   callbacks run on the calling thread while it waits (several threads waiting at once all
 *   do so, one frame at a time; their receiving makes none of them the box's receiver);
 * - another thread (the application's loop): the wait leaves the frames to it and watches
 *   the neighbour table; that loop must go on receiving, or the wait ends only with its
 *   time-out.
 * Inside one of the box's handler callbacks it does not wait (the receiving thread is busy
 * with the callback) and answers at once as msg_find_handler.
 */
KIRO_API int msg_wait_handler(uint32_t mid, int timeout_ms);

/**
 * The level threshold, 0 to 2 (initially 2): a record passes when its level is at least
 * the threshold. -1 for a level above 2, which leaves the threshold unchanged.
 */
KIRO_API int msg_set_debug_level(uint32_t level);

/**
 * The keyword filter: while any keyword is set, a record passes only when its text contains
 * one of them (case-sensitive). Adds keyword (its first 63 characters) to the first of the
 * 10 slots that is free; -1 for a null or empty keyword or when all slots are in use.
 */
KIRO_API int msg_add_debug_keywords(const char *keyword);
/** Empties all 10 slots; 0. */
KIRO_API int msg_reset_debug_keywords(void);

/**
 * The log call: formats a record and sends it to the log collector (endpoint 5000) as
 * message 33, when its level passes the process's threshold and its text a keyword filter,
 * and only while the collector advertises 33. Returns -1 (sending nothing) while the process
 * has no message box or when function or format is null, 0 otherwise, also for a record that
 * is filtered out or not delivered. Any thread may call it at any time.
 *
 * Records on standard error: a process started with the environment variable
 * OVRA_LOG_STDERR=1 (read once, at its first log call; any other value is off) also writes
 * every record that passes the level and keyword filters to standard error, whether or not
 * it has a box and whether or not a collector runs, as one line in the form of kiro logd:
 *
 *     2025-01-05 10:22:03 L2 load_model():42 [libovra] model 7 loaded
 *
 * local time, L (P for msg_push_log) and the level, the function and line, the text; control
 * characters, the backslash and bytes that are not UTF-8 are escaped (`\n`, `\t`, `\\`, `\xHH`),
 * and so, as `\uHHHH`, are the characters that start a terminal sequence or reorder the line
 * (C1 controls, bidirectional marks and overrides, line and paragraph separators).
 * So an application without a box sees why the engine failed (a wrong OVRA_PLUGIN_DIR, say).
 * The results stay as above. Without the variable nothing is written.
 */
KIRO_API int msg_debug(uint32_t level, const char *function, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

/**
 * The same record, unfiltered, as message 34 (and on standard error with OVRA_LOG_STDERR=1,
 * as msg_debug). -1 while there is no box (with the diagnostic "msgbox: do not init ready.")
 * or when function or format is null, else 0.
 */
KIRO_API int msg_push_log(uint32_t level, const char *function, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

/** @} */

/** @} */ /* libkiro: what an application calls */

/**
 * @defgroup kiro_layers libkiro: the layers under the message box
 *
 * The bus endpoint, which the message box wraps and which a process may also use directly
 * (several endpoints in one process, receiving of its own), the frame format with its CRC,
 * and the netlink transport through which the endpoint makes every socket and lock call.
 * @{
 */

/**
 * @defgroup kiro_frames Frames
 *
 * The frame every message travels in: its header, the payload and the CRC trailer.
 * @{
 */

#define KIRO_MSG_MAGIC 0x20180921u
#define KIRO_MSG_VERSION 1u
#define KIRO_MAX_PAYLOAD 8192u

/** Frame length for a payload of len bytes: header, payload and CRC trailer. */
#define KIRO_MSG_LEN(len) ((len) + 24)

/** Largest frame, and the size of every frame buffer of an endpoint: 8216 bytes. */
#define KIRO_MAX_FRAME KIRO_MSG_LEN(KIRO_MAX_PAYLOAD)

/**
 * The first 20 bytes of every frame, little-endian. The payload follows at offset 20 and the
 * CRC (CRC-32/BZIP2 over header, payload and four zero bytes) right behind the payload, at
 * offset 20 + msg_len, unaligned whenever msg_len is not a multiple of 4.
 */
typedef struct kiro_msg_hdr {
    uint32_t magic;    /**< always KIRO_MSG_MAGIC */
    uint16_t version;  /**< always KIRO_MSG_VERSION */
    uint16_t reserved; /**< written as 0, never validated (but covered by the CRC) */
    uint32_t src_id;   /**< sending endpoint */
    uint32_t dst_id;   /**< addressed endpoint, 0 in group broadcasts */
    uint16_t mid;      /**< message id */
    uint16_t msg_len;  /**< payload length, 0 to KIRO_MAX_PAYLOAD */
} kiro_msg_hdr;

/**
 * Writes magic, version, src_id, dst_id, mid and msg_len into the frame buffer hdr (at any
 * alignment); reserved, payload and CRC are left as they are. -2 for a null hdr.
 */
KIRO_API int kiro_msg_build_header(kiro_msg_hdr *hdr, uint32_t src_id, uint32_t dst_id,
                                   uint16_t mid, uint16_t msg_len);

/**
 * Computes the CRC of the frame in msg, whose msg_len is already set, and stores it in the
 * trailer. -2, writing nothing, for a null msg or a msg_len above KIRO_MAX_PAYLOAD.
 */
KIRO_API int kiro_msg_set_crc(kiro_msg_hdr *msg);

/**
 * Checks a received frame of recv_len bytes and leaves it untouched. Returns 0 if it may be
 * dispatched; -2 for a null msg; -7 when recv_len is shorter than the header or is not
 * KIRO_MSG_LEN(msg_len); -8 for a wrong magic or version; -9 for a CRC mismatch. Only the
 * recv_len bytes at msg are read.
 */
KIRO_API int kiro_msg_sanity_check(const kiro_msg_hdr *msg, int32_t recv_len);

/** @} */

/**
 * @defgroup kiro_transport Netlink transport
 *
 * Every failure prints "[function()]:[line]: what: error" and returns -1; errno is kept
 * from the failing call. A datagram is a 16-byte netlink header (nlmsg_len = the frame's
 * length, nlmsg_pid = the sending endpoint's id) followed by the frame and padded to a
 * multiple of 4.
 * @{
 */

/** Opens a netlink datagram socket of the bus's protocol; its descriptor, or -1. */
KIRO_API int network_init(void);
/** Adds O_NONBLOCK to the descriptor's status flags. */
KIRO_API int network_set_nonblocking(int fd);
/** Sets SO_RCVBUF to size bytes. */
KIRO_API int network_set_rcvbuf(int fd, int32_t size);
/** Sets SO_SNDTIMEO to ms milliseconds. */
KIRO_API int network_set_sndtimeo(int fd, uint32_t ms);
/** Binds the socket to netlink port id port and the group mask groups (bit g-1 = group g). */
KIRO_API int network_bind(int fd, uint32_t port, uint32_t groups);
/**
 * Sends the len bytes at data (one frame) as one datagram to port dst_port and group mask
 * dst_groups, with src_id in nlmsg_pid. 0 when the whole datagram was taken; a group send
 * (dst_port 0) refused only for the absent port 0 (ECONNREFUSED) counts as sent.
 */
KIRO_API int network_send(int fd, const void *data, uint32_t len, uint32_t dst_port,
                          uint32_t dst_groups, uint32_t src_id);
/**
 * Receives one datagram. On success stores the stated frame length in *out_len and the
 * sender's port id in *out_port, copies the frame into buf when it fits in size bytes
 * (when *out_len > size nothing is copied and the caller refuses the frame), and returns 0.
 * -1 without a diagnostic when a non-blocking socket holds nothing (errno EAGAIN), or when
 * its queue overflowed and the kernel dropped frames for it (errno ENOBUFS: the kernel
 * tells each overflow once, ahead of the frames that still wait); -1 with a diagnostic for a
 * datagram whose size is not that of its stated length (it is consumed and dropped).
 */
KIRO_API int network_receive(int fd, void *buf, uint32_t size, uint32_t *out_len,
                             uint32_t *out_port);
/** Closes the descriptor; the result of close. */
KIRO_API int network_release(int fd);

/**
 * The twelve transport operations, through which the endpoint makes every socket and lock
 * call. The four lock operations work on a heap-allocated default mutex owned through a
 * pointer slot that is NULL while no mutex exists: init_mutex refuses a null slot or one
 * that already holds a mutex (-1, the mutex stays), destroy_mutex a null slot or mutex; the
 * lock and unlock operations do nothing (but print) for a null mutex.
 */
typedef struct network_module {
    int (*network_init)(void);
    int (*network_set_nonblocking)(int fd);
    int (*network_set_rcvbuf)(int fd, int32_t size);
    int (*network_set_sndtimeo)(int fd, uint32_t ms);
    int (*network_bind)(int fd, uint32_t port, uint32_t groups);
    int (*network_send)(int fd, const void *data, uint32_t len, uint32_t dst_port,
                        uint32_t dst_groups, uint32_t src_id);
    int (*network_receive)(int fd, void *buf, uint32_t size, uint32_t *out_len, uint32_t *out_port);
    int (*network_release)(int fd);
    int (*init_mutex)(pthread_mutex_t **slot);
    int (*destroy_mutex)(pthread_mutex_t **slot);
    int (*send_mutex_lock)(pthread_mutex_t *mutex);
    int (*send_mutex_unlock)(pthread_mutex_t *mutex);
} network_module;

/** Filled at load time, never changed. */
KIRO_API extern const network_module g_network_module;

/** @} */

/**
 * @defgroup kiro_endpoint Bus endpoint
 *
 * An endpoint of the bus: its sockets, its handler and neighbour tables, sending,
 * receiving and dispatching. The message box is one of them.
 * @{
 */

/** One entry of an endpoint's handler table. */
typedef struct kiro_event {
    list_head list;
    uint32_t mid; /**< message id */
    int busy;     /**< calls of callback running right now */
    kiro_event_cb callback;
} kiro_event;

/**
 * The most records a neighbour table holds. A neighbour stays until it leaves, its port is
 * found gone by a send, or the table is full when an endpoint it does not know advertises:
 * then the neighbour heard from least recently (by its advertisements) is dropped, the first
 * time with a diagnostic. So a process that makes up endpoints cannot exhaust the memory, and no
 * neighbour is dropped while there is room.
 */
#define KIRO_MAX_NEIGHBORS 128u

/** One entry of an endpoint's neighbour table: another endpoint and the ids it handles. */
typedef struct kiro_neighbor {
    list_head list;
    uint32_t id;        /**< the neighbour's endpoint id (netlink port) */
    uint32_t *mids;     /**< ids it advertised, owned by the record */
    uint32_t mid_count; /**< entries in mids */
} kiro_neighbor;

/**
 * An endpoint, made by kiro_create_handler and released by kiro_destroy_handler only. The
 * descriptors are -1 while not open. The main lock guards handlers, handler_count, groups,
 * neighbors and send_buf; the log lock guards log_buf and is taken before the main lock,
 * never after it.
 */
typedef struct kiro_handler {
    int fd;             /**< main socket: bound to id and the control groups */
    int ls_fd;          /**< local send socket: carries copies to the endpoint itself */
    uint32_t id;        /**< endpoint id, the netlink port of fd */
    uint32_t groups;    /**< multicast group mask of fd */
    uint8_t *recv_buf;  /**< KIRO_MAX_FRAME bytes */
    list_head handlers; /**< kiro_event records, newest first */
    int handler_count;
    list_head neighbors;    /**< kiro_neighbor records, the most recently heard first */
    pthread_mutex_t *mutex; /**< the main lock */
    uint8_t send_buf[KIRO_MAX_FRAME];
    int log_fd;                 /**< log send socket */
    pthread_mutex_t *log_mutex; /**< the log lock */
    uint8_t log_buf[KIRO_MAX_FRAME];
} kiro_handler;

/**
 * Creates an endpoint with id (its netlink port; not 0): opens its sockets, attaches the
 * control handlers (ids 2, 1 and 3), binds to id and groups 1 to 3, advertises and probes.
 * Returns the endpoint, or NULL (with a diagnostic, having released everything) when any
 * step fails, for example when id is already taken.
 */
KIRO_API kiro_handler *kiro_create_handler(uint32_t id);

/**
 * Sends a leave, closes the sockets and releases everything. NULL does nothing.
 * Forbidden while another thread is inside a call on the endpoint, kiro_receive above all
 * (or a callback it runs): that thread would go on with freed memory. Stop the receiving
 * thread (and every sender) first; nothing may use the endpoint afterwards.
 */
KIRO_API void kiro_destroy_handler(kiro_handler *handler);

/**
 * The most records a handler table holds, the three control handlers included: an
 * advertisement lists the id of every record, 4 bytes each, in one payload of 8192 bytes.
 */
#define KIRO_MAX_HANDLERS 2048u

/**
 * Registers callback for mid; re-advertises. 0; -2 for a null argument or mid above 65535;
 * -12 for a control id (1 to 32) once the endpoint exists; -3 when the pair is already
 * registered; -4 (with "msg handlers is full.") when the table holds KIRO_MAX_HANDLERS
 * records or no memory is left. Several callbacks per id and one callback for several ids
 * are fine.
 */
KIRO_API int kiro_attach_event(kiro_handler *handler, uint32_t mid, kiro_event_cb callback);

/**
 * Removes the registration, waiting (in 10 ms steps) while its callback runs on the
 * receiving thread; re-advertises. 0, also when the pair is not registered; -2 and -12 as in
 * kiro_attach_event.
 */
KIRO_API int kiro_detach_event(kiro_handler *handler, uint32_t mid, kiro_event_cb callback);

/**
 * Sends the mlen bytes at data as message mid to the endpoint itself (if it handles mid,
 * through its local send socket) and, for a network id, to every neighbour that advertised
 * mid. A null data goes out as an empty payload. Returns 0; -2 for a null handler or mid
 * above 65535; -7 for mlen above 8192; -1 when the local copy (the endpoint's own receive
 * queue is full) or a send to some neighbour failed: every other recipient still gets the
 * message and the result is the first failure; a neighbour whose port no longer exists is
 * removed from the table.
 */
KIRO_API int kiro_send(kiro_handler *handler, uint32_t mid, const void *data, uint32_t mlen);

/** Sends one frame through the socket fd to port dst_id. 0, -1, -2 or -7 as kiro_send. */
KIRO_API int kiro_sendto(kiro_handler *handler, int fd, uint32_t mid, const void *data,
                         uint32_t mlen, uint32_t dst_id);

/**
 * As kiro_sendto with the log buffer and log lock. A network id (up to 20480) is sent only
 * when dst_id is a neighbour that advertised mid, otherwise nothing is sent and the result
 * is 0; a destination whose port no longer exists is removed from the table.
 */
KIRO_API int kiro_log_sendto(kiro_handler *handler, int fd, uint32_t mid, const void *data,
                             uint32_t mlen, uint32_t dst_id);

/**
 * Receives one frame on the main socket and calls every callback registered for its id.
 * 0 (also when no callback matched); -2 null handler; -6 nothing waiting or a receive
 * failure; -7, -8, -9 for a refused frame (with a diagnostic; nothing changes). When the
 * socket's queue has overflowed (frames sent to the endpoint while it was full were lost),
 * the overrun is counted, said once in the diagnostics, and the frames that wait are
 * received as usual, so a loop that stops at -6 has read everything. Calls from several
 * threads receive and dispatch one frame at a time, one after the other.
 */
KIRO_API int kiro_receive(kiro_handler *handler);

/**
 * How many times the endpoint's receive queue has overflowed so far (each time one or more
 * frames for it were lost); -2 (with a diagnostic) for NULL. The message box's is
 * kiro_get_overruns(g_msg_box_handler).
 */
KIRO_API int64_t kiro_get_overruns(const kiro_handler *handler);

/** @{ */
/** The endpoint's id, main socket and log socket; -2 (with a diagnostic) for NULL. */
KIRO_API int64_t kiro_get_uid(const kiro_handler *handler);
KIRO_API int kiro_get_sockfd(const kiro_handler *handler);
KIRO_API int kiro_get_log_sockfd(const kiro_handler *handler);
/** @} */

/** The box's endpoint: NULL until msg_box_init succeeds, then never changed. */
KIRO_API extern kiro_handler *g_msg_box_handler;

/** @} */

/** @} */ /* libkiro: the layers under the message box */

KIRO_END_DECLS

#endif /* KIRO_H */
