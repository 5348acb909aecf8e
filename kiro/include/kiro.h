/*
 * kiro.h - the camera's netlink message bus.
 *
 * Processes exchange checksummed frames: a 20-byte header, 0 to 8192 bytes of payload and
 * a 4-byte CRC trailer. This header declares the frame layout and the bus's result codes;
 * the endpoint, the message box and the log call join it as they are built.
 */
#ifndef KIRO_H
#define KIRO_H

#include <stdint.h>

#include <kiro/export.h>

KIRO_BEGIN_DECLS

/* Result codes of the bus: 0 is success, every failure is negative. */
#define KIRO_ERR_FAILURE (-1)      /* general failure */
#define KIRO_ERR_INVALID (-2)      /* null argument or payload over 8192 bytes */
#define KIRO_ERR_REGISTERED (-3)   /* callback already registered */
#define KIRO_ERR_NOMEM (-4)        /* out of memory */
#define KIRO_ERR_NOTHING (-6)      /* nothing received */
#define KIRO_ERR_LENGTH (-7)       /* length error */
#define KIRO_ERR_MALFORMED (-8)    /* malformed frame or advertise payload */
#define KIRO_ERR_CRC (-9)          /* CRC mismatch */
#define KIRO_ERR_RESERVED_ID (-12) /* reserved message id */

#define KIRO_MSG_MAGIC 0x20180921u
#define KIRO_MSG_VERSION 1u
#define KIRO_MAX_PAYLOAD 8192u

/* Frame length for a payload of len bytes: header, payload and CRC trailer. */
#define KIRO_MSG_LEN(len) ((len) + 24)

/* The first 20 bytes of every frame, little-endian. */
typedef struct kiro_msg_hdr {
    uint32_t magic;    /* always KIRO_MSG_MAGIC */
    uint16_t version;  /* always KIRO_MSG_VERSION */
    uint16_t reserved; /* written as 0, never validated */
    uint32_t src_id;   /* sending endpoint */
    uint32_t dst_id;   /* addressed endpoint, 0 in group broadcasts */
    uint16_t mid;      /* message id */
    uint16_t msg_len;  /* payload length, 0 to KIRO_MAX_PAYLOAD */
} kiro_msg_hdr;

/*
 * The log call: formats a record and sends it to the log collector (endpoint 5000) as
 * message 33, when its level passes the process's threshold and its text a keyword filter.
 * Returns -1 (sending nothing) while the process has no message box or when function or
 * format is null, 0 otherwise, also for a record that is filtered out or not delivered.
 */
KIRO_API int msg_debug(uint32_t level, const char *function, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

KIRO_END_DECLS

#endif /* KIRO_H */
