// Single-character GB2312 lookups behind the GB2312 converters.
#ifndef TALO_TEXT_CHARSET_GB2312_H
#define TALO_TEXT_CHARSET_GB2312_H

#include <talo/charset.h>

#include <array>
#include <cstdint>

#include "talo/text/gb2312_tables.h"

namespace talo::charset {

// Unicode value of the pair (row byte, cell byte), or 0 when GB2312 defines no character
// there (bytes out of range, an empty row or an undefined cell). Uses the standard's cell
// positions, so the pair A2 B1 gives U+2488.
inline uint16_t gb2312_to_unicode(uint8_t row, uint8_t cell)
{
    namespace gb = talo::gb2312;
    const auto r = static_cast<unsigned>(row - gb::first_row_byte);
    const auto c = static_cast<unsigned>(cell - gb::first_cell_byte);
    if (r >= gb::row_count || c >= gb::cell_count)
        return 0;
    const uint16_t first = gSectionTable[r][0];
    unsigned index;
    if (r >= gb::first_hanzi_row) {
        // The hanzi rows hold their characters from cell 0xA1 on without a gap (the last
        // index says where each ends): Chinese text needs no cell position.
        index = first + c;
    } else {
        const uint8_t pos = gb::cell_pos[r][c];
        if (first == gb::empty_row || pos == gb::no_cell)
            return 0;
        index = first + pos;
    }
    if (index > gSectionTable[r][1])
        return 0;
    return gUCS2Table[index];
}

// Set bits of each byte value. Neither the x86-64 baseline nor 32-bit ARM has a popcount
// instruction (std::popcount becomes a library call there), and four lookups are shorter
// than counting the bits of a word by shifts and masks.
inline constexpr auto byte_bits = [] {
    std::array<uint8_t, 256> t{};
    for (unsigned i = 1; i < 256; ++i)
        t[i] = static_cast<uint8_t>((i & 1) + t[i >> 1]);
    return t;
}();

// Set bits of a word: by the lookups, or (hw) by __builtin_popcount, which is one
// instruction in a function built for a CPU that has it (x86 POPCNT, chosen at run time by
// the converters that count the most).
template <bool hw = false> inline unsigned bit_count(uint32_t v)
{
    if constexpr (hw)
        return static_cast<unsigned>(__builtin_popcount(v));
    return byte_bits[v & 0xFF] + byte_bits[(v >> 8) & 0xFF] + byte_bits[(v >> 16) & 0xFF] +
           byte_bits[v >> 24];
}

// GB2312 code (row byte << 8 | cell byte) of a Unicode value, or 0 when GB2312 has no such
// character. Gives the same code as a linear search of gUCS2Table in table order, in a
// constant number of steps.
template <bool hw = false> inline uint16_t unicode_to_gb2312(uint16_t ucs)
{
    namespace gb = talo::gb2312;
    const uint32_t word = gb::present[ucs >> 5];
    const uint32_t bit = 1u << (ucs & 31);
    if ((word & bit) == 0)
        return 0;
    return gb::code_by_rank[gb::rank_base[ucs >> 5] + bit_count<hw>(word & (bit - 1))];
}

// The two bytes written for a unit of 0x80 or above; FF FF when GB2312 lacks it.
template <bool hw = false> inline uint16_t gb2312_bytes(uint16_t ucs)
{
    const uint16_t code = unicode_to_gb2312<hw>(ucs);
    return code != 0 ? code : 0xFFFF;
}

// Appends the GB2312 form of the unit u (non-zero) at o + written, keeping room for the
// terminator in an output of out_size bytes. Returns false, writing nothing, when it does
// not fit: the converters stop there, so their output stays a prefix of the text.
template <bool hw = false>
inline bool append_gb2312(uint8_t *o, int32_t out_size, int32_t &written, uint16_t u)
{
    if (u < 0x80) {
        if (out_size - written < 2)
            return false;
        o[written++] = static_cast<uint8_t>(u);
        return true;
    }
    if (out_size - written < 3)
        return false;
    const uint16_t code = gb2312_bytes<hw>(u);
    o[written++] = static_cast<uint8_t>(code >> 8);
    o[written++] = static_cast<uint8_t>(code);
    return true;
}

} // namespace talo::charset

#endif // TALO_TEXT_CHARSET_GB2312_H
