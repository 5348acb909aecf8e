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

// Advances the running value over size bytes, sixteen at a time (slicing by sixteen).
std::uint32_t crc_update(std::uint32_t running, const std::uint8_t *data, std::size_t size);

// The same, one byte at a time through the 256-entry table: the reference the fast path is
// checked against.
std::uint32_t crc_update_bytewise(std::uint32_t running, const std::uint8_t *data,
                                  std::size_t size);

// The CRC of length bytes at data.
std::uint32_t kiro_msg_crc(const void *data, std::size_t length);

} // namespace kiro::frame

#endif // KIRO_FRAME_CRC_H
