// The frame CRC by folding with PCLMULQDQ (x86). A 16-byte block, its bytes reversed, is a
// polynomial of degree below 128 with bit k the coefficient of x^k; moved D bits on it is
// congruent to high * (x^(D + 64) mod P) + low * (x^D mod P) for its two 64-bit halves,
// a polynomial of degree below 96 that two carry-less multiplies give. Eight blocks fold 128
// bytes per step, so eight independent pairs of multiplies are in flight; at the end the
// blocks fold into one, whose CRC the table loop takes. Short data folds one block at a time. Built
// with a per-function target, so the library still runs on x86 CPUs without the instruction (the
// CRC checks first).

#include "kiro/frame/crc_paths.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

namespace kiro::frame {

namespace {

#define CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

struct fold_pair {
    std::uint64_t low, high;
};

constexpr fold_pair fold_constants(unsigned distance_bits)
{
    return {crc_xpow_mod(distance_bits), crc_xpow_mod(distance_bits + 64)};
}

CLMUL_TARGET inline __m128i as_vector(fold_pair k)
{
    return _mm_set_epi64x(static_cast<long long>(k.high), static_cast<long long>(k.low));
}

CLMUL_TARGET inline __m128i fold(__m128i x, __m128i k)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// Loads 16 bytes (copying them to dst when there is one) with their order reversed.
template <bool copy>
CLMUL_TARGET inline __m128i load(const std::uint8_t *p, std::uint8_t *dst, std::size_t at,
                                 __m128i reverse)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + at));
    if constexpr (copy)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + at), v);
    return _mm_shuffle_epi8(v, reverse);
}

constexpr std::size_t lanes = 8;
constexpr std::size_t stride = 16 * lanes;

constexpr fold_pair by_stride = fold_constants(8 * stride);
constexpr fold_pair by_block = fold_constants(128);

// The last block and the bytes after it through the table.
template <bool copy>
CLMUL_TARGET std::uint32_t finish(__m128i acc, std::uint8_t *dst, const std::uint8_t *p,
                                  std::size_t at, std::size_t n, __m128i reverse)
{
    const __m128i k_block = as_vector(by_block);
    for (; n - at >= 16; at += 16)
        acc = _mm_xor_si128(fold(acc, k_block), load<copy>(p, dst, at, reverse));
    alignas(16) std::uint8_t last[16];
    _mm_store_si128(reinterpret_cast<__m128i *>(last), _mm_shuffle_epi8(acc, reverse));
    const std::uint32_t folded = crc_update_sliced(0, last, sizeof last);
    if constexpr (copy)
        __builtin_memcpy(dst + at, p + at, n - at);
    return crc_update_tail(folded, p + at, n - at);
}

// Short data, a frame of a small payload: one block at a time, each fold waiting for the one
// before, which still beats the table from two blocks on.
template <bool copy>
CLMUL_TARGET std::uint32_t fold_short(std::uint32_t running, std::uint8_t *dst,
                                      const std::uint8_t *p, std::size_t n, __m128i reverse)
{
    __m128i acc = load<copy>(p, dst, 0, reverse);
    acc = _mm_xor_si128(acc, _mm_slli_si128(_mm_cvtsi32_si128(static_cast<int>(running)), 12));
    return finish<copy>(acc, dst, p, 16, n, reverse);
}

template <bool copy>
CLMUL_TARGET std::uint32_t fold_all(std::uint32_t running, std::uint8_t *dst, const std::uint8_t *p,
                                    std::size_t n)
{
    const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    if (n < 32)
        return copy ? crc_copy_sliced(running, dst, p, n) : crc_update_sliced(running, p, n);
    if (n < 2 * stride)
        return fold_short<copy>(running, dst, p, n, reverse);

    __m128i x[lanes];
    for (std::size_t i = 0; i < lanes; ++i)
        x[i] = load<copy>(p, dst, 16 * i, reverse);
    // The running value goes onto the first four bytes, the top of the first block.
    x[0] = _mm_xor_si128(x[0], _mm_slli_si128(_mm_cvtsi32_si128(static_cast<int>(running)), 12));
    std::size_t at = stride;

    const __m128i k_stride = as_vector(by_stride);
    for (; n - at >= stride; at += stride) {
// The lanes stay in registers only when the loop over them is unrolled.
#pragma GCC unroll 8
        for (std::size_t i = 0; i < lanes; ++i)
            x[i] = _mm_xor_si128(fold(x[i], k_stride), load<copy>(p, dst, at + 16 * i, reverse));
    }

    const __m128i k_block = as_vector(by_block);
    __m128i acc = x[0];
    for (std::size_t i = 1; i < lanes; ++i)
        acc = _mm_xor_si128(fold(acc, k_block), x[i]);
    return finish<copy>(acc, dst, p, at, n, reverse);
}

} // namespace

CLMUL_TARGET std::uint32_t crc_update_clmul(std::uint32_t running, const std::uint8_t *data,
                                            std::size_t size)
{
    return fold_all<false>(running, nullptr, data, size);
}

CLMUL_TARGET std::uint32_t crc_copy_clmul(std::uint32_t running, std::uint8_t *dst,
                                          const std::uint8_t *src, std::size_t size)
{
    return fold_all<true>(running, dst, src, size);
}

bool clmul_supported()
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0)
        return false;
    // The byte reversal is SSSE3's.
    return (ecx & bit_PCLMUL) != 0 && (ecx & bit_SSE4_1) != 0 && (ecx & bit_SSSE3) != 0;
}

} // namespace kiro::frame

#else

namespace kiro::frame {

std::uint32_t crc_update_clmul(std::uint32_t running, const std::uint8_t *data, std::size_t size)
{
    return crc_update_sliced(running, data, size);
}

std::uint32_t crc_copy_clmul(std::uint32_t running, std::uint8_t *dst, const std::uint8_t *src,
                             std::size_t size)
{
    return crc_copy_sliced(running, dst, src, size);
}

bool clmul_supported()
{
    return false;
}

} // namespace kiro::frame

#endif
