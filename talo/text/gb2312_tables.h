// Internal GB2312 tables beside the exported gUCS2Table and gSectionTable. The definitions
// are generated into gb2312_tables.cpp by scripts/gen_gb2312_tables.py.
#ifndef TALO_TEXT_GB2312_TABLES_H
#define TALO_TEXT_GB2312_TABLES_H

#include <array>
#include <cstdint>

namespace talo::gb2312 {

inline constexpr int row_count = 87;    // row bytes 0xA1..0xF7
inline constexpr int cell_count = 94;   // cell bytes 0xA1..0xFE
inline constexpr int char_count = 7445; // characters GB2312 defines
inline constexpr uint8_t first_row_byte = 0xA1;
inline constexpr uint8_t first_cell_byte = 0xA1;
inline constexpr uint8_t no_cell = 0xFF;
inline constexpr uint16_t empty_row = 0xFFFF;
inline constexpr int first_hanzi_row = 15; // row byte 0xB0, row 16 counted from 1

// Position of each cell among its row's defined characters (add it to the row's first
// index in gSectionTable), or no_cell where GB2312 leaves the cell empty. Rows whose
// characters run from cell 0xA1 without gaps simply count 0, 1, 2...
extern const std::array<std::array<uint8_t, cell_count>, row_count> cell_pos;

// The Unicode-to-GB2312 index. present has one bit per UCS-2 value (value u is bit u % 32
// of word u / 32), set where GB2312 has the character. rank_base[w] counts the characters
// below word w, so a present value's position in Unicode order is rank_base[w] plus the
// set bits below its own, and code_by_rank gives its code, row byte << 8 | cell byte.
inline constexpr int present_words = 0x10000 / 32;
extern const std::array<uint32_t, present_words> present;
extern const std::array<uint16_t, present_words> rank_base;
extern const std::array<uint16_t, char_count> code_by_rank;

} // namespace talo::gb2312

#endif // TALO_TEXT_GB2312_TABLES_H
