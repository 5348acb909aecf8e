// The paths of the Internet checksum: exact sums of the 16-bit words of a run of data,
// which checksum() folds into the one's-complement result.
#ifndef TALO_MISC_CHECKSUM_WIDE_H
#define TALO_MISC_CHECKSUM_WIDE_H

#include <cstddef>
#include <cstdint>

namespace talo::csum {

// A sum of the n bytes at p (any n) that is congruent modulo 0xFFFF to the sum of their
// host-order 16-bit words, an odd last byte counting as a word whose other byte is 0, and is
// 0 only when every byte is: all that the folded checksum depends on. The vector paths give
// the words' exact sum; no carry is lost for any length.
using sum_fn = uint64_t (*)(const uint8_t *p, std::size_t n);

struct wide_path {
    sum_fn sum;        // nullptr: no such path on this CPU
    std::size_t block; // bytes per vector step of sum
};

// The plain loop, for CPUs without a vector path: 32-bit words into 64 bits.
uint64_t sum_plain(const uint8_t *p, std::size_t n);

// SSE2 (every x86-64), AVX2 and NEON paths; each *_path() gives {nullptr, 0} where the
// target or the CPU lacks the instructions.
wide_path sse2_path();
wide_path avx2_path();
wide_path neon_path();

// The NEON path (32-bit ARM, checksum_neon.cpp): only when neon_usable().
uint64_t sum_neon(const uint8_t *p, std::size_t n);
constexpr std::size_t neon_block = 16;
bool neon_usable();

// The fastest sum this CPU has (the plain loop where it has no vector path), looked up
// once.
sum_fn best_sum();

} // namespace talo::csum

#endif // TALO_MISC_CHECKSUM_WIDE_H
