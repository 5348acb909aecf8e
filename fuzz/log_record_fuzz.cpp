// Drives the two renderers of a log record that another process sent on the bus: the
// library's line for the standard-error mirror (kiro/box/log_line.cpp) and the bus tool's
// text and JSON forms (tools/kiro/text.cpp, as kiro logd and kiro listen print them). The
// library's line must be byte for byte the tool's, a prefix of it in a short buffer, one line
// of valid UTF-8 without anything that drives a terminal; the JSON strings must decode back
// to the field; a payload shown as hex must parse back to its bytes.
//
// Input: one byte of choices (bit 0: message 34 instead of 33; bits 1 to 7, when not 0, cut
// the library's buffer to that many bytes), then the 204-byte record (zero-padded when the
// input is shorter), then any payload for kiro listen's form.
#include "kiro/box/log_line.h"
#include "support/exact_buffer.h"
#include "tools/kiro/tool.h"

#include <kiro.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/le.h"

namespace {

void require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// The UTF-8 character at p (n bytes left): its length, 0 when it is none.
std::size_t utf8_char(const unsigned char *p, std::size_t n, std::uint32_t *cp)
{
    const unsigned char c = p[0];
    std::size_t len;
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    if (c >= 0xC2 && c <= 0xDF)
        len = 2, *cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
        len = 3, *cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
        len = 4, *cp = c & 0x07;
    else
        return 0;
    if (len > n)
        return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        *cp = (*cp << 6) | (p[i] & 0x3F);
    }
    if ((len == 3 && *cp < 0x800) || (len == 4 && *cp < 0x10000) ||
        (*cp >= 0xD800 && *cp <= 0xDFFF) || *cp > 0x10FFFF)
        return 0;
    return len;
}

bool drives_terminal(std::uint32_t cp)
{
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E ||
           cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Valid UTF-8 with nothing that moves the cursor or starts a terminal sequence.
void require_printable(const std::string &s)
{
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    for (std::size_t i = 0; i < s.size();) {
        std::uint32_t cp;
        const std::size_t len = utf8_char(p + i, s.size() - i, &cp);
        require(len != 0 && !drives_terminal(cp));
        i += len;
    }
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

void append_utf8(std::string &s, std::uint32_t cp)
{
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// A JSON string decodes to the field, each byte that is not UTF-8 as U+FFFD.
void require_json_of(const std::string &json, const std::string &field)
{
    require(json.size() >= 2 && json.front() == '"' && json.back() == '"');
    require_printable(json);
    std::string decoded;
    for (std::size_t i = 1; i + 1 < json.size(); ++i) {
        const char c = json[i];
        require(c != '"');
        if (c != '\\') {
            decoded += c;
            continue;
        }
        require(i + 2 < json.size());
        const char e = json[++i];
        if (e == '"' || e == '\\') {
            decoded += e;
        } else if (e == 'n') {
            decoded += '\n';
        } else if (e == 't') {
            decoded += '\t';
        } else {
            require(e == 'u' && i + 5 < json.size());
            std::uint32_t cp = 0;
            for (int k = 0; k < 4; ++k) {
                const int d = hex_digit(json[++i]);
                require(d >= 0);
                cp = (cp << 4) | static_cast<std::uint32_t>(d);
            }
            // Only what would drive a terminal, and the replacement character, are escaped.
            require(drives_terminal(cp) || cp == 0xFFFD);
            append_utf8(decoded, cp);
        }
    }
    std::string expected;
    const auto *p = reinterpret_cast<const unsigned char *>(field.data());
    for (std::size_t i = 0; i < field.size();) {
        std::uint32_t cp;
        const std::size_t len = utf8_char(p + i, field.size() - i, &cp);
        if (len == 0) {
            append_utf8(expected, 0xFFFD);
            ++i;
        } else {
            expected.append(field, i, len);
            i += len;
        }
    }
    require(decoded == expected);
}

std::string field(const std::uint8_t *p, std::size_t size)
{
    return std::string(reinterpret_cast<const char *>(p),
                       strnlen(reinterpret_cast<const char *>(p), size));
}

// kiro listen's payload: text in quotes, or hex bytes that parse back to the payload.
void check_payload(const std::uint8_t *data, std::size_t size)
{
    const support::exact_buffer payload(data, size);
    const std::string shown =
        kiro_tool::describe_payload(payload.data(), static_cast<std::uint32_t>(size));
    if (!shown.empty() && shown.front() == '"') {
        require(shown.size() >= 2 && shown.back() == '"');
        require_printable(shown);
        return;
    }
    require(shown.size() == (size == 0 ? 0 : 3 * size - 1));
    for (std::size_t i = 0; i < size; ++i) {
        require(i == 0 || shown[3 * i - 1] == ' ');
        const int high = hex_digit(shown[3 * i]);
        const int low = hex_digit(shown[3 * i + 1]);
        require(high >= 0 && low >= 0 && ((high << 4) | low) == data[i]);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // A zone with a daylight-saving rule, so that both sides' local times are exercised.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint8_t choices = data[0];
    ++data, --size;
    std::uint8_t bytes[sizeof(kiro_log_record)] = {};
    const std::size_t taken = size < sizeof bytes ? size : sizeof bytes;
    if (taken != 0)
        std::memcpy(bytes, data, taken);
    const support::exact_buffer record(bytes, sizeof bytes);
    const std::uint32_t mid = (choices & 1) ? KIRO_MID_LOG_PUSH : KIRO_MID_LOG_DEBUG;

    // The library's line in a buffer of exactly the room it is given.
    support::exact_buffer full(kiro::box::log_line_size);
    const std::size_t n = kiro::box::format_log_line(full.chars(), full.size(), mid, record.data());
    require(n < full.size() && full.chars()[n] == '\0' && std::strlen(full.chars()) == n);
    const std::string line(full.chars(), n);
    require(n >= 1 && line.back() == '\n');
    require_printable(line.substr(0, n - 1));

    // The line put together from the tool's pieces, as kiro logd printed it before it took
    // the library's line: the two must not drift apart.
    const std::uint8_t *p = record.data();
    const std::uint32_t level = base::load_le32(p + offsetof(kiro_log_record, level));
    const auto at = static_cast<std::int32_t>(base::load_le32(p + offsetof(kiro_log_record, line)));
    // The low 32 bits of the time, read unsigned (kiro.h).
    const std::uint32_t time = base::load_le32(p + offsetof(kiro_log_record, time));
    const std::string func =
        field(p + offsetof(kiro_log_record, func), sizeof(kiro_log_record::func));
    const std::string text =
        field(p + offsetof(kiro_log_record, text), sizeof(kiro_log_record::text));
    const std::string tool = kiro_tool::local_time(time) + " " +
                             (mid == KIRO_MID_LOG_DEBUG ? "L" : "P") + std::to_string(level) + " " +
                             kiro_tool::printable(func) + "():" + std::to_string(at) + " " +
                             kiro_tool::printable(text) + "\n";
    require(line == tool);
    require_json_of(kiro_tool::json_string(func), func);
    require_json_of(kiro_tool::json_string(text), text);

    // Cut to a short buffer: a NUL-terminated prefix of the whole line.
    if (const std::size_t room = choices >> 1; room != 0) {
        support::exact_buffer cut(room);
        const std::size_t m = kiro::box::format_log_line(cut.chars(), room, mid, record.data());
        require(m < room && cut.chars()[m] == '\0' && line.compare(0, m, cut.chars(), m) == 0);
        require(m == (n < room ? n : room - 1));
    }

    check_payload(data, size);
    return 0;
}
