// How the commands write what they print: times, terminal-safe text, JSON strings.
#include <ctime>

#include "tools/kiro/tool.h"

namespace kiro_tool {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// The UTF-8 sequence at p (at most n bytes): its length and character, or length 0 when it
// is not one (a stray byte, an overlong form, a surrogate, beyond U+10FFFF).
struct utf8_char {
    std::size_t length;
    std::uint32_t cp;
};

utf8_char decode(const unsigned char *p, std::size_t n)
{
    const unsigned char c = p[0];
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80)
        return {1, c};
    if (c >= 0xC2 && c <= 0xDF)
        len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
        len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
        len = 4, cp = c & 0x07;
    else
        return {0, 0};
    if (len > n)
        return {0, 0};
    for (std::size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return {0, 0};
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    if (overlong || surrogate || cp > 0x10FFFF)
        return {0, 0};
    return {len, cp};
}

// Characters that move the cursor, start a terminal sequence or reorder what follows them:
// C0 and DEL, C1 (U+0080 to U+009F: CSI, OSC, NEL ...), the bidirectional marks, embeddings,
// overrides and isolates, and the line and paragraph separators.
bool controls_terminal(std::uint32_t cp)
{
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E ||
           cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

void append_u_escape(std::string &s, std::uint32_t cp)
{
    s += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        s += hex_digits[(cp >> shift) & 15];
}

} // namespace

std::string local_time(std::int64_t seconds)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    char buf[32];
    if (localtime_r(&t, &tm) == nullptr ||
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0)
        return std::to_string(seconds);
    return buf;
}

std::string printable(const std::string &text)
{
    std::string s;
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const utf8_char u = decode(p + i, text.size() - i);
        if (u.length == 0) {
            s += "\\x";
            s += hex_digits[p[i] >> 4];
            s += hex_digits[p[i] & 15];
            ++i;
            continue;
        }
        if (u.cp == '\n')
            s += "\\n";
        else if (u.cp == '\t')
            s += "\\t";
        else if (u.cp == '\\')
            s += "\\\\";
        else if (u.cp < 0x20 || u.cp == 0x7F)
            s += std::string("\\x") + hex_digits[u.cp >> 4] + hex_digits[u.cp & 15];
        else if (controls_terminal(u.cp))
            append_u_escape(s, u.cp);
        else
            s.append(text, i, u.length);
        i += u.length;
    }
    return s;
}

std::string json_string(const std::string &text)
{
    std::string s = "\"";
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const utf8_char u = decode(p + i, text.size() - i);
        if (u.length == 0) {
            s += "\\ufffd";
            ++i;
            continue;
        }
        if (u.cp == '"' || u.cp == '\\')
            s += '\\', s += static_cast<char>(u.cp);
        else if (u.cp == '\n')
            s += "\\n";
        else if (u.cp == '\t')
            s += "\\t";
        else if (controls_terminal(u.cp))
            append_u_escape(s, u.cp);
        else
            s.append(text, i, u.length);
        i += u.length;
    }
    return s + "\"";
}

std::string describe_payload(const std::uint8_t *data, std::uint32_t len)
{
    const std::string text(reinterpret_cast<const char *>(data), len);
    bool is_text = true;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F)
            is_text = false;
    }
    if (is_text)
        return "\"" + printable(text) + "\"";
    std::string hex;
    for (std::uint32_t i = 0; i < len; ++i) {
        if (i != 0)
            hex += ' ';
        hex += hex_digits[data[i] >> 4];
        hex += hex_digits[data[i] & 15];
    }
    return hex;
}

std::string count_of(std::size_t n, const char *thing)
{
    return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
}

std::string joined(const std::vector<std::uint32_t> &ids, const char *separator)
{
    std::string s;
    for (std::size_t i = 0; i < ids.size(); ++i)
        s += (i ? separator : "") + std::to_string(ids[i]);
    return s;
}

} // namespace kiro_tool
