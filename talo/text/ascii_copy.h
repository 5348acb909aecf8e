// The ASCII run copy of the converters, inline: most runs in mixed text are a few
// characters, and a call per run would cost more than the run.
//
// Not for the NEON files (ascii_run.h says why).
#ifndef TALO_TEXT_ASCII_COPY_H
#define TALO_TEXT_ASCII_COPY_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "talo/text/ascii_run.h"

namespace talo::charset {

// All four bytes from 1 to 0x7F: none has its top bit set, and none borrows when one is
// taken from each (a 0 would, and its byte would become 0xFF).
constexpr bool ascii_word(std::uint32_t w)
{
    return ((w | (w - 0x01010101u)) & 0x80808080u) == 0;
}

static_assert(ascii_word(0x7F01417Fu) && !ascii_word(0x41004141u) && !ascii_word(0x41414180u) &&
              !ascii_word(0x00414141u) && !ascii_word(0x414141FFu));

// A byte from 1 to 0x7F, in one comparison.
constexpr bool ascii_byte(std::uint8_t b)
{
    return static_cast<std::uint8_t>(b - 1) < 0x7F;
}

static_assert(ascii_byte(1) && ascii_byte(0x7F) && !ascii_byte(0) && !ascii_byte(0x80) &&
              !ascii_byte(0xFF));

// Copies the bytes of src from 1 to 0x7F up to the first other byte (a NUL or one from
// 0x80), at most max of them, to dst, and returns how many. Reads and writes no byte beyond
// max. The first 16 bytes go four at a time; a run that goes on past them continues in
// ascii_bulk.
inline std::size_t ascii_copy(std::uint8_t *dst, const std::uint8_t *src, std::size_t max)
{
    std::size_t n = 0;
    for (; max - n >= 4; n += 4) {
        if (n == 16)
            return n + ascii_bulk(dst + n, src + n, max - n);
        std::uint32_t w;
        std::memcpy(&w, src + n, sizeof w);
        if (!ascii_word(w))
            break;
        std::memcpy(dst + n, &w, sizeof w);
    }
    for (; n < max && ascii_byte(src[n]); ++n)
        dst[n] = src[n];
    return n;
}

} // namespace talo::charset

#endif // TALO_TEXT_ASCII_COPY_H
