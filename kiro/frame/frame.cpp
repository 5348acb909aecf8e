// Frames: building the header, the CRC trailer, packing a message and checking a received
// frame. Fields are read and written through little-endian byte loads and stores, so a
// frame buffer may sit at any alignment and the CRC field behind an odd-length payload too.
#include <kiro.h>

#include <cstddef>
#include <cstring>

#include "base/le.h"
#include "kiro/diag.h"
#include "kiro/frame/crc.h"
#include "kiro/frame/frame.h"

// The header is a wire format shared with other processes: its layout must not drift with
// the compiler or the target.
static_assert(sizeof(kiro_msg_hdr) == 20);
static_assert(offsetof(kiro_msg_hdr, version) == kiro::frame::off_version);
static_assert(offsetof(kiro_msg_hdr, src_id) == kiro::frame::off_src_id);
static_assert(offsetof(kiro_msg_hdr, dst_id) == kiro::frame::off_dst_id);
static_assert(offsetof(kiro_msg_hdr, mid) == kiro::frame::off_mid);
static_assert(offsetof(kiro_msg_hdr, msg_len) == kiro::frame::off_msg_len);
static_assert(KIRO_MAX_FRAME == 8216);

namespace kiro::frame {

namespace {

constexpr std::uint8_t zero_crc[4] = {0, 0, 0, 0};

std::uint8_t *bytes(void *p)
{
    return static_cast<std::uint8_t *>(p);
}
const std::uint8_t *bytes(const void *p)
{
    return static_cast<const std::uint8_t *>(p);
}

// The CRC of a frame of frame_len bytes as if its CRC field held zeros, without writing to it.
std::uint32_t frame_crc(const std::uint8_t *frame, std::size_t frame_len)
{
    return crc_final(crc_update_zero32(crc_update(crc_init, frame, frame_len - sizeof zero_crc)));
}

// From this payload length on, packing copies the payload while it computes the CRC. A
// shorter one is copied first and the frame summed in one pass, which costs less than three
// short passes (header, payload, CRC field).
constexpr std::uint32_t copy_while_summing = 1024;

} // namespace

std::uint16_t frame_mid(const void *buf)
{
    return base::load_le16(bytes(buf) + off_mid);
}
std::uint16_t frame_msg_len(const void *buf)
{
    return base::load_le16(bytes(buf) + off_msg_len);
}

void clear_header(void *buf)
{
    std::memset(buf, 0, header_size);
}

int kiro_pack_msg(void *buf, std::uint32_t src_id, std::uint16_t mid, const void *payload,
                  std::uint32_t len, std::uint32_t dst_id)
{
    if (len > KIRO_MAX_PAYLOAD) {
        KIRO_DIAG("params sanity check failed\n");
        return KIRO_ERR_INVALID;
    }
    if (payload == nullptr)
        len = 0;
    std::uint8_t *frame = bytes(buf);
    const bool same_message = base::load_le32(frame + off_magic) == KIRO_MSG_MAGIC &&
                              base::load_le16(frame + off_version) == KIRO_MSG_VERSION &&
                              frame_mid(frame) == mid && frame_msg_len(frame) == len &&
                              base::load_le32(frame + off_src_id) == src_id;
    if (same_message) {
        base::store_le32(frame + off_dst_id, dst_id);
        const int rc = kiro_msg_set_crc(static_cast<kiro_msg_hdr *>(buf));
        return rc < 0 ? rc : 0;
    }
    kiro_msg_build_header(static_cast<kiro_msg_hdr *>(buf), src_id, dst_id, mid,
                          static_cast<std::uint16_t>(len));
    // What kiro_msg_set_crc computes over the packed frame: header, payload and the CRC field
    // as zeros.
    std::uint32_t running;
    if (len < copy_while_summing) {
        if (len != 0)
            std::memcpy(frame + header_size, payload, len);
        base::store_le32(frame + header_size + len, 0);
        running = crc_update(crc_init, frame, KIRO_MSG_LEN(len));
    } else {
        running = crc_update(crc_init, frame, header_size);
        running =
            crc_copy(running, frame + header_size, static_cast<const std::uint8_t *>(payload), len);
        running = crc_update_zero32(running);
    }
    base::store_le32(frame + header_size + len, crc_final(running));
    return 0;
}

} // namespace kiro::frame

using namespace kiro::frame;

extern "C" int kiro_msg_build_header(kiro_msg_hdr *hdr, uint32_t src_id, uint32_t dst_id,
                                     uint16_t mid, uint16_t msg_len)
{
    if (hdr == nullptr)
        return KIRO_ERR_INVALID;
    std::uint8_t *frame = bytes(hdr);
    base::store_le32(frame + off_magic, KIRO_MSG_MAGIC);
    base::store_le16(frame + off_version, KIRO_MSG_VERSION);
    base::store_le32(frame + off_src_id, src_id);
    base::store_le32(frame + off_dst_id, dst_id);
    base::store_le16(frame + off_mid, mid);
    base::store_le16(frame + off_msg_len, msg_len);
    return 0;
}

extern "C" int kiro_msg_set_crc(kiro_msg_hdr *msg)
{
    // A msg_len beyond the largest payload would put the trailer past every frame buffer.
    if (msg == nullptr || frame_msg_len(msg) > KIRO_MAX_PAYLOAD) {
        KIRO_DIAG("message unprepared for calculate crc\n");
        return KIRO_ERR_INVALID;
    }
    const std::uint32_t msg_len = frame_msg_len(msg);
    std::uint8_t *frame = bytes(msg);
    base::store_le32(frame + header_size + msg_len, 0);
    base::store_le32(frame + header_size + msg_len,
                     crc_final(crc_update(crc_init, frame, KIRO_MSG_LEN(msg_len))));
    return 0;
}

extern "C" int kiro_msg_sanity_check(const kiro_msg_hdr *msg, int32_t recv_len)
{
    if (msg == nullptr)
        return KIRO_ERR_INVALID;
    // Fewer bytes than a header: its fields would be whatever the buffer held before.
    if (recv_len < static_cast<int32_t>(header_size)) {
        KIRO_DIAG("receive message with wrong length\n");
        return KIRO_ERR_LENGTH;
    }
    const std::uint8_t *frame = bytes(msg);
    if (base::load_le32(frame + off_magic) != KIRO_MSG_MAGIC) {
        KIRO_DIAG("receive message with wrong magic number\n");
        return KIRO_ERR_MALFORMED;
    }
    if (base::load_le16(frame + off_version) != KIRO_MSG_VERSION) {
        KIRO_DIAG("receive message with wrong kiro version\n");
        return KIRO_ERR_MALFORMED;
    }
    const std::uint32_t msg_len = frame_msg_len(frame);
    if (static_cast<std::uint32_t>(recv_len) != KIRO_MSG_LEN(msg_len)) {
        KIRO_DIAG("receive message with wrong length\n");
        KIRO_DIAG("hdr->msg_len[%u]; KIRO_MSG_LEN(hdr->msg_len)[%u];recv_msg_len[%u]\n", msg_len,
                  KIRO_MSG_LEN(msg_len), static_cast<unsigned>(recv_len));
        return KIRO_ERR_LENGTH;
    }
    const std::uint32_t stored = base::load_le32(frame + header_size + msg_len);
    if (frame_crc(frame, static_cast<std::size_t>(recv_len)) != stored) {
        KIRO_DIAG("receive message with wrong CRC\n");
        return KIRO_ERR_CRC;
    }
    return 0;
}
