// A log record as one line of text, in the form the log collector tool (kiro logd) prints:
//   2025-01-05 10:22:03 L2 load_model():42 [libovra] model 7 loaded
// Internal to libkiro; written without the C++ run time, so the tool may share it.
#ifndef KIRO_BOX_LOG_LINE_H
#define KIRO_BOX_LOG_LINE_H

#include <cstddef>
#include <cstdint>

namespace kiro::box {

// Room for the longest line: every byte of the name and the text escaped as \xHH.
constexpr std::size_t log_line_size = 1024;

// Writes the line of the record (the 204-byte payload of message mid: L for 33, P for 34)
// into buf, NUL-terminated: local time, the kind and level, "function():line" and the text,
// then a line feed. Control characters, the backslash and bytes that are not UTF-8 are
// escaped (\n, \t, \\, \xHH), and so are C1 controls, bidirectional controls and the line and
// paragraph separators (\uXXXX, as kiro logd writes them), so a record can neither break its
// line nor drive a terminal.
// The line's length; a buf shorter than log_line_size gets the line cut to fit.
std::size_t format_log_line(char *buf, std::size_t size, std::uint32_t mid,
                            const std::uint8_t *record);

} // namespace kiro::box

#endif // KIRO_BOX_LOG_LINE_H
