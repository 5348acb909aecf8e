// One UTF-8 character at a time: the decoder and encoder shared by the UTF-8 converters.
#ifndef TALO_TEXT_CHARSET_UTF8_H
#define TALO_TEXT_CHARSET_UTF8_H

#include <cstdint>

#include "talo/text/utf8_bytes.h"

namespace talo::charset {

using utf8::lead_length;
using utf8::starts_with_bom;

inline constexpr uint16_t undecodable = 0xFFFF;

struct decoded {
    uint16_t value;
    int32_t size;  // bytes the character takes, whether or not they were all readable
    bool complete; // all of them lie within the bytes that may be read
};

// Decodes the character at p, of which avail bytes may be read. A continuation byte that is
// NUL makes the character undecodable (0xFFFF) without shortening it. Continuation bytes
// are not otherwise checked: overlong forms decode as they come.
inline decoded decode(const uint8_t *p, int32_t avail)
{
    const uint8_t b0 = p[0];
    const int32_t n = lead_length[b0 >> 4];
    // Three-byte characters first: they carry the CJK text these strings mostly hold.
    if (n == 3) {
        if (avail < 3)
            return {undecodable, 3, false};
        if (p[1] == 0 || p[2] == 0)
            return {undecodable, 3, true};
        const auto v = static_cast<uint16_t>((b0 << 12) | ((p[1] ^ 0x80) << 6) | (p[2] ^ 0x80));
        return {v, 3, true};
    }
    if (n == 1)
        return {b0, 1, true};
    if (n == 2) {
        if (avail < 2)
            return {undecodable, 2, false};
        if (p[1] == 0)
            return {undecodable, 2, true};
        const auto v = static_cast<uint16_t>(((b0 << 6) & 0x7C0) | (p[1] ^ 0x80));
        return {v, 2, true};
    }
    if (n == 4)
        return {undecodable, 4, avail >= 4};
    return {undecodable, 1, true};
}

// Decodes the character at p of a NUL-terminated text, which has no length: no byte after
// the terminator is read, so a character cut by it is undecodable (and keeps its size).
inline decoded decode_terminated(const uint8_t *p)
{
    const int32_t n = lead_length[p[0] >> 4];
    int32_t readable = 1;
    while (readable < n && p[readable - 1] != 0)
        ++readable;
    return decode(p, readable);
}

// Whether a string conversion takes the character d at p, with left input bytes from p
// on. A character cut by the end of the input ends the text, and so does a last character
// that is not decodable; the bytes EF BF BF are U+FFFF itself, not the undecodable mark.
inline bool takes(const decoded &d, const uint8_t *p, int32_t left)
{
    if (!d.complete)
        return false;
    if (d.size < left || d.value != undecodable)
        return true;
    return d.size == 3 && p[0] == 0xEF && p[1] == 0xBF && p[2] == 0xBF;
}

inline int32_t encoded_length(uint16_t u)
{
    return u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
}

inline void encode(uint8_t *out, uint16_t u)
{
    if (u < 0x80) {
        out[0] = static_cast<uint8_t>(u);
    } else if (u < 0x800) {
        out[0] = static_cast<uint8_t>(0xC0 | (u >> 6));
        out[1] = static_cast<uint8_t>(0x80 | (u & 0x3F));
    } else {
        out[0] = static_cast<uint8_t>(0xE0 | (u >> 12));
        out[1] = static_cast<uint8_t>(0x80 | ((u >> 6) & 0x3F));
        out[2] = static_cast<uint8_t>(0x80 | (u & 0x3F));
    }
}

} // namespace talo::charset

#endif // TALO_TEXT_CHARSET_UTF8_H
