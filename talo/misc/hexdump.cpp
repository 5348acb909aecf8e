// Hex dump of memory to standard output.

#include <talo/bytes.h>

#include "talo/misc/hex_digits.h"

#include <array>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

using talo::misc::hex_digits;

namespace {

// Prints a memory range as lines of 16 bytes, each with its address, hex columns and character
// column. mem_dump limits the length, rounds the start down to a line boundary and has dump_line
// build one line at a time. The line_writer collects that line in a fixed buffer; flush writes it
// out and empties the buffer, so one writer serves the whole dump.
constexpr uint32_t bytes_per_line = 16;
constexpr uint32_t half_line = 8;
constexpr uint32_t max_segment = 0x4000;
constexpr uint32_t shown_of_long_segment = 0x1000;

// Address, 16 hex columns with the middle "- ", tab, character column, newline, NUL.
constexpr std::size_t line_cap = 2 * sizeof(uintptr_t) + 3 + 16 * 3 + 2 + 3 + 17 + 1 + 1;

// put does no bounds check, so a wider layout in dump_line needs a larger line_cap. With 8-byte
// addresses the capacity is 91 bytes.
class line_writer {
public:
    void put(char c) { buf_[len_++] = c; }
    void put(const char *s)
    {
        while (*s != '\0')
            put(*s++);
    }
    void put_address(uintptr_t addr)
    {
        len_ += static_cast<std::size_t>(
            std::snprintf(buf_.data() + len_, buf_.size() - len_, "%08" PRIXPTR ":  ", addr));
    }
    void flush()
    {
        std::fwrite(buf_.data(), 1, len_, stdout);
        len_ = 0;
    }

private:
    std::array<char, line_cap> buf_{};
    std::size_t len_ = 0;
};

constexpr bool printable(uint8_t c)
{
    return c >= 0x20 && c <= 0x7F;
}

// One line starting at the aligned address line; only positions in [first, end) are read.
void dump_line(line_writer &out, uintptr_t line, uintptr_t first, uintptr_t end)
{
    const auto inside = [&](uint32_t i) {
        const uintptr_t a = line + i;
        return a >= first && a < end;
    };
    const auto byte_at = [&](uint32_t i) { return *reinterpret_cast<const uint8_t *>(line + i); };

    out.put_address(line);
    for (uint32_t i = 0; i < bytes_per_line; ++i) {
        if (inside(i)) {
            const uint8_t b = byte_at(i);
            out.put(hex_digits[b >> 4]);
            out.put(hex_digits[b & 0x0F]);
            out.put(' ');
        } else {
            out.put("   ");
        }
        if (i == half_line - 1)
            out.put("- ");
    }
    out.put("\t  ");
    for (uint32_t i = 0; i < bytes_per_line; ++i) {
        if (!inside(i)) {
            out.put(' ');
        } else {
            const uint8_t b = byte_at(i);
            out.put(printable(b) ? static_cast<char>(b) : '.');
        }
        if (i == half_line - 1)
            out.put(' ');
    }
    out.put('\n');
    out.flush();
}

} // namespace

extern "C" void mem_dump(const void *addr, uint32_t len)
{
    if (addr == nullptr)
        return;
    // A length of exactly 0x4000 is still dumped in full; 0x4001 drops to 0x1000.
    if (len > max_segment) {
        std::puts("\r\nWarning:max segment is 16K, show only first 4K.\r");
        len = shown_of_long_segment;
    }

    const auto first = reinterpret_cast<uintptr_t>(addr);
    const uintptr_t end = first + len;
    const uintptr_t line_mask = ~static_cast<uintptr_t>(bytes_per_line - 1);

    line_writer out;
    uintptr_t line = first & line_mask;
    do {
        dump_line(out, line, first, end);
        line += bytes_per_line;
    } while (line < end);
}
