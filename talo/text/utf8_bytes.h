// What a single UTF-8 byte is: the facts the converters, the classifiers and the truncation
// helper share.
#ifndef TALO_TEXT_UTF8_BYTES_H
#define TALO_TEXT_UTF8_BYTES_H

#include <array>
#include <cstdint>

namespace talo::utf8 {

// Bytes of a character by the high nibble of its lead byte; 0 marks a continuation byte.
inline constexpr std::array<uint8_t, 16> lead_length = {1, 1, 1, 1, 1, 1, 1, 1,
                                                        0, 0, 0, 0, 2, 2, 3, 4};

// 10xxxxxx: a byte that continues a character and cannot start one.
constexpr bool is_continuation(uint8_t b)
{
    return (b & 0xC0) == 0x80;
}

// Whether the three bytes at p are the byte order mark EF BB BF; p must hold three bytes.
constexpr bool starts_with_bom(const uint8_t *p)
{
    return p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF;
}

} // namespace talo::utf8

#endif // TALO_TEXT_UTF8_BYTES_H
