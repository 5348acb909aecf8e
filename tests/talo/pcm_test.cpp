#include <talo/pcm.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace {

using samples = std::vector<std::int16_t>;

// Buffers are sized exactly, so ASan reports any access past the documented bytes.
std::vector<unsigned char> to_bytes(const samples &s, std::size_t room)
{
    std::vector<unsigned char> b(room);
    std::memcpy(b.data(), s.data(), std::min(room, s.size() * 2));
    return b;
}

samples from_bytes(const unsigned char *b, std::size_t count)
{
    samples s(count);
    if (count != 0)
        std::memcpy(s.data(), b, count * 2);
    return s;
}

pcm_upsample_state fresh_state()
{
    pcm_upsample_state st;
    std::memset(&st, 0x5a, sizeof st);
    EXPECT_EQ(audio_pcm_double_upsample_init(&st, sizeof st), 0);
    return st;
}

// One call on a whole block from a fresh state.
samples upsample(const samples &in)
{
    pcm_upsample_state st = fresh_state();
    auto b = to_bytes(in, in.size() * 4);
    EXPECT_EQ(audio_pcm_double_upsample(b.data(), static_cast<int32_t>(in.size() * 2), &st),
              static_cast<int32_t>(in.size() * 4));
    return from_bytes(b.data(), in.size() * 2);
}

samples pseudo_random(std::size_t n, std::uint32_t seed)
{
    samples s(n);
    for (auto &v : s) {
        seed = seed * 1103515245u + 12345u;
        v = static_cast<std::int16_t>(seed >> 16);
    }
    return s;
}

TEST(PcmArguments, RejectsNullAndShortLengths)
{
    unsigned char buf[8] = {};
    pcm_upsample_state st = fresh_state();
    for (int32_t len : {0, -1, INT32_MIN}) {
        EXPECT_EQ(audio_pcm_half_downsample(buf, len), -1) << len;
        EXPECT_EQ(audio_pcm_double_upsample(buf, len, &st), -1) << len;
        EXPECT_EQ(audio_pcm_double_upsample_init(&st, len), -1) << len;
    }
    EXPECT_EQ(audio_pcm_half_downsample(nullptr, 4), -1);
    EXPECT_EQ(audio_pcm_double_upsample(nullptr, 4, &st), -1);
    EXPECT_EQ(audio_pcm_double_upsample(buf, 4, nullptr), -1);
    EXPECT_EQ(audio_pcm_double_upsample_init(nullptr, sizeof st), -1);
    // The doubled length would not fit the result; nothing is touched.
    EXPECT_EQ(audio_pcm_double_upsample(buf, 1 << 30, &st), -1);
    EXPECT_EQ(audio_pcm_double_upsample(buf, INT32_MAX, &st), -1);
}

TEST(PcmDownsample, AveragesPairsTowardZero)
{
    struct tc {
        samples in;
        int32_t len;
        samples out;
    };
    const tc cases[] = {
        {{3, 4, -3, -4}, 8, {3, -3}},
        {{32767, 32767, -32768, -32768, -32768, 32767}, 12, {32767, -32768, 0}},
        {{1, 2, -1, -2, 5, 6}, 12, {1, -1, 5}},
        // A lone last sample is dropped; so is a trailing half sample.
        {{3, 4, -3}, 6, {3}},
        {{3, 4, -3}, 5, {3}},
        {{100, 200}, 3, {}},
        {{7}, 2, {}},
        {{7}, 1, {}},
    };
    for (const auto &c : cases) {
        auto b = to_bytes(c.in, static_cast<std::size_t>(c.len));
        const auto before = b;
        ASSERT_EQ(audio_pcm_half_downsample(b.data(), c.len),
                  static_cast<int32_t>(c.out.size() * 2))
            << "len " << c.len;
        EXPECT_EQ(from_bytes(b.data(), c.out.size()), c.out) << "len " << c.len;
        // Bytes after the output keep their input values.
        EXPECT_TRUE(
            std::equal(b.begin() + c.out.size() * 2, b.end(), before.begin() + c.out.size() * 2));
    }
}

// Long buffers go through the block loop; every length and an odd address must still give
// the pair means, and leave the bytes after the output as they were.
TEST(PcmDownsample, LongBuffersMatchThePairMeans)
{
    for (std::size_t count = 1; count <= 300; ++count) {
        const samples in = pseudo_random(count, static_cast<std::uint32_t>(count) + 11);
        samples want(count / 2);
        for (std::size_t k = 0; k < want.size(); ++k)
            want[k] = static_cast<std::int16_t>((in[2 * k] + in[2 * k + 1]) / 2);
        for (std::size_t offset : {std::size_t{0}, std::size_t{1}}) {
            std::vector<unsigned char> b(offset + count * 2);
            std::memcpy(b.data() + offset, in.data(), count * 2);
            const auto before = b;
            ASSERT_EQ(audio_pcm_half_downsample(b.data() + offset, static_cast<int32_t>(count * 2)),
                      static_cast<int32_t>(want.size() * 2));
            ASSERT_EQ(from_bytes(b.data() + offset, want.size()), want)
                << count << " samples at offset " << offset;
            const std::size_t end = offset + want.size() * 2;
            ASSERT_TRUE(std::equal(b.begin() + end, b.end(), before.begin() + end));
        }
    }
}

TEST(PcmUpsampleInit, ZeroesAtMostTheRecord)
{
    struct {
        pcm_upsample_state st;
        std::int32_t guard;
    } mem;
    std::memset(&mem, 0x5a, sizeof mem);
    const std::int32_t guard = mem.guard;

    ASSERT_EQ(audio_pcm_double_upsample_init(&mem.st, 4), 0);
    EXPECT_EQ(mem.st.s0, 0);
    EXPECT_NE(mem.st.s1, 0);

    // A size larger than the record never writes past it.
    ASSERT_EQ(audio_pcm_double_upsample_init(&mem.st, 64), 0);
    const pcm_upsample_state zero{};
    EXPECT_EQ(std::memcmp(&mem.st, &zero, sizeof zero), 0);
    EXPECT_EQ(mem.guard, guard);
}

TEST(PcmUpsample, SilenceStaysSilent)
{
    const samples out = upsample(samples(1000, 0));
    EXPECT_EQ(out, samples(2000, 0));
}

// With the half-step rounding offset every DC level comes out exactly once the filter has
// settled (at most 154 output samples), including both full-scale levels.
TEST(PcmUpsample, EveryConstantLevelSettlesExactly)
{
    for (int level = -32768; level <= 32767; ++level) {
        const samples out = upsample(samples(96, static_cast<std::int16_t>(level)));
        for (std::size_t i = 160; i < out.size(); ++i)
            ASSERT_EQ(out[i], level) << "output " << i;
    }
}

TEST(PcmUpsample, MatchesReferenceOutputs)
{
    struct tc {
        const char *name;
        samples in;
        samples out;
    };
    const tc cases[] = {
        {"mixed",
         {-11300, -22780, -10651, 3498, -15841, 16045, -13027, -20646, 8410, -20507, 27052, -27109},
         {-160,  -1106, -3957, -9452, -16460, -21552, -20963, -13872, -4039, 2119, 425,    -6240,
          -8768, -1338, 8620,  5634,  -13378, -29331, -21831, 1894,   12848, -533, -14560, -4667}},
        // Full-scale steps overshoot inside the filter and saturate instead of wrapping.
        {"step up",
         {0, 0, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767},
         {0,     0,     0,     0,     462,   3206,  11005, 24148, 32767, 32767, 32767, 28092,
          28354, 32767, 32767, 32750, 29269, 31851, 32767, 32767, 30634, 31193, 32767, 32767}},
        {"step down",
         {0, 0, -32768, -32768, -32768, -32768, -32768, -32768, -32768, -32768, -32768, -32768},
         {0,      0,      0,      0,      -462,   -3205,  -11005, -24150,
          -32768, -32768, -32768, -28093, -28355, -32768, -32768, -32751,
          -29270, -31852, -32768, -32768, -30635, -31194, -32768, -32768}},
        {"swing",
         {-32768, -32768, -32768, -32768, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767},
         {-462,   -3206,  -11006, -24149, -32768, -32768, -32768, -28093,
          -27430, -28100, -14959, 15548,  32767,  32767,  32767,  22037,
          26075,  32767,  32767,  31107,  27007,  32532,  32767,  32767}},
        // This full-scale pattern drives the odd branch's last difference past the int32 range
        // at input 21. Plain 32-bit arithmetic would wrap there and emit garbage (-2367 where the
        // filter gives 17065); the stage saturates instead and UBSan sees no overflow.
        {"beyond int32",
         {32767, -32768, 32767, -32768, 32767,  -32768, 32767,  -32768, 32767,  -32768,
          32767, -32768, 32767, -32768, -32768, 32767,  -32768, 32767,  -32768, -32768,
          32767, 32767,  0,     0,      0,      0,      0,      0},
         {462,    3205,   10079,  17736,  15960,  -477,   -17465, -12839, 10274,  19261,
          -1660,  -21027, -6043,  20131,  12306,  -17842, -17207, 14891,  20971,  -11695,
          -23840, 8479,   26015,  -5365,  -27665, 2410,   28910,  357,    -30779, -9346,
          10405,  -30156, -32768, -6563,  32767,  32767,  -32768, -32768, 32767,  32767,
          -32768, -32768, -23251, 32767,  32767,  17065,  12046,  20386,  -562,   -20929,
          -4226,  17060,  5001,   -13797, -4457,  11486}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(upsample(c.in), c.out) << c.name;
}

TEST(PcmUpsample, BlocksCarryTheStream)
{
    const samples in = pseudo_random(480, 7);
    const samples whole = upsample(in);
    for (std::size_t first : {std::size_t{1}, std::size_t{7}, std::size_t{160}, std::size_t{479}}) {
        pcm_upsample_state st = fresh_state();
        samples out;
        for (auto [from, count] :
             {std::pair{std::size_t{0}, first}, std::pair{first, in.size() - first}}) {
            auto b = to_bytes(samples(in.begin() + from, in.begin() + from + count), count * 4);
            ASSERT_EQ(audio_pcm_double_upsample(b.data(), static_cast<int32_t>(count * 2), &st),
                      static_cast<int32_t>(count * 4));
            const samples part = from_bytes(b.data(), count * 2);
            out.insert(out.end(), part.begin(), part.end());
        }
        EXPECT_EQ(out, whole) << "split after " << first;
    }
}

TEST(PcmUpsample, OddLengthAndUnalignedBuffer)
{
    const samples in = pseudo_random(5, 3);
    const samples whole = upsample(in);

    // Five samples plus a half sample, one byte off alignment; the half sample is ignored and
    // the last two bytes of the 2 * len area are left alone.
    const int32_t len = 11;
    std::vector<unsigned char> b(1 + 2 * len, 0xee);
    std::memcpy(b.data() + 1, in.data(), 10);
    pcm_upsample_state st = fresh_state();
    ASSERT_EQ(audio_pcm_double_upsample(b.data() + 1, len, &st), 20);
    EXPECT_EQ(from_bytes(b.data() + 1, 10), whole);
    EXPECT_EQ(b[21], 0xee);
    EXPECT_EQ(b[22], 0xee);

    // A lone byte is no sample: nothing is written and the state stays.
    const pcm_upsample_state before = st;
    unsigned char one[2] = {0x11, 0x22};
    EXPECT_EQ(audio_pcm_double_upsample(one, 1, &st), 0);
    EXPECT_EQ(one[0], 0x11);
    EXPECT_EQ(one[1], 0x22);
    EXPECT_EQ(std::memcmp(&st, &before, sizeof st), 0);
}

} // namespace
