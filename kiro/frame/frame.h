// Packing frames into an endpoint's buffers. Internal to libkiro; the header record, the CRC
// and the check of received frames are public (kiro.h).
#ifndef KIRO_FRAME_FRAME_H
#define KIRO_FRAME_FRAME_H

#include <cstdint>

namespace kiro::frame {

// Byte offsets inside a frame.
constexpr std::uint32_t off_magic = 0;
constexpr std::uint32_t off_version = 4;
constexpr std::uint32_t off_src_id = 8;
constexpr std::uint32_t off_dst_id = 12;
constexpr std::uint32_t off_mid = 16;
constexpr std::uint32_t off_msg_len = 18;
constexpr std::uint32_t header_size = 20;

// Builds a complete frame in buf (KIRO_MAX_FRAME bytes): header, len payload bytes (none
// when payload is null) and CRC. When buf already holds a frame header with the same
// source, id and length, only dst_id and the CRC change: sending one message to several
// neighbours packs the payload once. A caller packing a new message clears the header first.
// -2 (buf untouched) when len is above KIRO_MAX_PAYLOAD.
int kiro_pack_msg(void *buf, std::uint32_t src_id, std::uint16_t mid, const void *payload,
                  std::uint32_t len, std::uint32_t dst_id);

// Clears what kiro_pack_msg looks at to decide whether buf already holds the message, and
// the reserved field, so that the next pack writes a fresh frame.
void clear_header(void *buf);

// Fields of a frame in buf.
std::uint16_t frame_mid(const void *buf);
std::uint16_t frame_msg_len(const void *buf);

} // namespace kiro::frame

#endif // KIRO_FRAME_FRAME_H
