// Internal GB2312 tables beside the exported gUCS2Table and gSectionTable. The definitions
// are generated into gb2312_tables.cpp by scripts/gen_gb2312_tables.py.
#ifndef TALO_TEXT_GB2312_TABLES_H
#define TALO_TEXT_GB2312_TABLES_H

#include <array>
#include <cstdint>

namespace talo::gb2312 {

inline constexpr int kRows = 87;    // row bytes 0xA1..0xF7
inline constexpr int kCells = 94;   // cell bytes 0xA1..0xFE
inline constexpr int kChars = 7445; // characters GB2312 defines
inline constexpr uint8_t kRowFirst = 0xA1;
inline constexpr uint8_t kCellFirst = 0xA1;
inline constexpr uint8_t kNoCell = 0xFF;
inline constexpr uint16_t kEmptyRow = 0xFFFF;

// Position of each cell among its row's defined characters (add it to the row's first
// index in gSectionTable), or kNoCell where GB2312 leaves the cell empty. Rows whose
// characters run from cell 0xA1 without gaps simply count 0, 1, 2...
extern const std::array<std::array<uint8_t, kCells>, kRows> kCellPos;

// The Unicode-to-GB2312 index. kPresent has one bit per UCS-2 value (value u is bit u % 32
// of word u / 32), set where GB2312 has the character. kRankBase[w] counts the characters
// below word w, so a present value's position in Unicode order is kRankBase[w] plus the
// set bits below its own, and kCodeByRank gives its code, row byte << 8 | cell byte.
inline constexpr int kPresentWords = 0x10000 / 32;
extern const std::array<uint32_t, kPresentWords> kPresent;
extern const std::array<uint16_t, kPresentWords> kRankBase;
extern const std::array<uint16_t, kChars> kCodeByRank;

} // namespace talo::gb2312

#endif // TALO_TEXT_GB2312_TABLES_H
