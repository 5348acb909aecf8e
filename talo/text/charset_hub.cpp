// UTF-8 <-> GB2312 conversion through UCS-2.
#include <talo/charset.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "talo/text/ascii_copy.h"
#include "talo/text/charset_gb2312.h"
#include "talo/text/charset_hub.h"
#include "talo/text/charset_utf8.h"

using namespace talo::charset;

namespace {

// ascii_copy over a run of at most max characters (none when max is 0 or less).
int32_t ascii_run(uint8_t *dst, const uint8_t *src, int32_t max)
{
    return max > 0 ? static_cast<int32_t>(ascii_copy(dst, src, static_cast<std::size_t>(max))) : 0;
}

// The UCS-2 hub: 127 characters and the terminator.
constexpr int32_t hub_bytes = 256;
constexpr int32_t hub_chars = hub_bytes / 2 - 1;

// One pass that gives exactly what the two stages through the 256-byte UCS-2 buffer give
// (charsetUTF8ToUCS2String, then charsetUCS2ToGB2312String): the first stage's rules pick
// at most 127 characters, and each is written at once under the second stage's rules.
// Going without the buffer saves the second pass and its branch per character; display
// text, this library's main use of GB2312, takes this direction.
template <bool hw>
__attribute__((always_inline)) inline int32_t utf8_to_gb2312(char *out, int32_t out_size,
                                                             const char *in, int32_t in_len)
{
    if (in == nullptr || out == nullptr || out_size < 2) {
        if (out != nullptr && out_size >= 1)
            out[0] = '\0';
        return 0;
    }
    const auto *p = reinterpret_cast<const uint8_t *>(in);
    auto *o = reinterpret_cast<uint8_t *>(out);
    int32_t pos = (in_len > 2 && starts_with_bom(p)) ? 3 : 0;
    int32_t written = 0;
    for (int32_t chars = 0; chars < hub_chars && pos < in_len; ++chars) {
        const uint8_t b0 = p[pos];
        if (b0 < 0x80) {
            // A run of ASCII, each character one byte in both: as many as the hub, the input
            // and the output (before its NUL) take, at once. A NUL byte ends the first stage.
            const int32_t run =
                ascii_run(o + written, p + pos,
                          std::min({hub_chars - chars, in_len - pos, out_size - 1 - written}));
            if (run == 0)
                break;
            pos += run;
            written += run;
            chars += run - 1;
            continue;
        }
        const int32_t left = in_len - pos;
        uint16_t u;
        if ((b0 & 0xF0) == 0xE0 && left > 3 && p[pos + 1] != 0 && p[pos + 2] != 0) {
            // The common case, a three-byte character (the Chinese ones are) with more text
            // after it: decode() and takes() would only confirm it.
            u = static_cast<uint16_t>((b0 << 12) | ((p[pos + 1] ^ 0x80) << 6) |
                                      (p[pos + 2] ^ 0x80));
            pos += 3;
        } else {
            const decoded d = decode(p + pos, left);
            if (!takes(d, p + pos, left))
                break;
            u = d.value;
            pos += d.size;
        }
        // A decoded 0x0000 (C0 80) ends the second stage.
        if (u == 0 || !append_gb2312<hw>(o, out_size, written, u))
            break;
    }
    o[written] = 0;
    return written + 1;
}

} // namespace

namespace talo::charset {

int32_t utf8_to_gb2312_plain(char *out, int32_t out_size, const char *in, int32_t in_len)
{
    return utf8_to_gb2312<false>(out, out_size, in, in_len);
}

#if defined(__x86_64__) || defined(__i386__)
// Most of the time of Chinese text goes into the Unicode-to-GB2312 index, whose popcount is
// one instruction with POPCNT and a dozen without.
__attribute__((target("popcnt"))) int32_t utf8_to_gb2312_popcnt(char *out, int32_t out_size,
                                                                const char *in, int32_t in_len)
{
    return utf8_to_gb2312<true>(out, out_size, in, in_len);
}

bool popcnt_supported()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("popcnt");
}
#else
int32_t utf8_to_gb2312_popcnt(char *out, int32_t out_size, const char *in, int32_t in_len)
{
    return utf8_to_gb2312_plain(out, out_size, in, in_len);
}

bool popcnt_supported()
{
    return false;
}
#endif

} // namespace talo::charset

namespace {

using utf8_to_gb2312_fn = int32_t (*)(char *, int32_t, const char *, int32_t);

// The form is looked up on the first call, which then replaces itself; a pointer store needs
// no lock, and two threads racing there store the same value.
int32_t utf8_to_gb2312_first(char *out, int32_t out_size, const char *in, int32_t in_len);
std::atomic<utf8_to_gb2312_fn> chosen_utf8_to_gb2312{utf8_to_gb2312_first};

int32_t utf8_to_gb2312_first(char *out, int32_t out_size, const char *in, int32_t in_len)
{
    const utf8_to_gb2312_fn form =
        popcnt_supported() ? utf8_to_gb2312_popcnt : utf8_to_gb2312_plain;
    chosen_utf8_to_gb2312.store(form, std::memory_order_relaxed);
    return form(out, out_size, in, in_len);
}

} // namespace

int32_t charsetUTF8ToGB2312String(char *out, int32_t out_size, const char *in, int32_t in_len)
{
    return chosen_utf8_to_gb2312.load(std::memory_order_relaxed)(out, out_size, in, in_len);
}

// One pass that gives exactly what the two stages through the 256-byte UCS-2 buffer give
// (charsetGB2312ToUCS2String, then charsetUCS2ToUTF8String with the first stage's byte
// count): the first stage's rules pick at most 127 characters, a NUL byte among them ends
// the second, and each is written at once under the second stage's rules.
int32_t charsetGB2312ToUTF8String(char *out, int32_t out_size, const char *in, int32_t in_len)
{
    // The first stage yields nothing: the result is 0.
    if (in == nullptr || in_len < 1) {
        if (out != nullptr && out_size >= 1)
            out[0] = '\0';
        return 0;
    }
    if (out == nullptr || out_size < 1)
        return 0;
    const auto *p = reinterpret_cast<const uint8_t *>(in);
    auto *o = reinterpret_cast<uint8_t *>(out);
    const int32_t room = out_size - 1; // before the NUL
    int32_t pos = 0;
    int32_t written = 0;
    for (int32_t chars = 0; chars < hub_chars && pos < in_len && written < room;) {
        const uint8_t b = p[pos];
        if (b < 0x80) {
            // A run of ASCII, a byte each in both; a NUL ends the text.
            const int32_t run = ascii_run(
                o + written, p + pos, std::min({hub_chars - chars, in_len - pos, room - written}));
            if (run == 0)
                break;
            pos += run;
            written += run;
            chars += run;
            continue;
        }
        const uint16_t u = in_len - pos >= 2 ? gb2312_to_unicode(b, p[pos + 1]) : 0;
        if (u == 0) {
            ++pos; // not a character: the first stage drops the byte
            continue;
        }
        // GB2312 has nothing below 0x80: two UTF-8 bytes or, for the hanzi, three.
        if (u >= 0x800) {
            if (room - written < 3)
                break; // keep the output a prefix of the text
            o[written] = static_cast<uint8_t>(0xE0 | (u >> 12));
            o[written + 1] = static_cast<uint8_t>(0x80 | ((u >> 6) & 0x3F));
            o[written + 2] = static_cast<uint8_t>(0x80 | (u & 0x3F));
            written += 3;
        } else {
            if (room - written < 2)
                break;
            o[written] = static_cast<uint8_t>(0xC0 | (u >> 6));
            o[written + 1] = static_cast<uint8_t>(0x80 | (u & 0x3F));
            written += 2;
        }
        pos += 2;
        ++chars;
    }
    o[written] = 0;
    return written + 1;
}
