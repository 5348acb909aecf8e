// The x86 vector paths of the Internet checksum and the choice between the paths.
//
// PMADDWD against ones adds each pair of neighbouring 16-bit words into a 32-bit lane in a
// single instruction, but reads the words as signed. Flipping the top bit first turns word
// u into u - 32768, so every lane collects (u0 + u1 - 65536) per step: the sum of the lanes
// is the sum of the words less 32768 for every word stepped over, which is added back at
// the end. A lane stays within int32 for 32767 steps, so long data goes in chunks, each
// summed into 64 bits.
//
// The bytes after the last whole vector are summed by one more step over the last vector's
// width of data, ending at the data's last whole word, with the bytes already summed masked
// to zero: a zero word steps as -32768 like any other, and is added back with the rest. On
// a packet of a few hundred bytes a word loop over that tail costs a good part of the
// vector work. An odd last byte is added on its own; data shorter than one vector is summed
// a word at a time.

#include "talo/misc/checksum_wide.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace talo::csum {

namespace {

#if defined(__x86_64__) || defined(__i386__)

// Vector steps per chunk, all accumulators of a lane together: at most 32000 steps and the
// tail's one keep every lane within int32.
constexpr std::size_t max_steps = 32000;

// 32 zero bytes, then 32 bytes of ones: the vector at tail_mask + k keeps its last k bytes.
alignas(64) constexpr uint8_t tail_mask[64] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};

// The sum of the words without the flip's offset.
constexpr uint64_t unflipped(int64_t lane_sum, std::size_t bytes)
{
    return static_cast<uint64_t>(lane_sum + static_cast<int64_t>(bytes) * 16384);
}

// Data shorter than one vector: its words one at a time (host order, little-endian), an
// odd last byte as a word of its own.
inline uint64_t short_sum(const uint8_t *p, std::size_t n)
{
    uint64_t sum = 0;
    for (; n >= 2; n -= 2, p += 2)
        sum += p[0] | unsigned{p[1]} << 8;
    return n != 0 ? sum + *p : sum;
}

// The odd last byte of n bytes, which follows the last whole word: a word whose other byte
// is 0.
inline uint64_t odd_byte(const uint8_t *words_end, std::size_t n)
{
    return (n & 1) != 0 ? *words_end : 0;
}

constexpr std::size_t sse2_block = 16;

inline __m128i sse2_step(__m128i acc, __m128i v)
{
    const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
    return _mm_add_epi32(acc, _mm_madd_epi16(_mm_xor_si128(v, flip), _mm_set1_epi16(1)));
}

inline __m128i sse2_load(const uint8_t *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

inline int64_t sse2_lanes(__m128i v)
{
    alignas(16) int32_t l[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(l), v);
    return int64_t{l[0]} + l[1] + l[2] + l[3];
}

// The lanes of the steps over the whole vectors in [p, end), end - p a multiple of the
// vector.
inline __m128i sse2_blocks(const uint8_t *p, const uint8_t *end)
{
    __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
    for (; end - p >= 64; p += 64) {
        a0 = sse2_step(a0, sse2_load(p));
        a1 = sse2_step(a1, sse2_load(p + 16));
        a2 = sse2_step(a2, sse2_load(p + 32));
        a3 = sse2_step(a3, sse2_load(p + 48));
    }
    for (; p != end; p += sse2_block)
        a0 = sse2_step(a0, sse2_load(p));
    return _mm_add_epi32(_mm_add_epi32(a0, a1), _mm_add_epi32(a2, a3));
}

uint64_t sum_sse2(const uint8_t *p, std::size_t n)
{
    if (n < sse2_block)
        return short_sum(p, n);
    const std::size_t words_len = n & ~std::size_t{1};
    const uint8_t *const words_end = p + words_len;
    constexpr std::size_t chunk = max_steps * sse2_block;
    int64_t total = 0;
    for (; static_cast<std::size_t>(words_end - p) > chunk; p += chunk)
        total += sse2_lanes(sse2_blocks(p, p + chunk));
    const auto rest = static_cast<std::size_t>(words_end - p) % sse2_block;
    __m128i lanes = sse2_blocks(p, words_end - rest);
    std::size_t stepped = words_len - rest;
    if (rest != 0) {
        const __m128i keep = sse2_load(tail_mask + 32 - sse2_block + rest);
        lanes = sse2_step(lanes, _mm_and_si128(sse2_load(words_end - sse2_block), keep));
        stepped += sse2_block;
    }
    total += sse2_lanes(lanes);
    return unflipped(total, stepped) + odd_byte(words_end, n);
}

constexpr std::size_t avx2_block = 32;

#define AVX2_TARGET __attribute__((target("avx2")))

AVX2_TARGET inline __m256i avx2_step(__m256i acc, __m256i v)
{
    const __m256i flip = _mm256_set1_epi16(static_cast<short>(0x8000));
    return _mm256_add_epi32(acc,
                            _mm256_madd_epi16(_mm256_xor_si256(v, flip), _mm256_set1_epi16(1)));
}

AVX2_TARGET inline __m256i avx2_load(const uint8_t *p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// The eight int32 lanes of v, summed in 64 bits.
AVX2_TARGET inline int64_t avx2_lanes(__m256i v)
{
    const __m256i wide = _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(v)),
                                          _mm256_cvtepi32_epi64(_mm256_extracti128_si256(v, 1)));
    __m128i s = _mm_add_epi64(_mm256_castsi256_si128(wide), _mm256_extracti128_si256(wide, 1));
    s = _mm_add_epi64(s, _mm_unpackhi_epi64(s, s));
    return _mm_cvtsi128_si64(s);
}

// The lanes of the steps over the whole vectors in [p, end), end - p a multiple of the
// vector.
AVX2_TARGET inline __m256i avx2_blocks(const uint8_t *p, const uint8_t *end)
{
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    for (; end - p >= 128; p += 128) {
        a0 = avx2_step(a0, avx2_load(p));
        a1 = avx2_step(a1, avx2_load(p + 32));
        a2 = avx2_step(a2, avx2_load(p + 64));
        a3 = avx2_step(a3, avx2_load(p + 96));
    }
    for (; p != end; p += avx2_block)
        a0 = avx2_step(a0, avx2_load(p));
    return _mm256_add_epi32(_mm256_add_epi32(a0, a1), _mm256_add_epi32(a2, a3));
}

AVX2_TARGET uint64_t sum_avx2(const uint8_t *p, std::size_t n)
{
    if (n < avx2_block)
        return short_sum(p, n);
    const std::size_t words_len = n & ~std::size_t{1};
    const uint8_t *const words_end = p + words_len;
    constexpr std::size_t chunk = max_steps * avx2_block;
    int64_t total = 0;
    for (; static_cast<std::size_t>(words_end - p) > chunk; p += chunk)
        total += avx2_lanes(avx2_blocks(p, p + chunk));
    const auto rest = static_cast<std::size_t>(words_end - p) % avx2_block;
    __m256i lanes = avx2_blocks(p, words_end - rest);
    std::size_t stepped = words_len - rest;
    if (rest != 0) {
        const __m256i keep = avx2_load(tail_mask + rest);
        lanes = avx2_step(lanes, _mm256_and_si256(avx2_load(words_end - avx2_block), keep));
        stepped += avx2_block;
    }
    total += avx2_lanes(lanes);
    return unflipped(total, stepped) + odd_byte(words_end, n);
}

bool has_avx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

#endif

// The sum is looked up on the first call and kept; two threads racing on the first call
// store the same pointer.
std::atomic<sum_fn> chosen{nullptr};

sum_fn select_sum()
{
#if defined(__x86_64__) || defined(__i386__)
    return has_avx2() ? sum_avx2 : sum_sse2;
#else
    return neon_usable() ? sum_neon : sum_plain;
#endif
}

} // namespace

wide_path sse2_path()
{
#if defined(__x86_64__) || defined(__i386__)
    return {sum_sse2, sse2_block};
#else
    return {nullptr, 0};
#endif
}

wide_path avx2_path()
{
#if defined(__x86_64__) || defined(__i386__)
    if (has_avx2())
        return {sum_avx2, avx2_block};
#endif
    return {nullptr, 0};
}

wide_path neon_path()
{
#if defined(__arm__)
    if (neon_usable())
        return {sum_neon, neon_block};
#endif
    return {nullptr, 0};
}

sum_fn best_sum()
{
    sum_fn sum = chosen.load(std::memory_order_relaxed);
    if (sum == nullptr) {
        sum = select_sum();
        chosen.store(sum, std::memory_order_relaxed);
    }
    return sum;
}

} // namespace talo::csum
