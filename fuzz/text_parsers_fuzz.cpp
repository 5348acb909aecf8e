// Drives the parsers of configuration text: the weekly arming schedule, MAC and hex strings
// and UTF-8 truncation. Every input lives in a heap buffer of exactly its size, so ASan
// reports any read past it; the results are checked against their contracts.
#include <talo/bytes.h>
#include <talo/schedule.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kScheduleText = 7 * 338;

void require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

void fuzz_schedule(const uint8_t *data, std::size_t size)
{
    // The schedule text is seven fixed blocks; a block may lack its NUL.
    std::vector<char> text(kScheduleText, '\0');
    std::memcpy(text.data(), data, size < kScheduleText ? size : kScheduleText);
    arming_schedule schedule;
    const int32_t rc = transform_arming_schedule(text.data(), &schedule);
    require(rc == 0 || rc == -1);
    require(schedule.header == 0);
    const int32_t armed = check_arming_schedule(&schedule);
    require(armed == 0 || armed == 1);
}

void fuzz_hex(const uint8_t *data, std::size_t size)
{
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    uint8_t mac[6];
    const int rc = mac_to_hex(text.data(), mac);
    require(rc == 0 || rc == -1);

    const uint32_t count = static_cast<uint32_t>(size / 2);
    std::vector<uint8_t> bytes(count + 1);
    require(hex_str_to_bytes(bytes.data(), text.data(), count) <= 0);

    char formatted[18];
    if (rc == 0) {
        require(hex_to_mac(formatted, sizeof formatted, mac) == 0);
        require(std::strlen(formatted) == 17);
    }
}

void fuzz_truncate(const uint8_t *data, std::size_t size)
{
    if (size == 0)
        return;
    const uint32_t max = data[0];
    std::vector<char> text(data + 1, data + size);
    text.push_back('\0');
    const std::size_t before = std::strlen(text.data());
    const uint32_t after = utf8_truncate(text.data(), max);
    require(after == std::strlen(text.data()));
    require(after <= before && (before <= max ? after == before : after <= max));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The schedule parser reports bad ranges on standard output.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t which = data[0] % 3;
    ++data;
    --size;
    switch (which) {
    case 0: fuzz_schedule(data, size); break;
    case 1: fuzz_hex(data, size); break;
    default: fuzz_truncate(data, size); break;
    }
    return 0;
}
