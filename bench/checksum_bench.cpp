// The Internet checksum against the plain loop of RFC 1071 and against the memory read
// bound: a sum of the same bytes with the widest vector loads the CPU has (AVX2 or SSE2 on
// x86, NEON or plain 64-bit adds on ARM), the least any checksum of them can cost. The
// bound's sum is not the checksum, so its output is not compared. On a 1500-byte packet
// and on 64 KiB.
#include "bench/harness/bench.h"

#include <talo/bytes.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__arm__)
#include <arm_neon.h>
#include <sys/auxv.h>
#endif

namespace {

// RFC 1071, section 4.1, with its 32-bit accumulator, which holds every carry up to
// 128 KiB: the loop a user would copy.
uint16_t rfc1071_checksum(const uint8_t *addr, std::size_t count)
{
    uint32_t sum = 0;
    while (count > 1) {
        uint16_t word;
        std::memcpy(&word, addr, 2);
        sum += word;
        addr += 2;
        count -= 2;
    }
    if (count > 0)
        sum += *addr;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// 32-byte vectors of 64-bit lanes, summed by whatever the target's widest adds are; four
// accumulators so the adds never wait on each other.
typedef uint64_t lanes4 __attribute__((vector_size(32)));

// Inlined into each caller, so the vectors take the caller's target.
__attribute__((always_inline)) inline uint64_t read_sum(const uint8_t *p, std::size_t n)
{
    lanes4 a{}, b{}, c{}, d{}, v;
    std::size_t i = 0;
    for (; i + 128 <= n; i += 128) {
        std::memcpy(&v, p + i, 32);
        a += v;
        std::memcpy(&v, p + i + 32, 32);
        b += v;
        std::memcpy(&v, p + i + 64, 32);
        c += v;
        std::memcpy(&v, p + i + 96, 32);
        d += v;
    }
    for (; i + 32 <= n; i += 32) {
        std::memcpy(&v, p + i, 32);
        a += v;
    }
    const lanes4 s = a + b + c + d;
    uint64_t total = s[0] + s[1] + s[2] + s[3];
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        total += w;
    }
    for (; i < n; ++i)
        total += p[i];
    return total;
}

uint64_t read_bound_plain(const uint8_t *p, std::size_t n)
{
    return read_sum(p, n);
}

#if defined(__arm__)
// NEON where the CPU has it, as our checksum does; arm_neon.h allows this per function.
__attribute__((target("fpu=neon"))) uint64_t read_bound_neon(const uint8_t *p, std::size_t n)
{
    uint64x2_t a = vdupq_n_u64(0), b = a, c = a, d = a;
    // Post-incremented loads, so the loop is one load and one add per 16 bytes.
    const uint8_t *const end = p + n;
    for (const uint8_t *const stop = p + (n & ~std::size_t{63}); p != stop;) {
        a = vaddq_u64(a, vreinterpretq_u64_u8(vld1q_u8(p)));
        p += 16;
        b = vaddq_u64(b, vreinterpretq_u64_u8(vld1q_u8(p)));
        p += 16;
        c = vaddq_u64(c, vreinterpretq_u64_u8(vld1q_u8(p)));
        p += 16;
        d = vaddq_u64(d, vreinterpretq_u64_u8(vld1q_u8(p)));
        p += 16;
    }
    for (; end - p >= 16; p += 16)
        a = vaddq_u64(a, vreinterpretq_u64_u8(vld1q_u8(p)));
    const uint64x2_t s = vaddq_u64(vaddq_u64(a, b), vaddq_u64(c, d));
    uint64_t total = vgetq_lane_u64(s, 0) + vgetq_lane_u64(s, 1);
    for (; end - p >= 8; p += 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        total += w;
    }
    for (; p != end; ++p)
        total += *p;
    return total;
}
#endif

#if defined(__x86_64__)
__attribute__((target("avx2"))) uint64_t read_bound_avx2(const uint8_t *p, std::size_t n)
{
    return read_sum(p, n);
}
#endif

using read_fn = uint64_t (*)(const uint8_t *, std::size_t);

read_fn widest_read()
{
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        return read_bound_avx2;
#elif defined(__arm__)
    if (getauxval(AT_HWCAP) & HWCAP_ARM_NEON)
        return read_bound_neon;
#endif
    return read_bound_plain;
}

struct fixture {
    std::vector<uint8_t> data;
    uint16_t sum = 0;
    uint64_t read = 0;

    explicit fixture(std::size_t n) : data(bench::random_bytes(n)) {}
};

void add_size(const char *name, std::size_t n)
{
    auto f = std::make_shared<fixture>(n);
    const read_fn read = widest_read();
    bench::bench_case c;
    c.name = name;
    c.counted_in = bench::unit::byte;
    c.units = static_cast<std::int64_t>(n);
    c.note = "random bytes; references: the RFC 1071 loop, and the memory read bound (a sum of "
             "the bytes with the widest vector loads, not a checksum)";
    c.sides.push_back({"ours", [f] {
                           f->sum = checksum(f->data.data(), static_cast<uint32_t>(f->data.size()));
                           return bench::bytes_of(f->sum);
                       }});
    c.sides.push_back({"ref_rfc1071_loop", [f] {
                           f->sum = rfc1071_checksum(f->data.data(), f->data.size());
                           return bench::bytes_of(f->sum);
                       }});
    bench::side bound{"ref_read_bound", [f, read] {
                          f->read = read(f->data.data(), f->data.size());
                          return bench::bytes_of(f->read);
                      }};
    bound.bound = true;
    c.sides.push_back(std::move(bound));
    bench::add(std::move(c));
}

} // namespace

void bench::register_cases()
{
    add_size("checksum_1500B", 1500);
    add_size("checksum_64KiB", 65536);
}
