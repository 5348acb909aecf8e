// Internet checksum (RFC 1071).
//
// The one's-complement sum does not depend on how the data is grouped into words: a 32-bit
// word hi:lo is congruent to hi + lo modulo 0xFFFF. So the plain loop sums 32-bit words
// into a 64-bit accumulator, which cannot overflow for any 32-bit length, and the sum is
// folded to 16 bits at the end. The result equals that of summing 16-bit words with every
// carry kept; a plain 32-bit accumulator of 16-bit words would start dropping carries after
// 128 KiB. Where the CPU has vectors (checksum_wide.h) they sum the words, exactly as well.

#include <talo/bytes.h>

#include <bit>
#include <cstdint>

#include "base/le.h"

#include "talo/misc/checksum_wide.h"

namespace {

// The sum is taken over words in host order, and the caller stores the result in host
// order; every target of the library is little-endian, so the loads are too.
static_assert(std::endian::native == std::endian::little);

// End-around carries, a fixed number of times: after the first fold the sum is below 2^33,
// then below 3 * 2^16, then at most 0x10001, and the last fold leaves at most 0xFFFF. Each
// fold keeps the sum's value modulo 0xFFFF and keeps a non-zero sum non-zero, which is all
// that decides the 16-bit result.
uint16_t fold_complement(uint64_t sum)
{
    sum = (sum >> 32) + (sum & 0xFFFFFFFF);
    sum = (sum >> 16) + (sum & 0xFFFF);
    sum = (sum >> 16) + (sum & 0xFFFF);
    sum = (sum >> 16) + (sum & 0xFFFF);
    return static_cast<uint16_t>(~sum & 0xFFFF);
}

} // namespace

namespace talo::csum {

uint64_t sum_plain(const uint8_t *p, std::size_t n)
{
    uint64_t sum = 0;
    for (; n >= 4; n -= 4, p += 4)
        sum += base::load_le32(p);
    if (n >= 2) {
        sum += base::load_le16(p);
        p += 2;
        n -= 2;
    }
    if (n == 1) {
        // The odd byte is a word whose other byte is 0, laid out in host order.
        const uint8_t last[2] = {*p, 0};
        sum += base::load_le16(last);
    }
    return sum;
}

} // namespace talo::csum

extern "C" uint16_t checksum(const void *data, uint32_t len)
{
    if (data == nullptr)
        return fold_complement(0);
    return fold_complement(talo::csum::best_sum()(static_cast<const uint8_t *>(data), len));
}
