// Drives the MAC address and hex string parsers with arbitrary text, each in a heap buffer
// of exactly its size so that ASan reports any read past it, and checks that what parses
// formats back to the same value.
#include <talo/bytes.h>

#include "support/exact_buffer.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

void require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

void fuzz_mac(const uint8_t *data, std::size_t size)
{
    support::exact_buffer text(size + 1);
    std::copy(data, data + size, text.data());
    text.data()[size] = 0;

    uint8_t mac[6];
    const int rc = mac_to_hex(text.chars(), mac);
    require(rc == 0 || rc == -1);
    if (rc != 0)
        return;
    char formatted[18];
    require(hex_to_mac(formatted, sizeof formatted, mac) == 0);
    require(std::strlen(formatted) == 17);
    uint8_t again[6];
    require(mac_to_hex(formatted, again) == 0);
    require(std::memcmp(mac, again, sizeof mac) == 0);
}

// The text has no terminator: only the 2 * count digits asked for may be read.
void fuzz_hex_string(const uint8_t *data, std::size_t size)
{
    const auto count = static_cast<uint32_t>(size / 2);
    const support::exact_buffer text(data, size);
    std::vector<uint8_t> bytes(count + 1);
    const int rc =
        hex_str_to_bytes(bytes.data(), reinterpret_cast<const char *>(text.data()), count);
    require(rc == 0 || rc == -1);
    if (rc != 0 || count == 0)
        return;
    support::exact_buffer formatted(2 * static_cast<std::size_t>(count) + 1);
    require(bytes_to_hex_str(bytes.data(), count, formatted.chars(),
                             static_cast<uint32_t>(formatted.size())) == 0);
    for (std::size_t i = 0; i < 2 * static_cast<std::size_t>(count); ++i)
        require(formatted.chars()[i] == std::toupper(static_cast<unsigned char>(data[i])));
    require(formatted.chars()[2 * count] == '\0');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    fuzz_mac(data, size);
    fuzz_hex_string(data, size);
    return 0;
}
