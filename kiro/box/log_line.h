// A log record as one line of text, in the form the log collector tool (kiro logd) prints:
//   2025-01-05 10:22:03 L2 load_model():42 [libovra] model 7 loaded
// and the escaping that keeps text from the bus from breaking a line or driving a terminal.
// Internal to libkiro; written without the C++ run time, so that the tool builds this very
// file into itself and both print a record alike.
#ifndef KIRO_BOX_LOG_LINE_H
#define KIRO_BOX_LOG_LINE_H

#include <cstddef>
#include <cstdint>

namespace kiro::box {

// The UTF-8 sequence at p (at most n bytes, n > 0): its length and character, or length 0
// when it is not one (a stray byte, an overlong form, a surrogate, beyond U+10FFFF).
struct utf8_char {
    std::size_t length;
    std::uint32_t cp;
};
utf8_char decode_utf8(const unsigned char *p, std::size_t n);

// Characters that move the cursor, start a terminal sequence or reorder what follows them:
// C0 and DEL, C1 (U+0080 to U+009F: CSI, OSC, NEL ...), the bidirectional marks, embeddings,
// overrides and isolates, and the line and paragraph separators.
bool controls_terminal(std::uint32_t cp);

// The longest escaped form of one character: "\uHHHH" or four bytes of UTF-8.
constexpr std::size_t max_escaped = 6;

// How a line shows the character at p (at most n bytes, n > 0): \n, \t and \\ for a line
// feed, a tab and a backslash; \xHH for any other C0 control, DEL and every byte that is not
// UTF-8; \uHHHH for the other characters that control a terminal; the character itself
// otherwise. Writes its form into out (no NUL) and returns how many input bytes it took;
// *out_len is the form's length.
std::size_t escape_char(const unsigned char *p, std::size_t n, char out[max_escaped],
                        std::size_t *out_len);

// Room for the longest line: every byte of the name and the text escaped as \xHH.
constexpr std::size_t log_line_size = 1024;

// Writes the line of the record (the 204-byte payload of message mid: L for 33, P for 34)
// into buf, NUL-terminated: local time, the kind and level, "function():line" and the text,
// then a line feed. The time field holds the low 32 bits of the time and is read unsigned,
// so records made after 2038 show their date. Both fields are escaped by escape_char(). The
// line's length; a buf shorter than log_line_size gets the line cut to fit.
std::size_t format_log_line(char *buf, std::size_t size, std::uint32_t mid,
                            const std::uint8_t *record);

} // namespace kiro::box

#endif // KIRO_BOX_LOG_LINE_H
