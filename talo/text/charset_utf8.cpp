// UTF-8 <-> UCS-2 conversion and UTF-8 character counting.
#include "talo/text/charset_utf8.h"

#include <talo/charset.h>

#include <cstdint>
#include <cstring>

#include "base/le.h"

using namespace talo::charset;

namespace {

const uint8_t *bytes(const char *p)
{
    return reinterpret_cast<const uint8_t *>(p);
}

} // namespace

int32_t charsetUTF8StringLen(const char *text)
{
    if (text == nullptr)
        return 0;
    const uint8_t *p = bytes(text);
    const size_t len = std::strlen(text);
    size_t pos = (len > 2 && starts_with_bom(p)) ? 3 : 0;
    int32_t count = 0;
    while (pos < len) {
        const size_t n = lead_length[p[pos] >> 4];
        if (n == 0 || n > len - pos)
            break;
        ++count;
        pos += n;
    }
    return count;
}

int32_t charsetUTF8ToUCS2(uint8_t *ucs2, const char *utf8)
{
    if (ucs2 == nullptr || utf8 == nullptr)
        return 0;
    // Without a length the NUL is the only bound.
    const decoded d = decode_terminated(bytes(utf8));
    base::store_le16(ucs2, d.value);
    return d.size;
}

int32_t charsetUCS2ToUTF8(char *utf8, uint16_t ucs2)
{
    if (utf8 == nullptr)
        return 0;
    encode(reinterpret_cast<uint8_t *>(utf8), ucs2);
    return encoded_length(ucs2);
}

int32_t charsetUTF8ToUCS2String(uint8_t *out, int32_t out_size, const char *in, int32_t in_len)
{
    if (out == nullptr || out_size < 2)
        return 0;
    const int32_t usable = out_size & ~1;
    if (in == nullptr) {
        base::store_le16(out, 0);
        return 0;
    }
    const uint8_t *p = bytes(in);
    int32_t pos = (in_len > 2 && starts_with_bom(p)) ? 3 : 0;
    int32_t written = 0;
    // Room for one more character and the terminator.
    while (pos < in_len && usable - written >= 4) {
        const uint8_t b0 = p[pos];
        if (b0 < 0x80) {
            if (b0 == 0)
                break;
            // An ASCII byte is a whole character, at the end of the input too.
            base::store_le16(out + written, b0);
            written += 2;
            ++pos;
            continue;
        }
        const int32_t left = in_len - pos;
        const decoded d = decode(p + pos, left);
        if (!takes(d, p + pos, left))
            break;
        base::store_le16(out + written, d.value);
        written += 2;
        pos += d.size;
    }
    base::store_le16(out + written, 0);
    return written + 2;
}

int32_t charsetUCS2ToUTF8String(char *out, int32_t out_size, const uint8_t *in, int32_t in_len)
{
    if (out == nullptr || out_size < 1)
        return 0;
    if (in == nullptr) {
        out[0] = '\0';
        return 0;
    }
    auto *o = reinterpret_cast<uint8_t *>(out);
    int32_t written = 0;
    // A unit is read only when both its bytes lie within the input.
    for (int32_t pos = 0; written < out_size - 1 && in_len - pos >= 2; pos += 2) {
        const uint16_t u = base::load_le16(in + pos);
        if (u == 0)
            break;
        const int32_t n = encoded_length(u);
        if (n > out_size - 1 - written)
            break; // keep the output a prefix of the text
        encode(o + written, u);
        written += n;
    }
    o[written] = 0;
    return written + 1;
}
