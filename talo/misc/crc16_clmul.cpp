// CRC-16/ARC folding with PCLMULQDQ (x86). Eight 16-byte lanes fold 128 bytes per step, so
// eight independent multiplies are in flight; at the end the lanes fold into one, whose CRC
// the table loop takes. Built with a per-function target, so the library still runs on
// x86 CPUs without the instruction (crc16() checks first).

#include "talo/misc/crc16_fold.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

namespace talo::crc {

namespace {

#define CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

// Folding by D bits: the low qword of a block holds the high half (x^127..x^64), so it is
// multiplied by x^(D + 63), the high qword by x^(D - 1). One factor x less than the plain
// exponents, because the product of two reflected 64-bit lanes comes out one place up.
struct fold_pair {
    uint64_t low, high;
};

constexpr fold_pair fold_constants(unsigned distance_bits)
{
    return {reflect64(xpow_mod(distance_bits + 63)), reflect64(xpow_mod(distance_bits - 1))};
}

CLMUL_TARGET inline __m128i as_vector(fold_pair k)
{
    return _mm_set_epi64x(static_cast<long long>(k.high), static_cast<long long>(k.low));
}

CLMUL_TARGET inline __m128i fold(__m128i x, __m128i k)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

CLMUL_TARGET inline __m128i load(const uint8_t *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

constexpr std::size_t lanes = 8;
constexpr std::size_t stride = 16 * lanes;

constexpr fold_pair by_stride = fold_constants(8 * stride);
constexpr fold_pair by_block = fold_constants(128);

} // namespace

CLMUL_TARGET uint16_t crc16_clmul(uint16_t crc, const uint8_t *p, std::size_t n)
{
    if (n < 2 * stride)
        return crc16_sliced(crc, p, n);

    __m128i x[lanes];
    for (std::size_t i = 0; i < lanes; ++i)
        x[i] = load(p + 16 * i);
    // The CRC so far is the message's first 16 coefficients' correction: x^15 sits in bit 0.
    x[0] = _mm_xor_si128(x[0], _mm_cvtsi32_si128(crc));
    p += stride;
    n -= stride;

    const __m128i k_stride = as_vector(by_stride);
    for (; n >= stride; n -= stride, p += stride) {
// The lanes stay in registers only when the loop over them is unrolled.
#pragma GCC unroll 8
        for (std::size_t i = 0; i < lanes; ++i)
            x[i] = _mm_xor_si128(fold(x[i], k_stride), load(p + 16 * i));
    }

    const __m128i k_block = as_vector(by_block);
    __m128i acc = x[0];
    for (std::size_t i = 1; i < lanes; ++i)
        acc = _mm_xor_si128(fold(acc, k_block), x[i]);
    for (; n >= 16; n -= 16, p += 16)
        acc = _mm_xor_si128(fold(acc, k_block), load(p));

    alignas(16) uint8_t last[16];
    _mm_store_si128(reinterpret_cast<__m128i *>(last), acc);
    return crc16_sliced(crc16_sliced(0, last, sizeof last), p, n);
}

bool clmul_supported()
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0)
        return false;
    return (ecx & bit_PCLMUL) != 0 && (ecx & bit_SSE4_1) != 0;
}

} // namespace talo::crc

#else

namespace talo::crc {

uint16_t crc16_clmul(uint16_t crc, const uint8_t *p, std::size_t n)
{
    return crc16_sliced(crc, p, n);
}

bool clmul_supported()
{
    return false;
}

} // namespace talo::crc

#endif
