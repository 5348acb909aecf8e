// The x86 vector paths of the Internet checksum and the choice between the paths.
//
// PMADDWD against ones adds each pair of neighbouring 16-bit words into a 32-bit lane in a
// single instruction, but reads the words as signed. Flipping the top bit first turns word
// u into u - 32768, so every lane collects (u0 + u1 - 65536) per step; the 65536 per lane
// and step is added back when the lanes are summed. Lanes stay within int32 for 32767 steps,
// so long data is summed in chunks of at most that many steps.

#include "talo/misc/checksum_wide.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace talo::csum {

namespace {

constexpr std::size_t max_steps = 32767;

#if defined(__x86_64__) || defined(__i386__)

// Lanes that may each be off by the flip: four accumulators of 4 or 8 int32 lanes.
inline int64_t lane_total(const int32_t *lanes, std::size_t count)
{
    int64_t t = 0;
    for (std::size_t i = 0; i < count; ++i)
        t += lanes[i];
    return t;
}

constexpr std::size_t sse2_block = 64;

uint64_t sum_sse2(const uint8_t *p, std::size_t n)
{
    const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
    const __m128i ones = _mm_set1_epi16(1);
    uint64_t total = 0;
    while (n > 0) {
        const std::size_t steps = n / sse2_block < max_steps ? n / sse2_block : max_steps;
        __m128i a[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                        _mm_setzero_si128()};
        for (std::size_t s = 0; s < steps; ++s, p += sse2_block) {
            for (int i = 0; i < 4; ++i) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i));
                a[i] = _mm_add_epi32(a[i], _mm_madd_epi16(_mm_xor_si128(v, flip), ones));
            }
        }
        alignas(16) int32_t lanes[16];
        for (int i = 0; i < 4; ++i)
            _mm_store_si128(reinterpret_cast<__m128i *>(lanes + 4 * i), a[i]);
        total +=
            static_cast<uint64_t>(lane_total(lanes, 16) + static_cast<int64_t>(steps) * 16 * 65536);
        n -= steps * sse2_block;
    }
    return total;
}

constexpr std::size_t avx2_block = 128;

__attribute__((target("avx2"))) uint64_t sum_avx2(const uint8_t *p, std::size_t n)
{
    const __m256i flip = _mm256_set1_epi16(static_cast<short>(0x8000));
    const __m256i ones = _mm256_set1_epi16(1);
    uint64_t total = 0;
    while (n > 0) {
        const std::size_t steps = n / avx2_block < max_steps ? n / avx2_block : max_steps;
        __m256i a[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                        _mm256_setzero_si256()};
        for (std::size_t s = 0; s < steps; ++s, p += avx2_block) {
            for (int i = 0; i < 4; ++i) {
                const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32 * i));
                a[i] = _mm256_add_epi32(a[i], _mm256_madd_epi16(_mm256_xor_si256(v, flip), ones));
            }
        }
        alignas(32) int32_t lanes[32];
        for (int i = 0; i < 4; ++i)
            _mm256_store_si256(reinterpret_cast<__m256i *>(lanes + 8 * i), a[i]);
        total +=
            static_cast<uint64_t>(lane_total(lanes, 32) + static_cast<int64_t>(steps) * 32 * 65536);
        n -= steps * avx2_block;
    }
    return total;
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
