// PCM resampling by two: pair averaging down, a two-branch all-pass half-band interpolator up.
#include <talo/pcm.h>

#if defined(__ARM_FEATURE_SAT)
#include <arm_acle.h>
#endif

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "base/le.h"
#include "talo/misc/pcm_paths.h"

namespace {

static_assert(sizeof(pcm_upsample_state) == 32);

// Samples are little-endian in byte buffers of any alignment.
std::int16_t load_sample(const unsigned char *p)
{
    return static_cast<std::int16_t>(base::load_le16(p));
}

void store_sample(unsigned char *p, std::int16_t v)
{
    base::store_le16(p, static_cast<std::uint16_t>(v));
}

// Arithmetic shift by 14, then one step toward zero for negative results.
constexpr std::int64_t shift_toward_zero(std::int64_t v)
{
    const std::int64_t d = v >> 14;
    return d < 0 ? d + 1 : d;
}

// The registers are 32-bit. Full-scale input can drive the odd branch's last stage past the
// int32 range for a few samples; wrapping there would emit a burst of garbage, so the stage is
// computed in 64 bits and a register that would not fit holds the nearest int32 instead. For
// every input that stays in range the results are those of plain 32-bit arithmetic.
constexpr std::int32_t clamp32(std::int64_t v)
{
    constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v < lo ? lo : (v > hi ? hi : v));
}

struct branch_coeffs {
    std::int32_t c1, c2, c3;
};

constexpr branch_coeffs even_coeffs{821, 6110, 12382};
constexpr branch_coeffs odd_coeffs{3050, 9368, 15063};

// One all-pass branch for one input sample; r0..r3 are that branch's registers.
std::int16_t run_branch(std::int16_t x, const branch_coeffs &c, std::int32_t &r0, std::int32_t &r1,
                        std::int32_t &r2, std::int32_t &r3)
{
    // A half-step rounding offset (2^13): a full step here would turn silence into a constant
    // 1 and lift every DC level by one.
    const std::int64_t t0 = x * (1 << 14) + (1 << 13);

    std::int64_t d = (t0 - r1 + (1 << 13)) >> 14;
    const std::int64_t t1 = r0 + c.c1 * d;
    r0 = clamp32(t0);

    d = shift_toward_zero(t1 - r2);
    const std::int64_t t2 = r1 + c.c2 * d;
    r1 = clamp32(t1);

    d = shift_toward_zero(t2 - r3);
    const std::int64_t t3 = r2 + c.c3 * d;
    r2 = clamp32(t2);
    r3 = clamp32(t3);

    if (t3 >= (1 << 29))
        return std::numeric_limits<std::int16_t>::max();
    const std::int64_t y = t3 >> 14;
    return y < std::numeric_limits<std::int16_t>::min() ? std::numeric_limits<std::int16_t>::min()
                                                        : static_cast<std::int16_t>(y);
}

// ---- the same filter in 32-bit steps ----
//
// Where every register stays in [-2^30, 2^30) the 64-bit stages above compute exactly what
// 32-bit arithmetic does, so the 32-bit steps may replace them there:
//
// - The first stage needs no check. Its inputs are t0 = x * 2^14 + 2^13, whose magnitude is
//   at most 2^29 + 2^13 (the register r0 holds the last one), and r1 in [-2^30, 2^30); their
//   difference is below 2^29 + 2^30 in magnitude, so d is at most 98305 and
//   |t1| <= 2^29 + 2^13 + 3050 * 98305 = 836709354 < 2^30: r1 stays in range for good.
// - In the second and third stage both operands of the difference lie in [-2^30, 2^30), so it
//   fits, d is at most 2^17 and c * d at most 15063 * 2^17 < 2^31. The sum r + c * d is then
//   below 2^30 + 15063 * 2^17 < 2^32 - 2^30 in magnitude: where it does not fit 32 bits, its
//   wrapped value lies outside [-2^30, 2^30) just as a true value beyond 2^30 does. So a run
//   whose every t2 and t3, as computed, lies in [-2^30, 2^30), and which started from
//   registers in range, computed every value exactly, and the clamps above never acted.
// - The output rule (32767 from 2^29 on, else t3 >> 14 floored at -32768) is t3 >> 14
//   saturated to 16 bits.
//
// The steps compute in unsigned 32-bit words, whose wrapping is defined, and keep a word of
// the offset values t + 2^30: its top bit is set once any of them left the range, and the
// caller then filters those samples again with the 64-bit stages. Voice and music below
// about half of full scale stay in range; full-scale square waves and steps do not.

constexpr std::uint32_t t0_limit = (1u << 29) + (1u << 13);
constexpr std::uint32_t range_offset = 1u << 30;
constexpr std::uint32_t out_of_range = 1u << 31;

constexpr std::int32_t asr(std::uint32_t v, int n)
{
    return static_cast<std::int32_t>(v) >> n;
}

// The shift by 14 of stages two and three, one step toward zero for negative results.
constexpr std::uint32_t shifted_toward_zero(std::uint32_t v)
{
    const std::int32_t d = asr(v, 14);
    return static_cast<std::uint32_t>(d) + (static_cast<std::uint32_t>(d) >> 31);
}

// t3 >> 14 saturated to 16 bits: one instruction where the target saturates.
std::int16_t output_of(std::uint32_t t3)
{
#if defined(__ARM_FEATURE_SAT)
    return static_cast<std::int16_t>(__ssat(asr(t3, 14), 16));
#else
    const std::int32_t v = asr(t3, 14);
    return static_cast<std::int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
#endif
}

// One branch over m samples in 32-bit steps; false when a register left the range.
bool branch_32(const unsigned char *in, std::size_t m, unsigned char *out, const branch_coeffs &c,
               std::int32_t &reg0, std::int32_t &reg1, std::int32_t &reg2, std::int32_t &reg3)
{
    std::uint32_t r0 = static_cast<std::uint32_t>(reg0), r1 = static_cast<std::uint32_t>(reg1),
                  r2 = static_cast<std::uint32_t>(reg2), r3 = static_cast<std::uint32_t>(reg3);
    const auto c1 = static_cast<std::uint32_t>(c.c1), c2 = static_cast<std::uint32_t>(c.c2),
               c3 = static_cast<std::uint32_t>(c.c3);
    std::uint32_t range = 0;
    for (std::size_t i = 0; i < m; ++i) {
        const auto x = static_cast<std::uint32_t>(std::int32_t{load_sample(in + 2 * i)});
        const std::uint32_t t0 = x * (1u << 14) + (1u << 13);
        const std::uint32_t t1 =
            r0 + c1 * static_cast<std::uint32_t>(asr(t0 + (1u << 13) - r1, 14));
        const std::uint32_t t2 = r1 + c2 * shifted_toward_zero(t1 - r2);
        const std::uint32_t t3 = r2 + c3 * shifted_toward_zero(t2 - r3);
        range |= (t2 + range_offset) | (t3 + range_offset);
        r0 = t0;
        r1 = t1;
        r2 = t2;
        r3 = t3;
        store_sample(out + 4 * i, output_of(t3));
    }
    reg0 = static_cast<std::int32_t>(r0);
    reg1 = static_cast<std::int32_t>(r1);
    reg2 = static_cast<std::int32_t>(r2);
    reg3 = static_cast<std::int32_t>(r3);
    return (range & out_of_range) == 0;
}

bool fits_30(std::int32_t v)
{
    return static_cast<std::uint32_t>(v) + range_offset < out_of_range;
}

bool fits_t0(std::int32_t v)
{
    return static_cast<std::uint32_t>(v) + t0_limit <= 2 * t0_limit;
}

using upsample_32_fn = bool (*)(const unsigned char *, std::size_t, unsigned char *,
                                pcm_upsample_state &);

upsample_32_fn select_upsample()
{
    return talo::pcm::neon_supported() ? talo::pcm::upsample_32_neon : talo::pcm::upsample_32;
}

// The path is looked up on the first call, which then replaces itself (as crc16 does); a
// pointer store needs no lock, and two threads racing there store the same value.
bool upsample_first_call(const unsigned char *in, std::size_t m, unsigned char *out,
                         pcm_upsample_state &s);
std::atomic<upsample_32_fn> chosen_upsample{upsample_first_call};

bool upsample_first_call(const unsigned char *in, std::size_t m, unsigned char *out,
                         pcm_upsample_state &s)
{
    const upsample_32_fn path = select_upsample();
    chosen_upsample.store(path, std::memory_order_relaxed);
    return path(in, m, out, s);
}

// Samples go through the 32-bit steps in runs of this many, each run filtered again with
// the 64-bit stages if it left their range.
constexpr std::size_t run_samples = 64;

// Output sample k of the downsampler: the mean of input samples 2k and 2k + 1, truncated
// toward zero.
void average_pair(unsigned char *bytes, std::size_t k)
{
    const int a = load_sample(bytes + 4 * k);
    const int b = load_sample(bytes + 4 * k + 2);
    store_sample(bytes + 2 * k, static_cast<std::int16_t>((a + b) / 2));
}

constexpr std::size_t average_block = 16;

// average_pair for a block of outputs that does not overlap its input.
void average_pairs(const unsigned char *__restrict in, unsigned char *__restrict out)
{
    for (std::size_t k = 0; k < average_block; ++k) {
        const int a = load_sample(in + 4 * k);
        const int b = load_sample(in + 4 * k + 2);
        store_sample(out + 2 * k, static_cast<std::int16_t>((a + b) / 2));
    }
}

} // namespace

namespace talo::pcm {

void upsample_wide(const unsigned char *in, std::size_t m, unsigned char *out,
                   pcm_upsample_state &s)
{
    for (std::size_t i = 0; i < m; ++i) {
        const std::int16_t x = load_sample(in + 2 * i);
        store_sample(out + 4 * i, run_branch(x, even_coeffs, s.s4, s.s5, s.s6, s.s7));
        store_sample(out + 4 * i + 2, run_branch(x, odd_coeffs, s.s0, s.s1, s.s2, s.s3));
    }
}

bool registers_fit_32(const pcm_upsample_state &s)
{
    return fits_t0(s.s0) && fits_t0(s.s4) && fits_30(s.s1) && fits_30(s.s2) && fits_30(s.s3) &&
           fits_30(s.s5) && fits_30(s.s6) && fits_30(s.s7);
}

bool upsample_32(const unsigned char *in, std::size_t m, unsigned char *out, pcm_upsample_state &s)
{
    const bool even = branch_32(in, m, out, even_coeffs, s.s4, s.s5, s.s6, s.s7);
    const bool odd = branch_32(in, m, out + 2, odd_coeffs, s.s0, s.s1, s.s2, s.s3);
    return even && odd;
}

void downsample_plain(unsigned char *bytes, std::size_t pairs)
{
    // The first block overwrites input it still reads, so it goes one pair at a time. From
    // pair 16 on, a block of outputs lies wholly before the input it is made from, and the
    // compiler vectorises the block loop.
    std::size_t k = 0;
    for (; k < pairs && k < average_block; ++k)
        average_pair(bytes, k);
    for (; k + average_block <= pairs; k += average_block)
        average_pairs(bytes + 4 * k, bytes + 2 * k);
    for (; k < pairs; ++k)
        average_pair(bytes, k);
}

} // namespace talo::pcm

namespace {

using downsample_fn = void (*)(unsigned char *, std::size_t);

void downsample_first_call(unsigned char *bytes, std::size_t pairs);
std::atomic<downsample_fn> chosen_downsample{downsample_first_call};

void downsample_first_call(unsigned char *bytes, std::size_t pairs)
{
    const downsample_fn path =
        talo::pcm::neon_supported() ? talo::pcm::downsample_neon : talo::pcm::downsample_plain;
    chosen_downsample.store(path, std::memory_order_relaxed);
    path(bytes, pairs);
}

} // namespace

extern "C" {

int32_t audio_pcm_half_downsample(void *buf, int32_t len)
{
    if (buf == nullptr || len < 1)
        return -1;
    // Whole pairs only: a lone last sample (and a trailing half sample) is dropped.
    const std::size_t pairs = static_cast<std::size_t>(len) / 4;
    chosen_downsample.load(std::memory_order_relaxed)(static_cast<unsigned char *>(buf), pairs);
    return static_cast<int32_t>(pairs * 2);
}

int32_t audio_pcm_double_upsample_init(pcm_upsample_state *state, int32_t size)
{
    if (state == nullptr || size < 1)
        return -1;
    const std::size_t n = static_cast<std::size_t>(size) < sizeof *state
                              ? static_cast<std::size_t>(size)
                              : sizeof *state;
    std::memset(state, 0, n);
    return 0;
}

int32_t audio_pcm_double_upsample(void *buf, int32_t len, pcm_upsample_state *state)
{
    if (buf == nullptr || state == nullptr || len < 1 ||
        len > std::numeric_limits<int32_t>::max() / 2)
        return -1;
    auto *bytes = static_cast<unsigned char *>(buf);
    const std::size_t n = static_cast<std::size_t>(len) / 2;
    const std::size_t in_bytes = 2 * n;

    // Park the input in the second half of the output area; output pair i ends at byte 4i + 4,
    // which never passes input sample i + 1 at byte 2n + 2i + 2 while i < n.
    unsigned char *input = bytes + in_bytes;
    std::memmove(input, bytes, in_bytes);

    pcm_upsample_state s = *state;
    // A 64-bit CPU computes the 64-bit stages as fast as 32-bit ones, without the runs.
    if constexpr (sizeof(void *) >= 8) {
        talo::pcm::upsample_wide(input, n, bytes, s);
        *state = s;
        return static_cast<int32_t>(4 * n);
    }
    for (std::size_t i = 0; i < n; i += run_samples) {
        const std::size_t m = n - i < run_samples ? n - i : run_samples;
        const unsigned char *in = input + 2 * i;
        unsigned char *out = bytes + 4 * i;
        if (!talo::pcm::registers_fit_32(s)) {
            talo::pcm::upsample_wide(in, m, out, s);
            continue;
        }
        // A run whose output reaches its own input gets a copy of the input, so that a run
        // that has to be filtered again still has it.
        unsigned char copy[2 * run_samples];
        if (4 * (i + m) > in_bytes + 2 * i) {
            std::memcpy(copy, in, 2 * m);
            in = copy;
        }
        const pcm_upsample_state before = s;
        if (!chosen_upsample.load(std::memory_order_relaxed)(in, m, out, s)) {
            s = before;
            talo::pcm::upsample_wide(in, m, out, s);
        }
    }
    *state = s;
    return static_cast<int32_t>(4 * n);
}

} // extern "C"
