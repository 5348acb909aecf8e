// Drives the search for the first address of a DNS answer, as dns_query_ip() exports it.
// Input: the datagram, then from the end the question length (2 bytes, the last one the
// high byte).
#include <talo/dns.h>

#include "talo/dns/answer_parser.h"

#include "support/exact_buffer.h"
#include "support/fuzz_input.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

void require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    support::fuzz_input in(data, size);
    const int question_len = in.integral<int16_t>();
    const std::vector<uint8_t> datagram = in.remaining_bytes();

    support::exact_buffer exact(datagram.data(), datagram.size());
    const uint32_t first = talo::dns::first_address(exact.span(), question_len);
    uint32_t collected = 0;
    const std::size_t n =
        talo::dns::collect_addresses(exact.span(), question_len, std::span(&collected, 1));
    require(first == (n == 1 ? collected : 0));

    if (datagram.size() <= DNS_MAX_DATAGRAM) {
        support::exact_buffer received(DNS_MAX_DATAGRAM);
        std::memset(received.data(), 0, DNS_MAX_DATAGRAM);
        if (!datagram.empty())
            std::memcpy(received.data(), datagram.data(), datagram.size());
        const uint32_t exported = dns_query_ip(received.data(), question_len);
        // An address found within the datagram is found first in the larger buffer too.
        require(n == 0 || exported == first);
    }
    return 0;
}
