// The vector paths of the Internet checksum: exact sums of the 16-bit words of long runs
// of data, which checksum() folds into the one's-complement result.
#ifndef TALO_MISC_CHECKSUM_WIDE_H
#define TALO_MISC_CHECKSUM_WIDE_H

#include <cstddef>
#include <cstdint>

namespace talo::csum {

// The exact sum of the host-order 16-bit words of n bytes at p; n is a multiple of the
// path's block size. No carry is lost for any length.
using sum_fn = uint64_t (*)(const uint8_t *p, std::size_t n);

struct wide_path {
    sum_fn sum;        // nullptr: no vector path on this CPU
    std::size_t block; // bytes per step of sum
};

// SSE2 (every x86-64), AVX2 and NEON paths; each *_path() gives {nullptr, 0} where the
// target or the CPU lacks the instructions.
wide_path sse2_path();
wide_path avx2_path();
wide_path neon_path();

// The NEON path (32-bit ARM, checksum_neon.cpp): only when neon_usable().
uint64_t sum_neon(const uint8_t *p, std::size_t n);
constexpr std::size_t neon_block = 16;
bool neon_usable();

// The widest path this CPU has, looked up once.
wide_path best_path();

// Sums the leading whole blocks of [p, p + n) with best_path() into sum and returns the
// bytes consumed; the caller sums the rest.
std::size_t sum_leading_blocks(const uint8_t *p, std::size_t n, uint64_t &sum);

} // namespace talo::csum

#endif // TALO_MISC_CHECKSUM_WIDE_H
