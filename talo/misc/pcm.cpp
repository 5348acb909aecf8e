// PCM resampling by two: pair averaging down, a two-branch all-pass half-band interpolator up.
#include <talo/pcm.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "base/le.h"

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

extern "C" {

int32_t audio_pcm_half_downsample(void *buf, int32_t len)
{
    if (buf == nullptr || len < 1)
        return -1;
    auto *bytes = static_cast<unsigned char *>(buf);
    // Whole pairs only: a lone last sample (and a trailing half sample) is dropped.
    const std::size_t pairs = static_cast<std::size_t>(len) / 4;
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
    for (std::size_t i = 0; i < n; ++i) {
        const std::int16_t x = load_sample(input + 2 * i);
        store_sample(bytes + 4 * i, run_branch(x, even_coeffs, s.s4, s.s5, s.s6, s.s7));
        store_sample(bytes + 4 * i + 2, run_branch(x, odd_coeffs, s.s0, s.s1, s.s2, s.s3));
    }
    *state = s;
    return static_cast<int32_t>(4 * n);
}

} // extern "C"
