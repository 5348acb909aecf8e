// Cutting a UTF-8 string to a byte budget without splitting a character.

#include <talo/bytes.h>

#include "talo/text/utf8_bytes.h"

#include <cstdint>
#include <cstring>
#include <string.h> // strnlen (POSIX)

using talo::utf8::is_continuation;

namespace {

// A UTF-8 character is at most six bytes in the original encoding: one lead byte and up
// to five continuation bytes.
constexpr uint32_t max_continuation = 5;

// Where to cut a string longer than max: at the start of the character that holds byte max.
uint32_t cut_position(const unsigned char *s, uint32_t max)
{
    uint32_t pos = max;
    uint32_t back = 0;
    while (is_continuation(s[pos])) {
        // Six continuation bytes in a row, or ones that run back to the start of the
        // string, do not belong to a character we could keep whole.
        if (back == max_continuation || pos == 0)
            return max;
        --pos;
        ++back;
    }
    if (s[pos] == 0xFE || s[pos] == 0xFF)
        return max;
    return pos;
}

} // namespace

extern "C" uint32_t utf8_truncate(char *str, uint32_t max)
{
    if (str == nullptr)
        return 0;
    // Bounded scans: the string is only read up to byte max.
    const size_t len = strnlen(str, max);
    if (len < max || str[max] == '\0')
        return static_cast<uint32_t>(len);

    const uint32_t cut = cut_position(reinterpret_cast<const unsigned char *>(str), max);
    str[cut] = '\0';
    return cut;
}
