// CRC-32/BZIP2 of the bus frames: polynomial 0x04C11DB7, initial value and final XOR
// 0xFFFFFFFF, most significant bit first, no reflection. Internal to libkiro.
#ifndef KIRO_FRAME_CRC_H
#define KIRO_FRAME_CRC_H

#include <cstddef>
#include <cstdint>

namespace kiro::frame {

// The running value over more bytes: start from crc_init, finish with crc_final.
constexpr std::uint32_t crc_init = 0xFFFFFFFFu;
constexpr std::uint32_t crc_final(std::uint32_t running)
{
    return ~running;
}

// Advances the running value over size bytes: by folding where the CPU multiplies without
// carries (crc_paths.h), else sixteen bytes a step through tables.
std::uint32_t crc_update(std::uint32_t running, const std::uint8_t *data, std::size_t size);

// The same over size bytes at src, copying them to dst on the way (one pass over the
// payload when a frame is packed). dst and src must not overlap.
std::uint32_t crc_copy(std::uint32_t running, std::uint8_t *dst, const std::uint8_t *src,
                       std::size_t size);

// The running value advanced over four zero bytes (a CRC field that counts as zeros).
std::uint32_t crc_update_zero32(std::uint32_t running);

// The same, one byte at a time through the 256-entry table: the reference the fast path is
// checked against.
std::uint32_t crc_update_bytewise(std::uint32_t running, const std::uint8_t *data,
                                  std::size_t size);

// The CRC of length bytes at data.
std::uint32_t kiro_msg_crc(const void *data, std::size_t length);

} // namespace kiro::frame

#endif // KIRO_FRAME_CRC_H
