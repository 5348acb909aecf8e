// The frame header is a wire format shared with other processes: its layout must not drift
// with the compiler or the target.
#include <kiro.h>

#include <cstddef>

static_assert(sizeof(kiro_msg_hdr) == 20);
static_assert(offsetof(kiro_msg_hdr, src_id) == 8);
static_assert(offsetof(kiro_msg_hdr, dst_id) == 12);
static_assert(offsetof(kiro_msg_hdr, mid) == 16);
static_assert(offsetof(kiro_msg_hdr, msg_len) == 18);
static_assert(KIRO_MSG_LEN(KIRO_MAX_PAYLOAD) == 8216);
