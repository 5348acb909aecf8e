// GB2312 <-> UCS-2 conversion over the generated GB2312 tables.
#include "talo/text/charset_gb2312.h"

#include <talo/charset.h>

#include <algorithm>
#include <cstdint>

#include "base/le.h"

using namespace talo::charset;

namespace {

// Output positions of the GB2312 decoder are 16-bit quantities.
constexpr int32_t max_out_size = 32767;

} // namespace

int32_t charsetGB2312ToUCS2String(uint8_t *out, int32_t out_size, const char *in, int32_t in_len)
{
    if (out == nullptr || out_size < 2)
        return 0;
    // Even, so that the terminator after the last whole unit still fits.
    const int32_t usable = std::min(out_size, max_out_size) & ~1;
    if (in == nullptr || in_len < 1) {
        base::store_le16(out, 0);
        return 0;
    }
    const auto *p = reinterpret_cast<const uint8_t *>(in);
    int32_t written = 0;
    int32_t pos = 0;
    while (pos < in_len && usable - written > 2) {
        const uint8_t b = p[pos];
        if (b < 0x80) {
            base::store_le16(out + written, b);
            written += 2;
            ++pos;
            continue;
        }
        const uint16_t u = (in_len - pos >= 2) ? gb2312_to_unicode(b, p[pos + 1]) : 0;
        if (u != 0) {
            base::store_le16(out + written, u);
            written += 2;
            pos += 2;
        } else {
            ++pos; // not a character: drop this byte and look at the next one afresh
        }
    }
    base::store_le16(out + written, 0);
    return written + 2;
}

int32_t charsetUCS2ToGB2312String(char *out, int32_t out_size, const uint8_t *in)
{
    if (out == nullptr || out_size < 1)
        return 0;
    if (out_size < 2 || in == nullptr) {
        out[0] = '\0';
        return 0;
    }
    auto *o = reinterpret_cast<uint8_t *>(out);
    int32_t written = 0;
    for (const uint8_t *p = in;; p += 2) {
        const uint16_t u = base::load_le16(p);
        if (u == 0)
            break;
        if (!append_gb2312(o, out_size, written, u))
            break;
    }
    o[written] = 0;
    return written + 1;
}
