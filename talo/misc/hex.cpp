// MAC address and hex string conversions.

#include <talo/bytes.h>

#include "talo/misc/hex_digits.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string.h> // strnlen (POSIX)

using talo::misc::hex_digits;

namespace {

constexpr int mac_len = 6;
constexpr uint32_t mac_text_size = 18; // "XX-XX-XX-XX-XX-XX" and the NUL

// Value of one hex digit, or -1. A NUL is not a digit, so parsers stop at the end of the
// text without reading past it.
constexpr int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Parses two digits at p into *out; false (nothing stored) if either is not a digit.
bool parse_pair(const char *p, uint8_t *out)
{
    const int hi = hex_value(p[0]);
    if (hi < 0)
        return false;
    const int lo = hex_value(p[1]);
    if (lo < 0)
        return false;
    *out = static_cast<uint8_t>((hi << 4) | lo);
    return true;
}

} // namespace

extern "C" {

int mac_to_hex(const char *mac, uint8_t *hex)
{
    if (mac == nullptr || hex == nullptr)
        return -1;
    const char *p = mac;
    for (int i = 0; i < mac_len; ++i) {
        if (*p == '-')
            ++p;
        if (!parse_pair(p, &hex[i]))
            return -1;
        p += 2;
    }
    return 0;
}

int hex_to_mac(char *out, uint32_t size, const uint8_t *mac)
{
    if (out == nullptr || mac == nullptr || size < mac_text_size)
        return -1;
    std::snprintf(out, mac_text_size, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
    return 0;
}

int bytes_to_hex_str(const uint8_t *bytes, uint32_t count, char *out, uint32_t size)
{
    if (bytes == nullptr || out == nullptr)
        return -1;
    // In 64 bits: 2 * count + 1 does not fit 32 bits for counts from 2^31 on.
    if (static_cast<uint64_t>(size) < 2 * static_cast<uint64_t>(count) + 1)
        return -1;
    char *q = out;
    for (uint32_t i = 0; i < count; ++i) {
        *q++ = hex_digits[bytes[i] >> 4];
        *q++ = hex_digits[bytes[i] & 0x0F];
    }
    *q = '\0';
    return 0;
}

int hex_str_to_bytes(uint8_t *out, const char *hex, uint32_t count)
{
    if (out == nullptr || hex == nullptr)
        return -1;
    const uint64_t digits = 2 * static_cast<uint64_t>(count);
    if (digits > SIZE_MAX)
        return -1;
    // strnlen: the text need not be terminated after the digits that are read.
    if (strnlen(hex, static_cast<size_t>(digits)) < digits)
        return -1;

    std::memset(out, 0, count);
    for (uint32_t i = 0; i < count; ++i) {
        if (!parse_pair(hex + 2 * static_cast<size_t>(i), &out[i]))
            return -1;
    }
    return 0;
}

} // extern "C"
