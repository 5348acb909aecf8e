// The frame CRC by folding with VPCLMULQDQ (x86): the folding of crc_clmul.cpp on two
// blocks a register with AVX2, four with AVX-512, so that each instruction multiplies two or
// four blocks. Four registers fold side by side (256 or 512 bytes per step); at the end
// they fold into one register, its blocks into one, and that one with the blocks left as in
// crc_clmul.cpp. Built with per-function targets; the CRC calls these only where the CPU
// and the system have them.

#include "kiro/frame/crc_paths.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

namespace kiro::frame {

namespace {

// The attribute turns these instructions on for the marked functions alone, so the rest of the
// file, the support checks included, keeps to the baseline and can run on a CPU without them.
#define VCLMUL256_TARGET __attribute__((target("avx2,vpclmulqdq,pclmul,sse4.1")))
// Contains every feature of the 256-bit list, so the 512-bit code can call fold128 and finish on
// the same CPU.
#define VCLMUL512_TARGET                                                                           \
    __attribute__((target("avx512f,avx512bw,avx512vl,vpclmulqdq,avx2,pclmul,sse4.1")))

constexpr std::size_t registers = 4;

// Both values are remainders below 2^32; they are held as long long because the set intrinsics
// take 64-bit elements.
struct fold_pair {
    long long low, high;
};

// Moving a block on by D bits: its low half times x^D mod P, its high half times
// x^(D + 64) mod P.
constexpr fold_pair fold_constants(unsigned distance_bits)
{
    // A block is high * x^64 + low, hence the extra 64 for the high half. For a distance of 32,
    // low would be x^32 mod P = 0x04C11DB7.
    return {static_cast<long long>(crc_xpow_mod(distance_bits)),
            static_cast<long long>(crc_xpow_mod(distance_bits + 64))};
}

constexpr fold_pair by_block = fold_constants(128);

// ---- two blocks a register ----

constexpr std::size_t stride256 = 32 * registers;
// One step of the main loop moves a register 128 bytes on, so the constants are x^1024 and x^1088
// mod P.
constexpr fold_pair by_stride256 = fold_constants(8 * stride256);
constexpr fold_pair by_register256 = fold_constants(256);

// The arguments run from the highest element down, so each 128-bit lane gets k.low in its low half
// and k.high in its high half, the pairing the fold's selectors expect.
VCLMUL256_TARGET inline __m256i splat256(fold_pair k)
{
    return _mm256_set_epi64x(k.high, k.low, k.high, k.low);
}

// Selector 0x00 multiplies the low halves of each lane and 0x11 the high halves. A 64-bit half
// times a 32-bit constant has at most 95 bits, so the sum fits its lane without a reduction; the
// full remainder is taken only in finish.
VCLMUL256_TARGET inline __m256i fold256(__m256i x, __m256i k)
{
    return _mm256_xor_si256(_mm256_clmulepi64_epi128(x, k, 0x00),
                            _mm256_clmulepi64_epi128(x, k, 0x11));
}

VCLMUL256_TARGET inline __m128i fold128(__m128i x, __m128i k)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// The copy stores the bytes as loaded, before the reversal. The shuffle reverses within each
// 128-bit lane, which puts a block's first message byte at the top, as the polynomial order needs,
// and leaves the earlier block in the low lane.
template <bool copy>
VCLMUL256_TARGET inline __m256i load256(const std::uint8_t *p, std::uint8_t *dst, std::size_t at,
                                        __m256i reverse)
{
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + at));
    if constexpr (copy)
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + at), v);
    return _mm256_shuffle_epi8(v, reverse);
}

template <bool copy>
VCLMUL256_TARGET inline __m128i load128(const std::uint8_t *p, std::uint8_t *dst, std::size_t at,
                                        __m128i reverse)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + at));
    if constexpr (copy)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + at), v);
    return _mm_shuffle_epi8(v, reverse);
}

// The last block and the bytes after it through the table.
template <bool copy>
VCLMUL256_TARGET std::uint32_t finish(__m128i acc, std::uint8_t *dst, const std::uint8_t *p,
                                      std::size_t at, std::size_t n, __m128i reverse)
{
    const __m128i k_block = _mm_set_epi64x(by_block.high, by_block.low);
    // Needs at <= n, since n - at is unsigned. With 44 bytes left this folds two blocks and leaves
    // 12 for the tail lookup, which takes fewer than 16.
    for (; n - at >= 16; at += 16)
        acc = _mm_xor_si128(fold128(acc, k_block), load128<copy>(p, dst, at, reverse));
    alignas(16) std::uint8_t last[16];
    // Reversing again restores message byte order for the table loop. It starts from 0 because the
    // running value is already folded into acc; its result is the running value for the remaining
    // bytes.
    _mm_store_si128(reinterpret_cast<__m128i *>(last), _mm_shuffle_epi8(acc, reverse));
    const std::uint32_t folded = crc_update_sliced(0, last, sizeof last);
    if constexpr (copy)
        __builtin_memcpy(dst + at, p + at, n - at);
    return crc_update_tail(folded, p + at, n - at);
}

template <bool copy>
VCLMUL256_TARGET std::uint32_t fold_all256(std::uint32_t running, std::uint8_t *dst,
                                           const std::uint8_t *p, std::size_t n)
{
    // Shorter input goes to the one-block path, so the main loop below runs at least once and the
    // first four loads stay inside the input. For n = 300, the loop takes at from 128 to 256 and
    // finish gets the last 44 bytes.
    if (n < 2 * stride256)
        return copy ? crc_copy_clmul(running, dst, p, n) : crc_update_clmul(running, p, n);

    const __m128i reverse128 = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const __m256i reverse = _mm256_broadcastsi128_si256(reverse128);
    __m256i x[registers];
    for (std::size_t i = 0; i < registers; ++i)
        x[i] = load256<copy>(p, dst, 32 * i, reverse);
    // The running value goes onto the first four bytes, the top of the first block.
    x[0] = _mm256_xor_si256(x[0], _mm256_zextsi128_si256(_mm_slli_si128(
                                      _mm_cvtsi32_si128(static_cast<int>(running)), 12)));
    // From here on, at counts the bytes already loaded into registers, and copied when copy is
    // set.
    std::size_t at = stride256;

    const __m256i k_stride = splat256(by_stride256);
    for (; n - at >= stride256; at += stride256) {
#pragma GCC unroll 4
        // Each register moves on by a whole stride onto the bytes at its own position in the next
        // one, so the four chains do not depend on each other.
        for (std::size_t i = 0; i < registers; ++i)
            x[i] = _mm256_xor_si256(fold256(x[i], k_stride),
                                    load256<copy>(p, dst, at + 32 * i, reverse));
    }
    const __m256i k_register = splat256(by_register256);
    __m256i acc = x[0];
    // x[0] holds the earliest bytes. Each round moves the sum 256 bits on, onto the next register,
    // so x[0] travels 768 bits in all and x[3] none.
    for (std::size_t i = 1; i < registers; ++i)
        acc = _mm256_xor_si256(fold256(acc, k_register), x[i]);
    const __m128i k_block = _mm_set_epi64x(by_block.high, by_block.low);
    // The low lane is the earlier block, so it is the one moved 128 bits on, onto the high lane.
    const __m128i one = _mm_xor_si128(fold128(_mm256_castsi256_si128(acc), k_block),
                                      _mm256_extracti128_si256(acc, 1));
    return finish<copy>(one, dst, p, at, n, reverse128);
}

// ---- four blocks a register ----

constexpr std::size_t stride512 = 64 * registers;
// A stride is 256 bytes here, so the constants are x^2048 and x^2112 mod P.
constexpr fold_pair by_stride512 = fold_constants(8 * stride512);
constexpr fold_pair by_register512 = fold_constants(512);

VCLMUL512_TARGET inline __m512i splat512(fold_pair k)
{
    return _mm512_set_epi64(k.high, k.low, k.high, k.low, k.high, k.low, k.high, k.low);
}

VCLMUL512_TARGET inline __m512i fold512(__m512i x, __m512i k)
{
    return _mm512_xor_si512(_mm512_clmulepi64_epi128(x, k, 0x00),
                            _mm512_clmulepi64_epi128(x, k, 0x11));
}

template <bool copy>
VCLMUL512_TARGET inline __m512i load512(const std::uint8_t *p, std::uint8_t *dst, std::size_t at,
                                        __m512i reverse)
{
    const __m512i v = _mm512_loadu_si512(p + at);
    if constexpr (copy)
        _mm512_storeu_si512(dst + at, v);
    return _mm512_shuffle_epi8(v, reverse);
}

template <bool copy>
VCLMUL512_TARGET std::uint32_t fold_all512(std::uint32_t running, std::uint8_t *dst,
                                           const std::uint8_t *p, std::size_t n)
{
    // Anything below 512 bytes takes the one-block path, even lengths that the 256-bit version
    // would fold itself.
    if (n < 2 * stride512)
        return copy ? crc_copy_clmul(running, dst, p, n) : crc_update_clmul(running, p, n);

    const __m128i reverse128 = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    // The byte shuffle indexes within each 128-bit lane, so the same 16 indices appear four times.
    // The aligned load below requires the 64-byte alignment.
    alignas(64) static constexpr std::uint8_t reverse_bytes[64] = {
        15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1,  0,  15, 14, 13, 12, 11, 10,
        9,  8,  7,  6,  5,  4,  3,  2,  1,  0,  15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,
        3,  2,  1,  0,  15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1,  0};
    const __m512i reverse = _mm512_load_si512(reverse_bytes);
    __m512i x[registers];
    for (std::size_t i = 0; i < registers; ++i)
        x[i] = load512<copy>(p, dst, 64 * i, reverse);
    // Shifted up 12 bytes, the running value lies over message bytes 0 to 3, its top byte on byte
    // 0. The zero extension leaves the other three blocks unchanged by the XOR.
    x[0] = _mm512_xor_si512(x[0], _mm512_zextsi128_si512(_mm_slli_si128(
                                      _mm_cvtsi32_si128(static_cast<int>(running)), 12)));
    std::size_t at = stride512;

    const __m512i k_stride = splat512(by_stride512);
    // For n = 600 this runs once, taking at from 256 to 512; finish then folds five blocks and
    // leaves 8 bytes for the tail.
    for (; n - at >= stride512; at += stride512) {
#pragma GCC unroll 4
        for (std::size_t i = 0; i < registers; ++i)
            x[i] = _mm512_xor_si512(fold512(x[i], k_stride),
                                    load512<copy>(p, dst, at + 64 * i, reverse));
    }
    const __m512i k_register = splat512(by_register512);
    __m512i acc = x[0];
    for (std::size_t i = 1; i < registers; ++i)
        acc = _mm512_xor_si512(fold512(acc, k_register), x[i]);
    // The four blocks of the register into one, through memory: a few stores once per call.
    alignas(64) std::uint8_t blocks[64];
    _mm512_store_si512(blocks, acc);
    const __m128i k_block = _mm_set_epi64x(by_block.high, by_block.low);
    __m128i one = _mm_load_si128(reinterpret_cast<const __m128i *>(blocks));
    // The lowest address holds the earliest block, so the sum moves forward 128 bits per round and
    // block 0 travels 384 bits.
    for (std::size_t b = 1; b < 4; ++b)
        one = _mm_xor_si128(fold128(one, k_block),
                            _mm_load_si128(reinterpret_cast<const __m128i *>(blocks + 16 * b)));
    return finish<copy>(one, dst, p, at, n, reverse128);
}

} // namespace

// The null dst is never used: with copy false the stores are compiled out and short input goes to
// crc_update_clmul.
VCLMUL256_TARGET std::uint32_t crc_update_vclmul256(std::uint32_t running, const std::uint8_t *data,
                                                    std::size_t size)
{
    return fold_all256<false>(running, nullptr, data, size);
}

// Each stride is stored before later ones are read, so a dst overlapping src could change bytes
// not yet summed.
VCLMUL256_TARGET std::uint32_t crc_copy_vclmul256(std::uint32_t running, std::uint8_t *dst,
                                                  const std::uint8_t *src, std::size_t size)
{
    return fold_all256<true>(running, dst, src, size);
}

VCLMUL512_TARGET std::uint32_t crc_update_vclmul512(std::uint32_t running, const std::uint8_t *data,
                                                    std::size_t size)
{
    return fold_all512<false>(running, nullptr, data, size);
}

VCLMUL512_TARGET std::uint32_t crc_copy_vclmul512(std::uint32_t running, std::uint8_t *dst,
                                                  const std::uint8_t *src, std::size_t size)
{
    return fold_all512<true>(running, dst, src, size);
}

// clmul_supported() is part of the condition because short input is handed to the clmul functions,
// which may run only when it returns true.
bool vclmul256_supported()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq") &&
           clmul_supported();
}

// The 256-bit check is included because the wide fold ends in fold128 and finish, which are built
// for that target.
bool vclmul512_supported()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && vclmul256_supported();
}

} // namespace kiro::frame

#else

namespace kiro::frame {

// On other targets these definitions keep the same names linkable and give the same CRC through
// the table loop, for any size.
std::uint32_t crc_update_vclmul256(std::uint32_t running, const std::uint8_t *data,
                                   std::size_t size)
{
    return crc_update_sliced(running, data, size);
}

std::uint32_t crc_copy_vclmul256(std::uint32_t running, std::uint8_t *dst, const std::uint8_t *src,
                                 std::size_t size)
{
    return crc_copy_sliced(running, dst, src, size);
}

std::uint32_t crc_update_vclmul512(std::uint32_t running, const std::uint8_t *data,
                                   std::size_t size)
{
    return crc_update_sliced(running, data, size);
}

std::uint32_t crc_copy_vclmul512(std::uint32_t running, std::uint8_t *dst, const std::uint8_t *src,
                                 std::size_t size)
{
    return crc_copy_sliced(running, dst, src, size);
}

// A caller that chooses its path by this check never picks the forwarding functions above.
bool vclmul256_supported()
{
    return false;
}

bool vclmul512_supported()
{
    return false;
}

} // namespace kiro::frame

#endif
