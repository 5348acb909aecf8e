// How the commands write what they print: times, terminal-safe text, JSON strings.
#include <ctime>

#include "kiro/box/log_line.h"
#include "tools/kiro/tool.h"

namespace kiro_tool {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

using kiro::box::controls_terminal;
using kiro::box::decode_utf8;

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
        char form[kiro::box::max_escaped];
        std::size_t len = 0;
        i += kiro::box::escape_char(p + i, text.size() - i, form, &len);
        s.append(form, len);
    }
    return s;
}

std::string json_string(const std::string &text)
{
    std::string s = "\"";
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const kiro::box::utf8_char u = decode_utf8(p + i, text.size() - i);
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
