// Drives the walk that collects the addresses of a DNS answer, as the resolver runs it on
// every datagram it receives and as get_muti_ip_addr_from_response_pkt() exports it.
// Input: the datagram, then from the end the question length (2 bytes, the last one the
// high byte) and before it the most addresses to collect (1 byte, 0 to 16).
#include <talo/dns.h>

#include "talo/dns/answer_parser.h"

#include "support/exact_buffer.h"
#include "support/fuzz_input.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

void require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// True when the 4 bytes of addr occur in d: an address can only come from the datagram.
bool occurs_in(const std::vector<uint8_t> &d, uint32_t addr)
{
    uint8_t bytes[4];
    std::memcpy(bytes, &addr, 4);
    return std::search(d.begin(), d.end(), bytes, bytes + 4) != d.end();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    support::fuzz_input in(data, size);
    const int question_len = in.integral<int16_t>();
    const auto max = in.integral_in_range<std::size_t>(0, 16);
    const std::vector<uint8_t> datagram = in.remaining_bytes();

    support::exact_buffer exact(datagram.data(), datagram.size());
    support::exact_buffer out(max * sizeof(uint32_t));
    const std::span<uint32_t> addrs(reinterpret_cast<uint32_t *>(out.data()), max);
    const std::size_t n = talo::dns::collect_addresses(exact.span(), question_len, addrs);
    require(n <= max);
    for (std::size_t i = 0; i < n; ++i)
        require(occurs_in(datagram, addrs[i]));
    require(talo::dns::first_address(exact.span(), question_len) == (n > 0 ? addrs[0] : 0) ||
            max == 0);

    // The exported form reads the datagram in a receive buffer of 1512 bytes, and not one
    // byte beyond it.
    if (datagram.size() <= DNS_MAX_DATAGRAM && max > 0) {
        support::exact_buffer received(DNS_MAX_DATAGRAM);
        std::memset(received.data(), 0, DNS_MAX_DATAGRAM);
        if (!datagram.empty())
            std::memcpy(received.data(), datagram.data(), datagram.size());
        std::vector<uint32_t> exported(max);
        const int m = get_muti_ip_addr_from_response_pkt(received.data(), question_len,
                                                         exported.data(), static_cast<int>(max));
        require(m >= 0 && static_cast<std::size_t>(m) <= max);
        // Every record that fit the datagram fits the larger buffer too.
        require(static_cast<std::size_t>(m) >= n);
        require(std::equal(addrs.begin(), addrs.begin() + static_cast<long>(n), exported.begin()));
    }
    return 0;
}
