// The x86 vector paths of the Internet checksum and the choice between the paths.
//
// PMADDWD against ones adds each pair of neighbouring 16-bit words into a 32-bit lane in a
// single instruction, but reads the words as signed. Flipping the top bit first turns word
// u into u - 32768, so every lane collects (u0 + u1 - 65536) per step: the sum of the lanes
// is the sum of the words less 65536 for every 4 bytes, which is added back at the end. A
// lane stays within int32 for 32767 steps, so long data goes in chunks, each widened to
// 64-bit lanes.

#include "talo/misc/checksum_wide.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace talo::csum {

namespace {

// Steps of four vectors per chunk: with the single-vector steps at the end of a chunk no
// lane takes more than 32767 steps.
constexpr std::size_t max_steps = 32000;

#if defined(__x86_64__) || defined(__i386__)

constexpr std::size_t sse2_block = 16;

// The sum of the words without the flip's offset.
constexpr uint64_t unflipped(int64_t lane_sum, std::size_t bytes)
{
    return static_cast<uint64_t>(lane_sum + static_cast<int64_t>(bytes) * 16384);
}

inline __m128i sse2_step(__m128i acc, const uint8_t *p)
{
    const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    return _mm_add_epi32(acc, _mm_madd_epi16(_mm_xor_si128(v, flip), _mm_set1_epi16(1)));
}

inline int64_t sse2_lanes(__m128i v)
{
    alignas(16) int32_t l[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(l), v);
    return int64_t{l[0]} + l[1] + l[2] + l[3];
}

uint64_t sum_sse2(const uint8_t *p, std::size_t n)
{
    const std::size_t bytes = n;
    int64_t total = 0;
    while (n > 0) {
        const std::size_t chunk = n < max_steps * 64 ? n : max_steps * 64;
        const uint8_t *end = p + chunk;
        __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
        for (; end - p >= 64; p += 64) {
            a0 = sse2_step(a0, p);
            a1 = sse2_step(a1, p + 16);
            a2 = sse2_step(a2, p + 32);
            a3 = sse2_step(a3, p + 48);
        }
        for (; p < end; p += 16)
            a0 = sse2_step(a0, p);
        total += sse2_lanes(a0) + sse2_lanes(a1) + sse2_lanes(a2) + sse2_lanes(a3);
        n -= chunk;
    }
    return unflipped(total, bytes);
}

constexpr std::size_t avx2_block = 32;

#define AVX2_TARGET __attribute__((target("avx2")))

AVX2_TARGET inline __m256i avx2_step(__m256i acc, const uint8_t *p)
{
    const __m256i flip = _mm256_set1_epi16(static_cast<short>(0x8000));
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    return _mm256_add_epi32(acc,
                            _mm256_madd_epi16(_mm256_xor_si256(v, flip), _mm256_set1_epi16(1)));
}

// Adds the eight int32 lanes of v to the four int64 lanes of acc.
AVX2_TARGET inline __m256i avx2_widen_add(__m256i acc, __m256i v)
{
    acc = _mm256_add_epi64(acc, _mm256_cvtepi32_epi64(_mm256_castsi256_si128(v)));
    return _mm256_add_epi64(acc, _mm256_cvtepi32_epi64(_mm256_extracti128_si256(v, 1)));
}

AVX2_TARGET uint64_t sum_avx2(const uint8_t *p, std::size_t n)
{
    const std::size_t bytes = n;
    __m256i total = _mm256_setzero_si256();
    while (n > 0) {
        const std::size_t chunk = n < max_steps * 128 ? n : max_steps * 128;
        const uint8_t *end = p + chunk;
        __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
        for (; end - p >= 128; p += 128) {
            a0 = avx2_step(a0, p);
            a1 = avx2_step(a1, p + 32);
            a2 = avx2_step(a2, p + 64);
            a3 = avx2_step(a3, p + 96);
        }
        for (; p < end; p += 32)
            a0 = avx2_step(a0, p);
        total = avx2_widen_add(avx2_widen_add(total, a0), a1);
        total = avx2_widen_add(avx2_widen_add(total, a2), a3);
        n -= chunk;
    }
    alignas(32) int64_t l[4];
    _mm256_store_si256(reinterpret_cast<__m256i *>(l), total);
    return unflipped(l[0] + l[1] + l[2] + l[3], bytes);
}

bool has_avx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

#endif

// The path is looked up on the first call and kept; the object pointed to is constant, so
// two threads racing on the first call store the same pointer.
std::atomic<const wide_path *> chosen{nullptr};

const wide_path *select_path()
{
#if defined(__x86_64__) || defined(__i386__)
    static const wide_path avx2{sum_avx2, avx2_block};
    static const wide_path sse2{sum_sse2, sse2_block};
    if (has_avx2())
        return &avx2;
    return &sse2;
#else
    static const wide_path none{nullptr, 0};
    static const wide_path neon{sum_neon, neon_block};
    return neon_usable() ? &neon : &none;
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

wide_path best_path()
{
    const wide_path *p = chosen.load(std::memory_order_acquire);
    if (p == nullptr) {
        p = select_path();
        chosen.store(p, std::memory_order_release);
    }
    return *p;
}

std::size_t sum_leading_blocks(const uint8_t *p, std::size_t n, uint64_t &sum)
{
    const wide_path path = best_path();
    if (path.sum == nullptr || n < path.block)
        return 0;
    const std::size_t bulk = n - n % path.block;
    sum += path.sum(p, bulk);
    return bulk;
}

} // namespace talo::csum
