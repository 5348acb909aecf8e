// The line form of a log record.
#include "kiro/box/log_line.h"

#include <kiro.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/le.h"

namespace kiro::box {

namespace {

// Appends to a fixed buffer, cutting what does not fit; always NUL-terminated.
class line_writer {
public:
    line_writer(char *buf, std::size_t size) : buf_(buf), size_(size)
    {
        if (size_ > 0)
            buf_[0] = '\0';
    }

    void put(const char *s, std::size_t n)
    {
        if (size_ == 0)
            return;
        const std::size_t room = size_ - 1 - len_;
        if (n > room)
            n = room;
        std::memcpy(buf_ + len_, s, n);
        len_ += n;
        buf_[len_] = '\0';
    }
    void put(const char *s) { put(s, std::strlen(s)); }
    void put(char c) { put(&c, 1); }

    std::size_t length() const { return len_; }

private:
    char *buf_;
    std::size_t size_;
    std::size_t len_ = 0;
};

// Length of the UTF-8 sequence at p (at most n bytes) with its character in *out, or 0 when
// it is not one: no overlong form, no surrogate, nothing above U+10FFFF.
std::size_t utf8_length(const unsigned char *p, std::size_t n, std::uint32_t *out)
{
    const unsigned char c = p[0];
    std::size_t len;
    std::uint32_t cp;
    *out = c;
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF)
        len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
        len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
        len = 4, cp = c & 0x07;
    else
        return 0;
    if (len > n)
        return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    *out = cp;
    return overlong || surrogate || cp > 0x10FFFF ? 0 : len;
}

// Characters beyond ASCII that start a terminal sequence or reorder what follows them, as
// kiro logd escapes them: C1 (U+0080 to U+009F: CSI, OSC, NEL ...), the bidirectional marks,
// embeddings, overrides and isolates, and the line and paragraph separators.
bool controls_terminal(std::uint32_t cp)
{
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// The NUL-terminated field of at most size bytes at p, escaped.
void put_printable(line_writer &out, const std::uint8_t *p, std::size_t size)
{
    static const char hex[] = "0123456789abcdef";
    const std::size_t n = strnlen(reinterpret_cast<const char *>(p), size);
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        std::uint32_t cp;
        const std::size_t seq = utf8_length(p + i, n - i, &cp);
        if (c == '\n') {
            out.put("\\n");
        } else if (c == '\t') {
            out.put("\\t");
        } else if (c == '\\') {
            out.put("\\\\");
        } else if (seq == 0 || c < 0x20 || c == 0x7F) {
            const char escaped[] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
            out.put(escaped, sizeof escaped);
        } else if (controls_terminal(cp)) {
            const char escaped[] = {
                '\\', 'u', hex[cp >> 12], hex[(cp >> 8) & 15], hex[(cp >> 4) & 15], hex[cp & 15]};
            out.put(escaped, sizeof escaped);
            i += seq;
            continue;
        } else {
            out.put(reinterpret_cast<const char *>(p + i), seq);
            i += seq;
            continue;
        }
        ++i;
    }
}

// "2025-01-05 10:22:03" in local time, or the seconds when they have no local time.
void put_local_time(line_writer &out, std::int64_t seconds)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    char text[32];
    if (localtime_r(&t, &tm) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm) == 0)
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(seconds));
    out.put(text);
}

} // namespace

std::size_t format_log_line(char *buf, std::size_t size, std::uint32_t mid,
                            const std::uint8_t *record)
{
    line_writer out(buf, size);
    const std::uint32_t level = base::load_le32(record + offsetof(kiro_log_record, level));
    const auto line =
        static_cast<std::int32_t>(base::load_le32(record + offsetof(kiro_log_record, line)));
    const auto time =
        static_cast<std::int32_t>(base::load_le32(record + offsetof(kiro_log_record, time)));
    put_local_time(out, time);
    char kind[16];
    std::snprintf(kind, sizeof kind, " %c%u ", mid == KIRO_MID_LOG_PUSH ? 'P' : 'L', level);
    out.put(kind);
    put_printable(out, record + offsetof(kiro_log_record, func), sizeof(kiro_log_record::func));
    char where[24];
    std::snprintf(where, sizeof where, "():%d ", line);
    out.put(where);
    put_printable(out, record + offsetof(kiro_log_record, text), sizeof(kiro_log_record::text));
    out.put('\n');
    return out.length();
}

} // namespace kiro::box
