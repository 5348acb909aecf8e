// UTF-8 <-> GB2312 conversion through UCS-2.
#include <talo/charset.h>

#include <array>
#include <cstdint>

#include "talo/text/charset_gb2312.h"
#include "talo/text/charset_utf8.h"

using namespace talo::charset;

namespace {

// The UCS-2 hub: 127 characters and the terminator.
constexpr int32_t hub_bytes = 256;
constexpr int32_t hub_chars = hub_bytes / 2 - 1;

} // namespace

// One pass that gives exactly what the two stages through the 256-byte UCS-2 buffer give
// (charsetUTF8ToUCS2String, then charsetUCS2ToGB2312String): the first stage's rules pick
// at most 127 characters, and each is written at once under the second stage's rules.
// Going without the buffer saves the second pass and its branch per character; display
// text, this library's main use of GB2312, takes this direction.
int32_t charsetUTF8ToGB2312String(char *out, int32_t out_size, const char *in, int32_t in_len)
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
        uint16_t u = b0;
        if (b0 < 0x80) {
            ++pos;
        } else {
            const int32_t left = in_len - pos;
            const decoded d = decode(p + pos, left);
            if (!takes(d, p + pos, left))
                break;
            u = d.value;
            pos += d.size;
        }
        // A NUL byte ends the first stage, a decoded 0x0000 (C0 80) the second.
        if (u == 0)
            break;
        if (!append_gb2312(o, out_size, written, u))
            break;
    }
    o[written] = 0;
    return written + 1;
}

int32_t charsetGB2312ToUTF8String(char *out, int32_t out_size, const char *in, int32_t in_len)
{
    std::array<uint8_t, hub_bytes> ucs2{};
    const int32_t n = charsetGB2312ToUCS2String(ucs2.data(), hub_bytes, in, in_len);
    if (n == 0) {
        if (out != nullptr && out_size >= 1)
            out[0] = '\0';
        return 0;
    }
    return charsetUCS2ToUTF8String(out, out_size, ucs2.data(), n);
}
