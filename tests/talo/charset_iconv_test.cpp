// The GB2312 tables checked against glibc iconv, character by character and row by row.
#include <talo/charset.h>

#include <gtest/gtest.h>

#include "support/iconv_converter.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using support::iconv_converter;

std::string pair(int row, int cell)
{
    return std::string{static_cast<char>(row), static_cast<char>(cell)};
}

// Low byte first, to match the "UCS-2LE" name the converters are opened with.
std::string ucs2(uint16_t u)
{
    return std::string{static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
}

// Strips the two-byte terminator. An empty string means the converter ran and dropped the code,
// while "?" means it reported less than a terminator, so the two outcomes cannot be confused.
std::string our_gb_to_ucs2(const std::string &gb)
{
    uint8_t out[8];
    const int32_t n =
        charsetGB2312ToUCS2String(out, sizeof out, gb.data(), static_cast<int32_t>(gb.size()));
    return n >= 2 ? std::string(reinterpret_cast<char *>(out), static_cast<size_t>(n - 2)) : "?";
}

// The two zero bytes after the value are the terminator, which the converter needs because it
// takes no input length.
std::string our_ucs2_to_gb(uint16_t u)
{
    const uint8_t in[4] = {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), 0, 0};
    char out[8];
    const int32_t n = charsetUCS2ToGB2312String(out, sizeof out, in);
    return n >= 1 ? std::string(out, static_cast<size_t>(n - 1)) : "?";
}

TEST(CharsetIconv, EveryGb2312CodeBothWays)
{
    iconv_converter to_ucs2("UCS-2LE", "GB2312");
    iconv_converter to_gb("GB2312", "UCS-2LE");
    ASSERT_TRUE(to_ucs2.ok() && to_gb.ok());
    int defined = 0;
    for (int row = 0xA1; row <= 0xF7; ++row) {
        for (int cell = 0xA1; cell <= 0xFE; ++cell) {
            const std::string gb = pair(row, cell);
            const std::optional<std::string> want = to_ucs2.convert(gb);
            // Where iconv knows no character, ours must drop the pair and leave only the
            // terminator.
            if (!want) {
                EXPECT_EQ(our_gb_to_ucs2(gb), "") << std::hex << row << ' ' << cell;
                continue;
            }
            ++defined;
            ASSERT_EQ(want->size(), 2u);
            EXPECT_EQ(our_gb_to_ucs2(gb), *want) << std::hex << row << ' ' << cell;
            // The inner casts stop sign extension: a negative char in the low byte would otherwise
            // set the whole high byte.
            const auto u = static_cast<uint16_t>(static_cast<uint8_t>((*want)[0]) |
                                                 static_cast<uint8_t>((*want)[1]) << 8);
            EXPECT_EQ(to_gb.convert(*want), gb);
            EXPECT_EQ(our_ucs2_to_gb(u), gb) << std::hex << u;
        }
    }
    // Pins the size of the set, so a change in what iconv accepts is noticed too.
    EXPECT_EQ(defined, 7445);
}

TEST(CharsetIconv, EveryUcs2ValueToGb2312)
{
    iconv_converter to_gb("GB2312", "UCS-2LE");
    ASSERT_TRUE(to_gb.ok());
    // Starts at 1 because 0 is the terminator and would give empty text. Values without a code
    // must come out as FF FF.
    for (uint32_t u = 1; u <= 0xFFFF; ++u) {
        const std::optional<std::string> want = to_gb.convert(ucs2(static_cast<uint16_t>(u)));
        EXPECT_EQ(our_ucs2_to_gb(static_cast<uint16_t>(u)), want.value_or("\xFF\xFF"))
            << std::hex << u;
    }
}

TEST(CharsetIconv, RowsThroughTheHubMatchIconv)
{
    iconv_converter gb_to_utf8("UTF-8", "GB2312");
    ASSERT_TRUE(gb_to_utf8.ok());
    for (int row = 0xA1; row <= 0xF7; ++row) {
        // The prefix keeps the text non-empty for rows without characters; on empty input
        // charsetGB2312ToUTF8String returns 0, and the size to_utf8 - 1 would wrap. With 94 cells
        // the text has at most 96 characters.
        std::string gb = "r:";
        for (int cell = 0xA1; cell <= 0xFE; ++cell) {
            if (gb_to_utf8.convert(pair(row, cell)))
                gb += pair(row, cell);
        }
        const std::string utf8 = gb_to_utf8.convert(gb).value();
        // Large enough for a full row: 2 + 94 * 3 bytes of UTF-8 and the NUL make 285.
        char out[512];
        const int32_t to_utf8 =
            charsetGB2312ToUTF8String(out, sizeof out, gb.data(), static_cast<int32_t>(gb.size()));
        EXPECT_EQ(std::string(out, static_cast<size_t>(to_utf8 - 1)), utf8) << std::hex << row;
        const int32_t to_gb = charsetUTF8ToGB2312String(out, sizeof out, utf8.data(),
                                                        static_cast<int32_t>(utf8.size()));
        EXPECT_EQ(std::string(out, static_cast<size_t>(to_gb - 1)), gb) << std::hex << row;
    }
}

} // namespace
