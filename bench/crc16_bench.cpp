// crc16 against the byte-at-a-time CRC-16/ARC table loop and against carry-less-multiply
// folding with PCLMULQDQ, the fastest form an x86 CPU allows, on 4 KiB and 64 KiB of random
// bytes. The folding reference is registered only where the CPU has the instruction.
#include "bench/harness/bench.h"

#include <talo/bytes.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

// The table loop as the definition gives it: crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8).
struct table_crc16 {
    std::array<uint16_t, 256> table{};

    table_crc16()
    {
        for (unsigned i = 0; i < 256; ++i) {
            unsigned crc = i;
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 1u) ? (crc >> 1) ^ 0xA001u : crc >> 1;
            table[i] = static_cast<uint16_t>(crc);
        }
    }

    uint16_t operator()(uint16_t crc, const uint8_t *p, std::size_t n) const
    {
        for (std::size_t i = 0; i < n; ++i)
            crc = static_cast<uint16_t>(table[(crc ^ p[i]) & 0xFFu] ^ (crc >> 8));
        return crc;
    }
};

#if defined(__x86_64__)

// Folding as the carry-less multiply literature does it for reflected CRCs: four 16-byte
// lanes, 64 bytes a step, the lanes folded into one and its 16 bytes finished by the table.
// The constants are the reflected CRC register after e shifts of x^0, placed at the top of a
// 64-bit lane; folding by D bits takes x^(D + 63) for the low qword and x^(D - 1) for the
// high one.
uint64_t reflected_xpow(unsigned e)
{
    unsigned r = 0x8000; // x^0 in the reflected 16-bit register
    for (unsigned i = 0; i < e; ++i)
        r = (r & 1u) ? (r >> 1) ^ 0xA001u : r >> 1;
    return static_cast<uint64_t>(r) << 48;
}

struct pclmul_crc16 {
    const table_crc16 &finish;
    __m128i by64, by16;

    explicit pclmul_crc16(const table_crc16 &t)
        : finish(t), by64(_mm_set_epi64x(static_cast<long long>(reflected_xpow(511)),
                                         static_cast<long long>(reflected_xpow(575)))),
          by16(_mm_set_epi64x(static_cast<long long>(reflected_xpow(127)),
                              static_cast<long long>(reflected_xpow(191))))
    {
    }

    __attribute__((target("pclmul,sse4.1"))) static __m128i fold(__m128i x, __m128i k,
                                                                 const uint8_t *next)
    {
        const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
        const __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
        return _mm_xor_si128(_mm_xor_si128(lo, hi),
                             _mm_loadu_si128(reinterpret_cast<const __m128i *>(next)));
    }

    __attribute__((target("pclmul,sse4.1"))) uint16_t operator()(const uint8_t *p,
                                                                 std::size_t n) const
    {
        if (n < 128)
            return finish(0, p, n);
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32));
        __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48));
        for (p += 64, n -= 64; n >= 64; p += 64, n -= 64) {
            a = fold(a, by64, p);
            b = fold(b, by64, p + 16);
            c = fold(c, by64, p + 32);
            d = fold(d, by64, p + 48);
        }
        alignas(16) uint8_t rest[48];
        _mm_store_si128(reinterpret_cast<__m128i *>(rest), b);
        _mm_store_si128(reinterpret_cast<__m128i *>(rest + 16), c);
        _mm_store_si128(reinterpret_cast<__m128i *>(rest + 32), d);
        a = fold(a, by16, rest);
        a = fold(a, by16, rest + 16);
        a = fold(a, by16, rest + 32);
        for (; n >= 16; p += 16, n -= 16)
            a = fold(a, by16, p);
        alignas(16) uint8_t last[16];
        _mm_store_si128(reinterpret_cast<__m128i *>(last), a);
        return finish(finish(0, last, 16), p, n);
    }
};

bool cpu_has_pclmul()
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_PCLMUL) != 0 &&
           (ecx & bit_SSE4_1) != 0;
}

#endif

struct fixture {
    std::vector<uint8_t> data;
    table_crc16 table;
    uint16_t result = 0;

    explicit fixture(std::size_t n) : data(bench::random_bytes(n)) {}
};

void add_size(const char *name, std::size_t n)
{
    auto f = std::make_shared<fixture>(n);
    bench::bench_case c;
    c.name = name;
    c.counted_in = bench::unit::byte;
    c.units = static_cast<std::int64_t>(n);
    c.note = "random bytes; references: byte-at-a-time table loop, PCLMULQDQ folding (x86)";
    c.sides.push_back({"ours", [f] {
                           f->result = crc16(f->data.data(), static_cast<int32_t>(f->data.size()));
                           return bench::bytes_of(f->result);
                       }});
    c.sides.push_back({"ref_table_loop", [f] {
                           f->result = f->table(0, f->data.data(), f->data.size());
                           return bench::bytes_of(f->result);
                       }});
#if defined(__x86_64__)
    if (cpu_has_pclmul()) {
        auto folding = std::make_shared<pclmul_crc16>(f->table);
        c.sides.push_back({"ref_pclmul_fold", [f, folding] {
                               f->result = (*folding)(f->data.data(), f->data.size());
                               return bench::bytes_of(f->result);
                           }});
    }
#endif
    bench::add(std::move(c));
}

} // namespace

void bench::register_cases()
{
    add_size("crc16_4KiB", 4096);
    add_size("crc16_64KiB", 65536);
}
