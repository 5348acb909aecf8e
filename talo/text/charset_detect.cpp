// Guessing whether a byte string is UTF-8 or GB2312 text.
#include <talo/charset.h>

#include <cstdint>

#include "talo/text/utf8_bytes.h"

using talo::utf8::is_continuation;
using talo::utf8::starts_with_bom;

namespace {

// Classifies text by walking it byte by byte and asking at each position which character starts
// there. The single-character tests return a length in bytes, or 0 for no match, and take the
// number of bytes after the first one, not the total. The UTF-8 check weighs matched bytes against
// the length, while the GB2312 check gives up at the first three-byte UTF-8 sequence.
const uint8_t *bytes_of(const char *p)
{
    return reinterpret_cast<const uint8_t *>(p);
}

// What the text holds at pos, with the bytes after it that the text still has.
int32_t utf8_at(const uint8_t *p, int32_t len, int32_t pos)
{
    return isUTF8Byte(reinterpret_cast<const char *>(p + pos), len - pos - 1);
}

} // namespace

int32_t isUTF8Byte(const char *bytes, int32_t avail)
{
    // A last byte has avail 0 and so never matches, even when it is ASCII.
    if (bytes == nullptr || avail < 1)
        return 0;
    const uint8_t *p = bytes_of(bytes);
    const uint8_t b0 = p[0];
    if (b0 <= 0x7E)
        return 1;
    if ((b0 & 0xF0) == 0xE0) {
        if (avail < 2 || !is_continuation(p[1]) || !is_continuation(p[2]))
            return 0;
        const unsigned v = ((b0 & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
        // Rejects overlong forms: E0 80 80 decodes to 0, below 0x800, and gives 0.
        return v >= 0x800 ? 3 : 0;
    }
    if ((b0 & 0xE0) == 0xC0) {
        if (!is_continuation(p[1]))
            return 0;
        const unsigned v = ((b0 & 0x1Fu) << 6) | (p[1] & 0x3Fu);
        return v >= 0x80 ? 2 : 0;
    }
    return 0;
}

int32_t isUTF8Bytes(const char *bytes, int32_t len)
{
    if (bytes == nullptr || len < 2)
        return 0;
    const uint8_t *p = bytes_of(bytes);
    if (len > 3 && starts_with_bom(p))
        return 1;
    int32_t valid = 0;
    for (int32_t pos = 0; pos < len;) {
        const int32_t n = utf8_at(p, len, pos);
        valid += n;
        pos += n > 0 ? n : 1;
    }
    // More than a quarter of the bytes must match: for len 8, at least 3.
    return valid > (len >> 2) ? 1 : 0;
}

int32_t isGB2312Byte(const char *bytes, int32_t avail)
{
    if (bytes == nullptr || avail < 1)
        return 0;
    const uint8_t *p = bytes_of(bytes);
    const bool row = (p[0] >= 0xA1 && p[0] <= 0xA9) || (p[0] >= 0xB0 && p[0] <= 0xF7);
    const bool cell = p[1] >= 0xA1 && p[1] <= 0xFE;
    return row && cell ? 2 : 0;
}

int32_t isGB2312Bytes(const char *bytes, int32_t len)
{
    if (bytes == nullptr || len < 2)
        return 0;
    const uint8_t *p = bytes_of(bytes);
    if (len > 3 && starts_with_bom(p))
        return 0;
    bool found = false;
    for (int32_t pos = 0; pos < len;) {
        if (p[pos] <= 0x7E) {
            ++pos;
            continue;
        }
        // Must come before the pair test, since the first two bytes of such a sequence can also
        // pass as a GB2312 pair: E4 B8 AD starts with E4 B8.
        if (len - pos > 2 && utf8_at(p, len, pos) == 3)
            return 0;
        if (isGB2312Byte(bytes + pos, len - pos - 1) == 2) {
            found = true;
            pos += 2;
        } else {
            ++pos;
        }
    }
    // Pure ASCII text ends here with 0, as no pair was found.
    return found ? 1 : 0;
}
