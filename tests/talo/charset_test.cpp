// Character set conversion: UTF-8, UCS-2 and GB2312 converters, classifiers and tables.
#include <talo/charset.h>

#include <gtest/gtest.h>

#include "support/exact_buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "talo/text/charset_gb2312.h"
#include "talo/text/charset_hub.h"
#include "talo/text/gb2312_tables.h"

namespace {

using unit_list = std::vector<uint16_t>;
using byte_list = std::vector<uint8_t>;

// A heap copy of exactly the given bytes, so that ASan reports any read past them.
support::exact_buffer exact(const std::string &s)
{
    // The size leaves out the string's own NUL, so a test of a function that reads up to a
    // terminator has to append one itself.
    return support::exact_buffer(s.data(), s.size());
}

// Low byte first, the order the converters read and write. No terminator is added; callers that
// need one push a 0 unit before the call.
byte_list ucs2_bytes(const unit_list &units)
{
    byte_list b;
    for (uint16_t u : units) {
        b.push_back(static_cast<uint8_t>(u));
        b.push_back(static_cast<uint8_t>(u >> 8));
    }
    return b;
}

// What a UCS-2 converter gave: its result and the units before the terminator, which must
// end the written bytes.
struct ucs2_result {
    // Bytes written including the two of the terminator, or 0 when the converter refused.
    int32_t n;
    unit_list units;
};

// Turns written bytes back into units. With n = 6 the loop takes the units at 0 and 2 and leaves
// the terminator at 4.
ucs2_result to_units(const uint8_t *out, int32_t n)
{
    ucs2_result r{n, {}};
    // A result of 0 promises nothing about the output, so it is not read.
    if (n == 0)
        return r;
    EXPECT_EQ(n % 2, 0);
    for (int32_t i = 0; i + 2 < n; i += 2)
        r.units.push_back(static_cast<uint16_t>(out[i] | out[i + 1] << 8));
    EXPECT_EQ(out[n - 2], 0);
    EXPECT_EQ(out[n - 1], 0);
    return r;
}

// The output is a heap block of exactly out_size bytes, so ASan reports a write past it. A
// negative in_len stands for the whole input, which means that a truly negative length has to be
// tested by calling the converter directly.
ucs2_result utf8_to_ucs2(const std::string &in, int32_t out_size, int32_t in_len = -1)
{
    auto src = exact(in);
    auto out = std::make_unique<uint8_t[]>(static_cast<size_t>(out_size));
    const int32_t len = in_len < 0 ? static_cast<int32_t>(in.size()) : in_len;
    const int32_t n = charsetUTF8ToUCS2String(out.get(), out_size, src.chars(), len);
    EXPECT_LE(n, out_size);
    return to_units(out.get(), n);
}

// The GB2312 twin of utf8_to_ucs2, with the same meaning of in_len and the same exact buffers.
ucs2_result gb_to_ucs2(const std::string &in, int32_t out_size, int32_t in_len = -1)
{
    auto src = exact(in);
    auto out = std::make_unique<uint8_t[]>(static_cast<size_t>(out_size));
    const int32_t len = in_len < 0 ? static_cast<int32_t>(in.size()) : in_len;
    const int32_t n = charsetGB2312ToUCS2String(out.get(), out_size, src.chars(), len);
    EXPECT_LE(n, out_size);
    return to_units(out.get(), n);
}

// Runs a converter with a text output of exactly out_size bytes and checks that the result
// counts the NUL, which ends the written bytes.
template <typename Fn> std::string text_out(int32_t out_size, Fn fn, int32_t *result = nullptr)
{
    // The block has exactly out_size bytes, so a terminator written one place too far is caught by
    // ASan.
    auto out = std::make_unique<char[]>(static_cast<size_t>(out_size));
    const int32_t n = fn(out.get(), out_size);
    if (result)
        *result = n;
    EXPECT_LE(n, out_size);
    // A refusal and an empty conversion both come back as empty text; a test that must tell them
    // apart passes result and looks for 0 or 1.
    if (n == 0)
        return {};
    EXPECT_EQ(out[n - 1], '\0');
    return std::string(out.get(), static_cast<size_t>(n - 1));
}

// No terminator is appended, so the byte length alone ends the input unless the test puts a 0 unit
// into the list.
std::string ucs2_to_utf8(const unit_list &units, int32_t out_size, int32_t *result = nullptr)
{
    const byte_list in = ucs2_bytes(units);
    return text_out(
        out_size,
        [&](char *o, int32_t s) {
            return charsetUCS2ToUTF8String(o, s, in.data(), static_cast<int32_t>(in.size()));
        },
        result);
}

// The list is taken by value because a terminator is pushed onto it: this converter has no length
// parameter and reads until it meets a 0 unit.
std::string ucs2_to_gb(unit_list units, int32_t out_size, int32_t *result = nullptr)
{
    units.push_back(0);
    const byte_list in = ucs2_bytes(units);
    return text_out(
        out_size, [&](char *o, int32_t s) { return charsetUCS2ToGB2312String(o, s, in.data()); },
        result);
}

// The source is an exact copy without a NUL, so the converter has to stop at the given length.
std::string utf8_to_gb(const std::string &in, int32_t out_size, int32_t *result = nullptr)
{
    auto src = exact(in);
    const auto len = static_cast<int32_t>(in.size());
    return text_out(
        out_size,
        [&](char *o, int32_t s) { return charsetUTF8ToGB2312String(o, s, src.chars(), len); },
        result);
}

std::string gb_to_utf8(const std::string &in, int32_t out_size, int32_t *result = nullptr)
{
    auto src = exact(in);
    const auto len = static_cast<int32_t>(in.size());
    return text_out(
        out_size,
        [&](char *o, int32_t s) { return charsetGB2312ToUTF8String(o, s, src.chars(), len); },
        result);
}

const std::string bom = "\xEF\xBB\xBF";
const std::string zhong = "\xE4\xB8\xAD"; // U+4E2D in UTF-8
const std::string wen = "\xE6\x96\x87";   // U+6587 in UTF-8

// ---------------------------------------------------------------------------------------
// Counting and single characters

TEST(CharsetUtf8, StringLenCountsByLeadBytes)
{
    // The count trusts the lead byte and steps over as many bytes as it announces. It stops at the
    // NUL, at a byte that cannot lead, or at a character reaching past the end, and keeps what was
    // counted so far: "ab\x80xy" gives 2.
    struct test_case {
        std::string text;
        int32_t chars;
    } cases[] = {
        {"a" + zhong, 2},         {bom + "a" + zhong, 2}, {"", 0}, {bom, 0},
        {"\xEF\xBB", 0},          // too short for a mark; EF announces 3 bytes
        {"ab\x80xy", 2},          // a continuation byte cannot start a character
        {"a\xE4\xB8", 1},         // lead announces more bytes than are left
        {"\xF0\x9F\x98\x80x", 2}, // four-byte lead counts as one character
        {"\xC3\x41\xC3\xA9", 2},  // continuation bytes are not examined
    };
    for (const auto &c : cases) {
        // The function takes no length, so the NUL must lie inside the exact buffer.
        auto text = exact(c.text + '\0');
        EXPECT_EQ(charsetUTF8StringLen(text.chars()), c.chars) << c.text;
    }
    EXPECT_EQ(charsetUTF8StringLen(nullptr), 0);
}

TEST(CharsetUtf8, DecodesOneCharacter)
{
    // The result is the number of bytes to step over, also for a character that cannot be decoded,
    // so a caller can go on behind it. 0xFFFF marks such a character, yet it is a valid value as
    // well: EF BF BF and a broken three-byte form both give 0xFFFF and 3, and only the bytes tell
    // them apart.
    struct test_case {
        std::string bytes; // a NUL follows
        uint16_t value;
        int32_t consumed;
    } cases[] = {
        {"A", 0x41, 1},
        {"\xC3\xA9", 0xE9, 2},
        {zhong, 0x4E2D, 3},
        {"\xEF\xBF\xBF", 0xFFFF, 3},
        {"\xC0\x80", 0x0000, 2}, // overlong forms decode as they come
        {"\xF0\x9F\x98\x80", 0xFFFF, 4},
        {"\x80", 0xFFFF, 1},
        {"\xC3", 0xFFFF, 2}, // NUL as continuation byte
        {"\xE4", 0xFFFF, 3}, // exact buffer: the byte after the NUL must not be read
        {"\xE4\xB8", 0xFFFF, 3},
        {"\xF0", 0xFFFF, 4}, // nor after the NUL that follows a four-byte lead
        {"", 0x0000, 1},
    };
    for (const auto &c : cases) {
        auto in = exact(c.bytes + '\0');
        // Prefilled so that a decoder writing only one of the two bytes would show, for instance
        // the zero high byte of "A".
        uint8_t out[2] = {0xAA, 0xAA};
        EXPECT_EQ(charsetUTF8ToUCS2(out, in.chars()), c.consumed) << c.bytes;
        EXPECT_EQ(out[0] | out[1] << 8, c.value) << c.bytes;
    }
    uint8_t out[2];
    // Here 0 means a null argument; an empty string still consumes its NUL and gives 1.
    EXPECT_EQ(charsetUTF8ToUCS2(out, nullptr), 0);
    EXPECT_EQ(charsetUTF8ToUCS2(nullptr, "a"), 0);
}

TEST(CharsetUtf8, EncodesOneValueWithoutTerminator)
{
    // The values sit on both sides of the length steps: 0x7F and 0x80, 0x7FF and 0x800. A
    // surrogate such as 0xD800 is encoded like any other three-byte value.
    struct test_case {
        uint16_t value;
        std::string bytes;
    } cases[] = {
        {0x7F, "\x7F"},          {0x80, "\xC2\x80"},       {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"}, {0xD800, "\xED\xA0\x80"}, {0xFFFF, "\xEF\xBF\xBF"},
    };
    for (const auto &c : cases) {
        char out[4] = {'#', '#', '#', '#'};
        const int32_t n = charsetUCS2ToUTF8(out, c.value);
        // ASSERT, because n is used as a length and as an index right after.
        ASSERT_EQ(n, static_cast<int32_t>(c.bytes.size())) << c.value;
        EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.bytes);
        // The byte behind the character keeps its marker: no NUL is written, and a caller building
        // a string must add one.
        EXPECT_EQ(out[n], '#');
    }
    EXPECT_EQ(charsetUCS2ToUTF8(nullptr, 0x41), 0);
}

// ---------------------------------------------------------------------------------------
// UTF-8 <-> UCS-2 strings

TEST(CharsetUtf8, ToUcs2StringDecodesAndMarksBadCharacters)
{
    // An undecodable character becomes 0xFFFF when more text follows and vanishes when it is the
    // last one. EF 3F BF shows why the value alone cannot decide: its payload bits also make
    // 0xFFFF, but 3F is no continuation byte, so at the end it is dropped while a true U+FFFF
    // stays.
    struct test_case {
        const char *name;
        std::string in;
        unit_list units;
    } cases[] = {
        {"mixed", "a" + zhong + "\xC3\xA9", {'a', 0x4E2D, 0xE9}},
        {"mark skipped", bom + "a", {'a'}},
        {"mark kept when short", "\xEF\xBB", {}},
        {"cut three-byte char", "a\xE4\xB8", {'a'}},
        {"cut two-byte char", "a\xC3", {'a'}},
        {"U+FFFF at end is valid", "a\xEF\xBF\xBF", {'a', 0xFFFF}},
        {"other 0xFFFF at end dropped", "a\xEF\x3F\xBF", {'a'}},
        {"four-byte lead inside", "\xF0\x9F\x98\x80z", {0xFFFF, 'z'}},
        {"four-byte lead at end", "a\xF0\x9F\x98\x80", {'a'}},
        {"stray continuation inside", "\x80z", {0xFFFF, 'z'}},
        {"stray continuation at end", "z\x80", {'z'}},
        {"stops at NUL", std::string("ab\0cd", 5), {'a', 'b'}},
        // A NUL inside a character makes it undecodable but ends nothing: the next
        // character starts after the bytes the lead announced.
        {"NUL inside two-byte char", std::string("\xC4\0b", 3), {0xFFFF, 'b'}},
        {"NUL inside three-byte char", std::string("\xE4\0bc", 4), {0xFFFF, 'c'}},
        {"NUL last of three-byte char", std::string("a\xE4\xB8\0zz", 6), {'a', 0xFFFF, 'z', 'z'}},
        {"NUL inside four-byte form", std::string("\xF0\x9F\0\x80xy", 6), {0xFFFF, 'x', 'y'}},
        {"NUL-broken char at end", std::string("a\xC3\0", 3), {'a'}},
    };
    for (const auto &c : cases) {
        const ucs2_result r = utf8_to_ucs2(c.in, 64);
        EXPECT_EQ(r.units, c.units) << c.name;
        // Two bytes for each unit and two for the terminator, so even an empty result reports 2.
        EXPECT_EQ(r.n, static_cast<int32_t>(2 * c.units.size() + 2)) << c.name;
    }
    // The input length bounds the text as much as the NUL does.
    EXPECT_EQ(utf8_to_ucs2("a" + zhong + "b", 64, 4).units, (unit_list{'a', 0x4E2D}));
    // Three bytes end inside the second character, which is dropped as a cut one.
    EXPECT_EQ(utf8_to_ucs2("a" + zhong + "b", 64, 3).units, (unit_list{'a'}));
}

TEST(CharsetUtf8, ToUcs2StringStaysInsideSmallOutputs)
{
    // Three units and the terminator need 8 bytes. A smaller output drops whole units from the
    // end, and an odd size counts as the even one below it: 7 gives 6, 5 gives 4.
    const std::string text = "ab" + zhong;
    struct test_case {
        int32_t out_size;
        int32_t result;
    } cases[] = {{6, 6}, {7, 6}, {5, 4}, {4, 4}, {3, 2}, {2, 2}, {8, 8}};
    for (const auto &c : cases) {
        const ucs2_result r = utf8_to_ucs2(text, c.out_size);
        EXPECT_EQ(r.n, c.result) << c.out_size;
    }
    // One byte cannot hold the two-byte terminator, so the call returns 0 and must leave the byte
    // as it was.
    uint8_t one = 0xAA;
    EXPECT_EQ(charsetUTF8ToUCS2String(&one, 1, "a", 1), 0);
    EXPECT_EQ(one, 0xAA);
    EXPECT_EQ(charsetUTF8ToUCS2String(&one, -4, "a", 1), 0);
    EXPECT_EQ(charsetUTF8ToUCS2String(nullptr, 8, "a", 1), 0);
    // With room for a terminator, null input still returns 0 but leaves the output as a valid
    // empty string. A negative length is different: it is treated as empty text and reports the 2
    // bytes of the terminator.
    uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(charsetUTF8ToUCS2String(out, 4, nullptr, 1), 0);
    EXPECT_EQ(out[0] | out[1], 0); // terminator still written
    EXPECT_EQ(charsetUTF8ToUCS2String(out, 4, "a", -1), 2);
}

TEST(CharsetUtf8, FromUcs2StringEncodesUpToTerminator)
{
    int32_t n = 0;
    EXPECT_EQ(ucs2_to_utf8({'a', 0x4E2D, 0xE9}, 16, &n), "a" + zhong + "\xC3\xA9");
    // One byte for 'a', three for U+4E2D, two for U+00E9 and the NUL.
    EXPECT_EQ(n, 7);
    EXPECT_EQ(ucs2_to_utf8({'a', 0, 'b'}, 16), "a");
    EXPECT_EQ(ucs2_to_utf8({0}, 16, &n), "");
    EXPECT_EQ(n, 1);

    // An odd last byte is not half a unit: exact input, so ASan sees any read past it.
    const uint8_t odd[3] = {'a', 0, 'b'};
    const support::exact_buffer in(odd, 3);
    char out[8];
    // Three bytes hold one whole unit, so the result is 'a' and its NUL; one byte holds none and
    // leaves the NUL alone.
    EXPECT_EQ(charsetUCS2ToUTF8String(out, 8, in.data(), 3), 2);
    EXPECT_STREQ(out, "a");
    EXPECT_EQ(charsetUCS2ToUTF8String(out, 8, in.data(), 1), 1);
    EXPECT_STREQ(out, "");
}

TEST(CharsetUtf8, FromUcs2StringTruncatesToAPrefix)
{
    // A character that does not fit ends the text: the later 'a' that would fit is not
    // written after a gap.
    struct test_case {
        int32_t out_size;
        std::string text;
    } cases[] = {{1, ""}, {2, ""}, {3, ""}, {4, zhong}, {5, zhong + "a"}, {6, zhong + "a"}};
    // U+4E2D needs 3 bytes and the NUL one more, so sizes 1 to 3 give empty text, and size 5 is
    // the first with room for the 'a' behind it.
    for (const auto &c : cases) {
        int32_t n = 0;
        EXPECT_EQ(ucs2_to_utf8({0x4E2D, 'a'}, c.out_size, &n), c.text) << c.out_size;
        EXPECT_EQ(n, static_cast<int32_t>(c.text.size() + 1));
    }
    const byte_list in = ucs2_bytes({'a', 0});
    // The single byte tells two refusals apart: size 0 must not touch it, while null input with
    // size 1 returns 0 but still terminates the output.
    char out = '#';
    EXPECT_EQ(charsetUCS2ToUTF8String(&out, 0, in.data(), 4), 0);
    EXPECT_EQ(out, '#');
    EXPECT_EQ(charsetUCS2ToUTF8String(nullptr, 4, in.data(), 4), 0);
    EXPECT_EQ(charsetUCS2ToUTF8String(&out, 1, nullptr, 4), 0);
    EXPECT_EQ(out, '\0');
}

// ---------------------------------------------------------------------------------------
// GB2312 <-> UCS-2 strings

TEST(CharsetGb2312, ToUcs2StringLooksUpPairsAndDropsTheRest)
{
    // When two bytes form no defined pair, only the first is dropped and reading resumes at the
    // second: A2 A1 A1 loses A2 and then reads A1 A1 as U+3000. Unlike the UTF-8 converter, this
    // one carries a NUL through as a unit, so its result can hold a 0 before the terminator.
    struct test_case {
        const char *name;
        std::string in;
        unit_list units;
    } cases[] = {
        {"hanzi", "\xB0\xA1", {0x554A}},
        {"ideographic space", "\xA1\xA1", {0x3000}},
        {"ascii and hanzi", "a\xD6\xD0z", {'a', 0x4E2D, 'z'}},
        {"NUL goes on", std::string("a\0b", 3), {'a', 0, 'b'}},
        {"last hanzi", "\xF7\xFE", {0x9F44}},
        {"empty row dropped", "\xAA\xA1", {}},
        {"empty row, next byte afresh", "\xAA\xB0\xA1", {0x554A}},
        {"row 2 standard cell", "\xA2\xB1", {0x2488}},
        {"row 2 undefined cell", "\xA2\xA1\xA1", {0x3000}},
        {"row 9 first defined cell", "\xA9\xA4", {0x2500}},
        {"row 9 undefined cell", "\xA9\xA1z", {'z'}},
        {"row 55 past last cell", "\xD7\xFAz", {'z'}},
        {"not a row byte", "\xF8\xA1\x80\xFFz", {'z'}},
        {"cell byte out of range", "\xB0\x41", {'A'}},
        {"row byte at end", "a\xB0", {'a'}},
    };
    for (const auto &c : cases) {
        // 64 bytes exceed what any of these cases needs, so the units depend on the input alone.
        const ucs2_result r = gb_to_ucs2(c.in, 64);
        EXPECT_EQ(r.units, c.units) << c.name;
        EXPECT_EQ(r.n, static_cast<int32_t>(2 * c.units.size() + 2)) << c.name;
    }
    // The input length cuts the pair: only the terminator is left.
    EXPECT_EQ(gb_to_ucs2("\xB0\xA1", 64, 1).n, 2);
}

TEST(CharsetGb2312, ToUcs2StringStaysInsideTheOutput)
{
    // Three units and the terminator need 8 bytes. Sizes go up one byte at a time to show that an
    // odd one gains nothing and that the terminator always has its place.
    struct test_case {
        int32_t out_size;
        int32_t result;
    } cases[] = {{2, 2}, {3, 2}, {4, 4}, {5, 4}, {6, 6}, {7, 6}, {8, 8}};
    for (const auto &c : cases) {
        EXPECT_EQ(gb_to_ucs2("a\xB0\xA1z", c.out_size).n, c.result) << c.out_size;
    }
    uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    // Empty input returns 0 as null input does, though the terminator has been written; the result
    // alone does not say that the output was left alone.
    EXPECT_EQ(charsetGB2312ToUCS2String(out, 4, "a", 0), 0);
    EXPECT_EQ(out[0] | out[1], 0);
    EXPECT_EQ(charsetGB2312ToUCS2String(out, 4, nullptr, 1), 0);
    EXPECT_EQ(charsetGB2312ToUCS2String(nullptr, 4, "a", 1), 0);
    out[0] = 0xAA;
    EXPECT_EQ(charsetGB2312ToUCS2String(out, 1, "a", 1), 0);
    EXPECT_EQ(out[0], 0xAA);

    // Positions are 16-bit: a larger output is used up to 32766 bytes.
    const std::string many(20000, 'x');
    // The text would need 40002 bytes, so the output size is what limits it. 32766 bytes are 16382
    // units and the terminator.
    const ucs2_result r = gb_to_ucs2(many, 40000);
    EXPECT_EQ(r.n, 32766);
    EXPECT_EQ(r.units.size(), 16382u);
}

TEST(CharsetGb2312, FromUcs2StringEncodesAndMarksUnmapped)
{
    int32_t n = 0;
    EXPECT_EQ(ucs2_to_gb({0x554A}, 16, &n), "\xB0\xA1");
    EXPECT_EQ(n, 3);
    // A value without a GB2312 code turns into the two bytes FF FF, whereas the opposite direction
    // drops what it cannot map. The marker takes two bytes of output like any mapped pair.
    EXPECT_EQ(ucs2_to_gb({'a', 0x0100, 'z'}, 16), "a\xFF\xFFz");
    EXPECT_EQ(ucs2_to_gb({0x2488, 0x3000, 0xFFFF}, 16), "\xA2\xB1\xA1\xA1\xFF\xFF");
    EXPECT_EQ(ucs2_to_gb({}, 16, &n), "");
    EXPECT_EQ(n, 1);
}

TEST(CharsetGb2312, FromUcs2StringTruncatesToAPrefix)
{
    // Each pair needs two bytes and the NUL one, so two characters fit from size 5 on; with 4 the
    // second is left out whole and never split.
    struct test_case {
        unit_list units;
        int32_t out_size;
        std::string text;
    } cases[] = {
        {{0x554A, 0x4E2D}, 4, "\xB0\xA1"},
        {{0x554A, 0x4E2D}, 5, "\xB0\xA1\xD6\xD0"},
        {{0x554A, 'a'}, 2, ""}, // the 'a' that would fit is not written after a gap
        {{'a', 'b'}, 2, "a"},
    };
    for (const auto &c : cases) {
        int32_t n = 0;
        EXPECT_EQ(ucs2_to_gb(c.units, c.out_size, &n), c.text) << c.out_size;
        EXPECT_EQ(n, static_cast<int32_t>(c.text.size() + 1));
    }
    // Once the output is full the input is read no further: here it has no terminator.
    const uint8_t unit[2] = {0x4A, 0x55};
    const support::exact_buffer in(unit, 2);
    char out[2];
    // The pair and its NUL would need 3 bytes. The converter stops at this unit and terminates at
    // once; looking for the next unit would read past the two-byte input.
    EXPECT_EQ(charsetUCS2ToGB2312String(out, 2, in.data()), 1);
    EXPECT_EQ(out[0], '\0');

    const uint8_t term[2] = {0, 0};
    char one = '#';
    // An output of one byte is refused with 0 even for empty text, although the NUL is written.
    // charsetUCS2ToUTF8String differs here and returns 1 at that size.
    EXPECT_EQ(charsetUCS2ToGB2312String(&one, 1, term), 0);
    EXPECT_EQ(one, '\0');
    EXPECT_EQ(charsetUCS2ToGB2312String(&one, 0, term), 0);
    EXPECT_EQ(charsetUCS2ToGB2312String(nullptr, 8, term), 0);
    EXPECT_EQ(charsetUCS2ToGB2312String(out, 2, nullptr), 0);
}

// ---------------------------------------------------------------------------------------
// UTF-8 <-> GB2312 through the UCS-2 hub

TEST(CharsetHub, ConvertsBothWays)
{
    // The leading mark is skipped on the way to GB2312 and is not put back on the way out, which
    // is why the return trip is compared with the text from byte 3.
    const std::string utf8 = bom + "IPC " + zhong + wen + " \xE2\x91\xA0"; // U+2460
    const std::string gb = "IPC \xD6\xD0\xCE\xC4 \xA2\xD9";
    int32_t n = 0;
    EXPECT_EQ(utf8_to_gb(utf8, 64, &n), gb);
    EXPECT_EQ(n, static_cast<int32_t>(gb.size() + 1));
    EXPECT_EQ(gb_to_utf8(gb, 64, &n), utf8.substr(3));
    // Three bytes less for the mark, one more for the NUL.
    EXPECT_EQ(n, static_cast<int32_t>(utf8.size() - 3 + 1));
    // As in the UCS-2 stage, a NUL inside a character leaves an undecodable one behind.
    EXPECT_EQ(utf8_to_gb(std::string("\xE4\0bc", 4), 64), "\xFF\xFF"
                                                          "c");
}

// The limit is that of a 256-byte UCS-2 buffer: 127 units and the terminator. It counts
// characters, so 127 hanzi pass as 381 bytes of UTF-8, and longer text is cut without an error.
TEST(CharsetHub, PassesAtMost127Characters)
{
    std::string hanzi_gb, hanzi_utf8;
    for (int i = 0; i < 200; ++i)
        hanzi_gb += "\xB0\xA1";
    for (int i = 0; i < 127; ++i)
        hanzi_utf8 += "\xE5\x95\x8A"; // U+554A
    // 1024 bytes of output are far more than needed, so the cut cannot come from the output size.
    EXPECT_EQ(utf8_to_gb(std::string(200, 'x'), 1024), std::string(127, 'x'));
    EXPECT_EQ(gb_to_utf8(hanzi_gb, 1024), hanzi_utf8);
}

TEST(CharsetHub, EmptyFirstStageAndSmallOutputs)
{
    // Filled with a visible character, so that the NUL at the front can only come from the call.
    char out[8] = "#######";
    EXPECT_EQ(charsetUTF8ToGB2312String(out, 8, nullptr, 4), 0);
    EXPECT_EQ(out[0], '\0');
    out[0] = '#';
    EXPECT_EQ(charsetGB2312ToUTF8String(out, 8, "a", 0), 0);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(charsetGB2312ToUTF8String(nullptr, 8, "a", 1), 0);
    // A NUL byte ends the GB2312 text on its way to UTF-8.
    EXPECT_EQ(gb_to_utf8(std::string("a\0b", 3), 8), "a");
    // The second stage keeps to the caller's output.
    EXPECT_EQ(utf8_to_gb(zhong + wen, 4), "\xD6\xD0");
    EXPECT_EQ(gb_to_utf8("\xD6\xD0\xCE\xC4", 4), zhong);
}

// The documented road: UTF-8 into a zeroed 256-byte UCS-2 buffer, then on to GB2312.
int32_t utf8_to_gb_two_stages(char *out, int32_t out_size, const char *in, int32_t in_len)
{
    // 256 bytes set the limit of 127 characters that the one-pass converter has to reproduce.
    uint8_t hub[256] = {};
    // The first stage returns 0 here only when it refuses its input, since the hub itself is valid
    // and large enough. The caller's output is then emptied by hand, because the second stage,
    // which would terminate it, does not run.
    if (charsetUTF8ToUCS2String(hub, sizeof hub, in, in_len) == 0) {
        if (out != nullptr && out_size >= 1)
            out[0] = '\0';
        return 0;
    }
    return charsetUCS2ToGB2312String(out, out_size, hub);
}

TEST(CharsetHub, OnePassUtf8ToGb2312MatchesTwoStages)
{
    // Pieces that reach every rule of both stages: marks, NULs, overlong C0 80 (decodes to
    // 0x0000), U+FFFF, cut and broken characters, unmapped and mapped characters.
    const std::vector<std::string> pieces = {"a",
                                             "Z",
                                             bom,
                                             "\xC0\x80",
                                             "\xC1\x81",
                                             "\xEF\xBF\xBF",
                                             "\xEF\x3F\xBF",
                                             "\xE4\xB8",
                                             "\xE4",
                                             "\xC3",
                                             "\x80",
                                             "\xBF",
                                             "\xF0\x9F\x98\x80",
                                             "\xF8",
                                             "\xC3\xA9",
                                             "\xC4\x80",
                                             zhong,
                                             wen,
                                             "\xE2\x91\xA0",
                                             "\xE3\x80\x80",
                                             "\xED\xA0\x80",
                                             "\xEF\xBC\x81"};
    std::mt19937 rng(20240601);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const int count = static_cast<int>(rng() % 200); // past the 127 characters of the hub
        for (int i = 0; i < count; ++i)
            text += (rng() % 2) ? pieces[rng() % pieces.size()] : pieces[rng() % 2];
        if (round % 4 == 0)
            text.insert(rng() % (text.size() + 1), 1, '\0');
        auto in = exact(text);
        const auto len = static_cast<int32_t>(rng() % (text.size() + 2)) - 1; // -1 .. size
        const auto out_size = static_cast<int32_t>(rng() % 400) - 2;
        std::vector<char> want(static_cast<size_t>(std::max(out_size, 0)) + 1, '#');
        const std::vector<char> fresh = want;
        const int32_t m = utf8_to_gb_two_stages(want.data(), out_size, in.chars(), len);
        // The exported function, and each form it may choose on this CPU.
        for (auto convert :
             {charsetUTF8ToGB2312String, talo::charset::utf8_to_gb2312_plain,
              talo::charset::popcnt_supported() ? talo::charset::utf8_to_gb2312_popcnt
                                                : talo::charset::utf8_to_gb2312_plain}) {
            std::vector<char> got = fresh;
            ASSERT_EQ(convert(got.data(), out_size, in.chars(), len), m) << "round " << round;
            ASSERT_EQ(got, want) << "round " << round;
        }
    }
}

// The documented road the other way: GB2312 into the zeroed 256-byte UCS-2 buffer, then on
// to UTF-8 with the first stage's byte count as the input length.
int32_t gb_to_utf8_two_stages(char *out, int32_t out_size, const char *in, int32_t in_len)
{
    uint8_t hub[256] = {};
    const int32_t n = charsetGB2312ToUCS2String(hub, sizeof hub, in, in_len);
    if (n == 0) {
        if (out != nullptr && out_size >= 1)
            out[0] = '\0';
        return 0;
    }
    return charsetUCS2ToUTF8String(out, out_size, hub, n);
}

TEST(CharsetHub, OnePassGb2312ToUtf8MatchesTwoStages)
{
    // Pieces that reach every rule of both stages: ASCII runs long and short, NULs, pairs
    // defined and not (empty rows, cells past a row's end), lone and cut row bytes, bytes
    // that are no row byte, and characters of one, two and three UTF-8 bytes.
    const std::vector<std::string> pieces = {"a",
                                             "Camera 7: motion in zone 3 at 12:04:55, ",
                                             "0123456789abcdef",
                                             "\xB0\xA1",
                                             "\xD6\xD0",
                                             "\xA1\xA1",
                                             "\xA8\xA6", // U+00E9: two UTF-8 bytes
                                             "\xAA\xA1",
                                             "\xA2\xA1",
                                             "\xA9\xFE",
                                             "\xF7\xFE",
                                             "\xF8\xA1",
                                             "\xB0",
                                             "\xA1\x41",
                                             "\x80",
                                             "\xFF",
                                             "\x7F"};
    std::mt19937 rng(20240602);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const int count = static_cast<int>(rng() % 200); // past the 127 characters of the hub
        for (int i = 0; i < count; ++i)
            text += (rng() % 3) ? pieces[rng() % pieces.size()] : pieces[rng() % 3];
        if (round % 4 == 0)
            text.insert(rng() % (text.size() + 1), 1, '\0');
        auto in = exact(text);
        const auto len = static_cast<int32_t>(rng() % (text.size() + 2)) - 1; // -1 .. size
        const auto out_size = static_cast<int32_t>(rng() % 500) - 2;
        std::vector<char> got(static_cast<size_t>(std::max(out_size, 0)) + 1, '#');
        std::vector<char> want = got;
        const bool null_out = round % 50 == 0;
        const int32_t n =
            charsetGB2312ToUTF8String(null_out ? nullptr : got.data(), out_size, in.chars(), len);
        const int32_t m =
            gb_to_utf8_two_stages(null_out ? nullptr : want.data(), out_size, in.chars(), len);
        ASSERT_EQ(n, m) << "round " << round;
        ASSERT_EQ(got, want) << "round " << round;
    }
}

// ---------------------------------------------------------------------------------------
// Classifiers

TEST(CharsetDetect, JudgesOneUtf8Character)
{
    // avail counts the bytes after the first, so a three-byte character needs 2. The result is the
    // character's length or 0 for no. The judgement is stricter than the decoder's: overlong forms
    // such as C1 BF and E0 9F BF are refused, and so are DEL and four-byte characters.
    struct test_case {
        std::string bytes;
        int32_t avail;
        int32_t result;
    } cases[] = {
        {"AB", 1, 1},
        {"A", 0, 0},
        {"\x7F", 1, 0},
        {"\xC3\xA9", 1, 2},
        {"\xC1\xBF", 1, 0},
        {"\xC3\x41", 1, 0},
        {zhong, 2, 3},
        {zhong, 1, 0},
        {"\xE0\x9F\xBF", 2, 0},
        {"\xE4\xB8\x41", 2, 0},
        {"\xF0\x9F\x98\x80", 3, 0},
        {"\x80\x80", 1, 0},
    };
    for (const auto &c : cases) {
        // Exactly avail + 1 bytes are readable.
        auto in = exact(c.bytes.substr(0, static_cast<size_t>(c.avail) + 1));
        EXPECT_EQ(isUTF8Byte(in.chars(), c.avail), c.result) << c.bytes << " avail " << c.avail;
    }
    EXPECT_EQ(isUTF8Byte(nullptr, 4), 0);
}

TEST(CharsetDetect, JudgesOneGb2312Character)
{
    // The test goes by byte ranges only: rows AA to AF and F8 are refused, as are cell bytes A0
    // and FF. A2 A1 passes although the converter finds no character there, so a 2 does not
    // promise that the pair can be converted.
    struct test_case {
        std::string bytes;
        int32_t avail;
        int32_t result;
    } cases[] = {
        {"\xB0\xA1", 1, 2}, {"\xA9\xFE", 1, 2}, {"\xF7\xFE", 1, 2}, {"\xB0\xA1", 0, 0},
        {"\xAA\xA1", 1, 0}, {"\xAF\xA1", 1, 0}, {"\xF8\xA1", 1, 0}, {"\xB0\xFF", 1, 0},
        {"\xB0\xA0", 1, 0}, {"a\xA1", 1, 0},    {"\xA2\xA1", 1, 2}, // the tables are not consulted
    };
    for (const auto &c : cases) {
        auto in = exact(c.bytes.substr(0, static_cast<size_t>(c.avail) + 1));
        EXPECT_EQ(isGB2312Byte(in.chars(), c.avail), c.result) << c.bytes;
    }
    EXPECT_EQ(isGB2312Byte(nullptr, 1), 0);
}

TEST(CharsetDetect, JudgesTexts)
{
    // The two verdicts are independent guesses and not opposites: "IPC" followed by a GB2312 pair
    // satisfies both, and a single letter neither. A 1 for UTF-8 does not mean that the whole text
    // is valid, so a caller trying both must decide which one goes first.
    struct test_case {
        const char *name;
        std::string text;
        int32_t utf8;
        int32_t gb2312;
    } cases[] = {
        {"ascii", "hello", 1, 0},
        {"one byte", "h", 0, 0},
        {"utf-8 hanzi", zhong + wen, 1, 0},
        {"utf-8 with ascii", "ab" + zhong, 1, 0},
        {"gb2312 hanzi", "\xD6\xD0\xCE\xC4", 0, 1},
        {"gb2312 with ascii", "IPC\xD6\xD0", 1, 1}, // ASCII counts as valid UTF-8
        {"mark", bom + "x", 1, 0},
        {"mark only", bom, 1, 0}, // too short to be taken as a mark
        {"empty row", "\xAA\xA1", 0, 0},
        {"gb2312 pair at end after ascii", "abcdefgh\xB0\xA1", 1, 1},
        {"utf-8 after gb2312 pair", "\xB0\xA1" + zhong, 1, 0},
    };
    for (const auto &c : cases) {
        auto in = exact(c.text);
        const auto len = static_cast<int32_t>(c.text.size());
        EXPECT_EQ(isUTF8Bytes(in.chars(), len), c.utf8) << c.name;
        EXPECT_EQ(isGB2312Bytes(in.chars(), len), c.gb2312) << c.name;
    }
    EXPECT_EQ(isUTF8Bytes(nullptr, 8), 0);
    EXPECT_EQ(isGB2312Bytes(nullptr, 8), 0);
}

// ---------------------------------------------------------------------------------------
// Tables

namespace gb = talo::gb2312;

TEST(CharsetTables, SectionsCoverTheTableInOrder)
{
    int next = 0;
    for (int r = 0; r < gb::row_count; ++r) {
        const bool empty = r >= 9 && r <= 14;
        int defined = 0;
        for (uint8_t pos : gb::cell_pos[r])
            defined += pos != gb::no_cell;
        if (empty) {
            EXPECT_EQ(gSectionTable[r][0], 0xFFFF) << r;
            EXPECT_EQ(gSectionTable[r][1], 0xFFFF) << r;
            EXPECT_EQ(defined, 0) << r;
            continue;
        }
        EXPECT_EQ(gSectionTable[r][0], next) << r;
        EXPECT_EQ(gSectionTable[r][1] - gSectionTable[r][0] + 1, defined) << r;
        next = gSectionTable[r][1] + 1;
        // The lookup takes the hanzi rows' cells without their positions: they run from the
        // first cell without a gap.
        if (r >= gb::first_hanzi_row) {
            for (int c = 0; c < gb::cell_count; ++c)
                EXPECT_EQ(gb::cell_pos[r][c], c < defined ? c : gb::no_cell) << r << " " << c;
        }
    }
    EXPECT_EQ(next, 7445);
}

// The plain search in table order: the first index holding each value, then the row whose
// range holds that index, then the cell at that position of the row. One pass over the
// table records, for every value, the index a linear search would stop at.
std::vector<uint16_t> linear_codes()
{
    // -1 marks a value that is not in the table, since 0 is a real index.
    std::vector<int> first(0x10000, -1);
    // Walking down lets a lower index overwrite a higher one, so the first occurrence wins, as it
    // would in a search from the front.
    for (int j = gb::char_count - 1; j >= 0; --j)
        first[gUCS2Table[j]] = j;
    std::vector<uint16_t> codes(0x10000, 0);
    for (uint32_t u = 0; u <= 0xFFFF; ++u) {
        const int j = first[u];
        if (j < 0)
            continue;
        for (int r = 0; r < gb::row_count; ++r) {
            // Empty rows carry 0xFFFF in place of a range and are passed over before the
            // comparison.
            if (gSectionTable[r][0] == 0xFFFF || j < gSectionTable[r][0] || j > gSectionTable[r][1])
                continue;
            for (int c = 0; c < gb::cell_count; ++c) {
                // A cell holds its character's position within the row, not in the whole table, so
                // the start of the row is subtracted. For U+554A the row is 15 and the cell 0,
                // giving B0 A1.
                if (gb::cell_pos[r][c] == j - gSectionTable[r][0])
                    codes[u] = static_cast<uint16_t>((0xA1 + r) << 8 | (0xA1 + c));
            }
        }
        // A value in the table that gets no code would mean that the sections and the cell
        // positions disagree.
        EXPECT_NE(codes[u], 0) << "index " << j << " has no cell";
    }
    return codes;
}

// Runs through all 65536 values, so it also proves that a value without a code gives 0 and not a
// neighbour's code.
TEST(CharsetTables, FastReverseLookupMatchesLinearSearch)
{
    const std::vector<uint16_t> linear = linear_codes();
    int found = 0;
    for (uint32_t u = 0; u <= 0xFFFF; ++u) {
        const uint16_t fast = talo::charset::unicode_to_gb2312(static_cast<uint16_t>(u));
        ASSERT_EQ(fast, linear[u]) << std::hex << u;
        found += fast != 0;
    }
    // As many distinct values are found as the sections have entries, so no character appears in
    // the table twice.
    EXPECT_EQ(found, 7445);
}

TEST(CharsetTables, LookupsAreInverse)
{
    int defined = 0;
    for (int r = 0xA1; r <= 0xF7; ++r) {
        for (int c = 0xA1; c <= 0xFE; ++c) {
            const uint16_t u =
                talo::charset::gb2312_to_unicode(static_cast<uint8_t>(r), static_cast<uint8_t>(c));
            // 0 means that the cell is undefined; such a pair has no way back to check.
            if (u == 0)
                continue;
            ++defined;
            // The shift binds tighter than the or, so this is the row byte above the cell byte.
            EXPECT_EQ(talo::charset::unicode_to_gb2312(u), r << 8 | c);
        }
    }
    EXPECT_EQ(defined, 7445);
    // Bytes just outside the ranges must give 0 rather than index beyond the tables: a row below
    // A1, a row above F7 and a cell above FE.
    EXPECT_EQ(talo::charset::gb2312_to_unicode(0xA0, 0xA1), 0);
    EXPECT_EQ(talo::charset::gb2312_to_unicode(0xF8, 0xA1), 0);
    EXPECT_EQ(talo::charset::gb2312_to_unicode(0xB0, 0xFF), 0);
}

} // namespace
