// The answer parsers: the length-aware walk over the answer records, and the two exported
// forms, which know no length and read at most the resolver's largest datagram.
#include <talo/dns.h>

#include "talo/dns/answer_parser.h"

#include <cstring>
#include <optional>

namespace talo::dns {

namespace {

constexpr uint16_t type_a = 1;
// Type, class, time to live and data length follow every record's owner name.
constexpr std::size_t fixed_len = 10;

uint16_t load_be16(std::span<const uint8_t> d, std::size_t at)
{
    return static_cast<uint16_t>(d[at] << 8 | d[at + 1]);
}

// The offset just past the name that starts at `at`: labels up to a 0 byte, or up to a
// compression pointer, whose two bytes end the name. The pointer is not followed: only
// the record's own bytes matter here. Nothing for a name that does not fit or uses the
// reserved label types (top bits 01 or 10).
std::optional<std::size_t> skip_name(std::span<const uint8_t> d, std::size_t at)
{
    while (at < d.size()) {
        const uint8_t len = d[at];
        if (len == 0)
            return at + 1;
        if ((len & 0xC0) == 0xC0)
            return at + 2 <= d.size() ? std::optional(at + 2) : std::nullopt;
        if ((len & 0xC0) != 0)
            return std::nullopt;
        at += 1 + std::size_t{len};
    }
    return std::nullopt;
}

} // namespace

std::size_t collect_addresses(std::span<const uint8_t> datagram, int question_len,
                              std::span<uint32_t> out)
{
    if (question_len < 0 || datagram.size() < header_len || out.empty())
        return 0;
    const uint16_t answers = load_be16(datagram, 6);
    std::size_t at = header_len + static_cast<std::size_t>(question_len);
    std::size_t stored = 0;
    for (uint16_t i = 0; i < answers && stored < out.size(); ++i) {
        const std::optional<std::size_t> fixed = skip_name(datagram, at);
        if (!fixed || datagram.size() - *fixed < fixed_len)
            break;
        const uint16_t type = load_be16(datagram, *fixed);
        const std::size_t data_len = load_be16(datagram, *fixed + 8);
        const std::size_t data = *fixed + fixed_len;
        if (datagram.size() - data < data_len)
            break;
        if (type == type_a && data_len == 4)
            std::memcpy(&out[stored++], &datagram[data], 4);
        at = data + data_len;
    }
    return stored;
}

uint32_t first_address(std::span<const uint8_t> datagram, int question_len)
{
    uint32_t addr = 0;
    collect_addresses(datagram, question_len, std::span(&addr, 1));
    return addr;
}

} // namespace talo::dns

using namespace talo::dns;

extern "C" int get_muti_ip_addr_from_response_pkt(const uint8_t *packet, int question_len,
                                                  uint32_t *out, int max)
{
    if (packet == nullptr || out == nullptr || max <= 0)
        return 0;
    const std::span<const uint8_t> datagram(packet, DNS_MAX_DATAGRAM);
    return static_cast<int>(
        collect_addresses(datagram, question_len, std::span(out, static_cast<std::size_t>(max))));
}

extern "C" uint32_t dns_query_ip(const uint8_t *packet, int question_len)
{
    if (packet == nullptr)
        return 0;
    return first_address(std::span(packet, DNS_MAX_DATAGRAM), question_len);
}
