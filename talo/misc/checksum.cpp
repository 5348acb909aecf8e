// Internet checksum (RFC 1071).
//
// The one's-complement sum does not depend on how the data is grouped into words: a 32-bit
// word hi:lo is congruent to hi + lo modulo 0xFFFF. So the data is summed as 32-bit words
// into a 64-bit accumulator, which cannot overflow for any 32-bit length, and folded to 16
// bits at the end. The result equals that of summing 16-bit words with every carry kept; a
// plain 32-bit accumulator of 16-bit words would start dropping carries after 128 KiB.
// Where the CPU has vectors (checksum_wide.h) the leading whole blocks are summed with them,
// exactly as well, and the loop below takes the rest.

#include <talo/bytes.h>

#include <bit>
#include <cstdint>

#include "base/le.h"

#include "talo/misc/checksum_wide.h"

namespace {

// The sum is taken over words in host order, and the caller stores the result in host
// order; every target of the library is little-endian, so the loads are too.
static_assert(std::endian::native == std::endian::little);

uint16_t fold_complement(uint64_t sum)
{
    while (sum > 0xFFFF)
        sum = (sum >> 16) + (sum & 0xFFFF);
    return static_cast<uint16_t>(~sum & 0xFFFF);
}

} // namespace

extern "C" uint16_t checksum(const void *data, uint32_t len)
{
    if (data == nullptr)
        len = 0;

    const auto *p = static_cast<const uint8_t *>(data);
    uint64_t sum = 0;

    const std::size_t bulk = talo::csum::sum_leading_blocks(p, len, sum);
    p += bulk;
    len -= static_cast<uint32_t>(bulk);

    for (; len >= 4; len -= 4, p += 4)
        sum += base::load_le32(p);
    if (len >= 2) {
        sum += base::load_le16(p);
        p += 2;
        len -= 2;
    }
    if (len == 1) {
        // The odd byte is a word whose other byte is 0, laid out in host order.
        const uint8_t last[2] = {*p, 0};
        sum += base::load_le16(last);
    }
    return fold_complement(sum);
}
