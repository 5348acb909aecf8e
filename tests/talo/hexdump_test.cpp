/*
 * Runs mem_dump() with stdout captured and compares the text with strings built here from
 * address(), blanks() and literal hex. A dumped line starts at a 16-byte boundary, shows two
 * groups of eight bytes and ends in a character column, so the buffers are aligned to 16 and the
 * tests pick offsets inside them. Long dumps are checked by line count and by the addresses that
 * appear in them.
 */
#include <talo/bytes.h>

#include <gtest/gtest.h>

#include "support/stdout_capture.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

using support::capture_stdout;

// Upper-case hex padded to at least eight digits. A 64-bit address needs up to sixteen, which
// still fits buf with the colon, two spaces and the terminator.
std::string address(const void *p)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%08" PRIXPTR ":  ", reinterpret_cast<uintptr_t>(p));
    return buf;
}

std::string blanks(std::size_t n)
{
    return std::string(n, ' ');
}

std::size_t count_lines(const std::string &s)
{
    std::size_t n = 0;
    for (char c : s)
        n += c == '\n';
    return n;
}

struct alignas(16) aligned_block {
    uint8_t bytes[20000];
};

const std::string long_segment_warning = "\r\nWarning:max segment is 16K, show only first 4K.\r\n";

TEST(MemDump, PartialLineIsPrintedOnceWithBlanksAround)
{
    alignas(16) uint8_t line[16] = {};
    std::memcpy(line + 3, "ABCDE", 5);
    // Each skipped byte takes three columns, hence blanks(9). 3 + 5 = 8 fills the left group, so
    // the separator follows at once.
    const std::string out = capture_stdout([&] { mem_dump(line + 3, 5); });
    EXPECT_EQ(out, address(line) + blanks(9) + "41 42 43 44 45 " + "- " + blanks(24) + "\t  " +
                       "   ABCDE" + " " + blanks(8) + "\n");
}

TEST(MemDump, ZeroLengthPrintsTheBlankLineThatHoldsTheAddress)
{
    alignas(16) uint8_t line[16] = {};
    const std::string out = capture_stdout([&] { mem_dump(line + 9, 0); });
    // The address is that of line, not line + 9, because the start is rounded down to 16.
    // blanks(17) is the empty character column: 8 + 1 + 8.
    EXPECT_EQ(out, address(line) + blanks(24) + "- " + blanks(24) + "\t  " + blanks(17) + "\n");
}

TEST(MemDump, LinesAcrossARangeAndTheCharacterColumn)
{
    alignas(16) uint8_t mem[48] = {};
    const uint8_t middle[16] = {0x00, 0x1F, 0x20, 0x41, 0x7E, 0x7F, 0x80, 0xFF,
                                '0',  '1',  '2',  '3',  '4',  '5',  '6',  '7'};
    mem[14] = 'x';
    mem[15] = 0x0A;
    std::memcpy(mem + 16, middle, 16);
    mem[32] = 'y';
    mem[33] = 'z';

    // Offsets 14 to 33 give lines of 2, 16 and 2 bytes. In the character column 0x0A, 0x1F, 0x80
    // and 0xFF become dots, while 0x7F goes out unchanged.
    const std::string out = capture_stdout([&] { mem_dump(mem + 14, 20); });
    const std::string expected = address(mem) + blanks(24) + "- " + blanks(18) + "78 0A " + "\t  " +
                                 blanks(8) + " " + blanks(6) + "x.\n" + address(mem + 16) +
                                 "00 1F 20 41 7E 7F 80 FF - 30 31 32 33 34 35 36 37 " + "\t  " +
                                 ".. A~\x7F.. 01234567\n" + address(mem + 32) + "79 7A " +
                                 blanks(18) + "- " + blanks(24) + "\t  " + "yz" + blanks(6) + " " +
                                 blanks(8) + "\n";
    EXPECT_EQ(out, expected);
}

TEST(MemDump, LongSegmentsAreCutToTheFirst4K)
{
    auto block = std::make_unique<aligned_block>();
    std::memset(block->bytes, 0xAB, sizeof block->bytes);

    const std::string at_limit = capture_stdout([&] { mem_dump(block->bytes, 16384); });
    EXPECT_EQ(at_limit.rfind(address(block->bytes), 0), 0u) << "no warning at 16 KiB";
    EXPECT_EQ(count_lines(at_limit), 1024u);

    for (uint32_t len : {16385u, 20000u}) {
        SCOPED_TRACE(len);
        const std::string out = capture_stdout([&] { mem_dump(block->bytes, len); });
        ASSERT_EQ(out.rfind(long_segment_warning, 0), 0u);
        const std::string dump = out.substr(long_segment_warning.size());
        EXPECT_EQ(count_lines(dump), 256u);
        EXPECT_EQ(dump.rfind(address(block->bytes), 0), 0u);
        // 4080 = 255 * 16 is the start of the last of the 256 lines.
        const std::string last = address(block->bytes + 4080);
        EXPECT_NE(dump.find(last), std::string::npos);
        EXPECT_EQ(dump.find(address(block->bytes + 4096)), std::string::npos);
    }

    // Unaligned: the 4096 bytes then touch 257 lines.
    const std::string shifted = capture_stdout([&] { mem_dump(block->bytes + 5, 20000 - 5); });
    // Bytes 5 to 4100 are shown, and 4100 / 16 = 256 is the index of the last line, counted from
    // 0.
    EXPECT_EQ(count_lines(shifted.substr(long_segment_warning.size())), 257u);
}

TEST(MemDump, NullAddressPrintsNothing)
{
    EXPECT_EQ(capture_stdout([] { mem_dump(nullptr, 16); }), "");
}

} // namespace
