// The fast paths of the PCM converters against the plain algorithm: the upsampler's 32-bit
// steps (plain and NEON) against its 64-bit stages, sample for sample and register for
// register, and the NEON downsampler against the plain loop. Under qemu-arm this runs with
// NEON and again on a core without it.
#include "talo/misc/pcm_paths.h"

#include <talo/pcm.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;
using upsample_fn = bool (*)(const unsigned char *, std::size_t, unsigned char *,
                             pcm_upsample_state &);

struct path {
    const char *name;
    upsample_fn fn;
    bool (*supported)();
};

bool always()
{
    return true;
}

const path paths[] = {
    {"32-bit", talo::pcm::upsample_32, always},
    {"neon", talo::pcm::upsample_32_neon, talo::pcm::neon_supported},
};

// n samples of a tone with noise at the given peak, as little-endian bytes; a peak of
// 32767 or more gives a full-scale square wave with random flips.
bytes signal(std::mt19937 &rng, std::size_t n, int peak)
{
    bytes b(2 * n);
    double phase = (rng() % 1000) / 1000.0;
    const double step = 0.02 + (rng() % 1000) / 4000.0;
    for (std::size_t i = 0; i < n; ++i) {
        int v;
        if (peak >= 32767) {
            v = (rng() % 3 == 0) ? -32768 : 32767;
        } else {
            phase += step;
            const int noise = static_cast<int>(rng() % 201) - 100;
            v = static_cast<int>(peak * 0.9 * ((phase - static_cast<int>(phase)) * 2 - 1)) + noise;
            v = v > peak ? peak : (v < -peak ? -peak : v);
        }
        const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
        b[2 * i] = static_cast<unsigned char>(u & 0xFF);
        b[2 * i + 1] = static_cast<unsigned char>(u >> 8);
    }
    return b;
}

// Registers as a stream leaves them: a fresh state run over some samples.
pcm_upsample_state state_after(std::mt19937 &rng, int peak)
{
    pcm_upsample_state s{};
    const std::size_t n = rng() % 50;
    const bytes in = signal(rng, n, peak);
    bytes out(4 * n);
    talo::pcm::upsample_wide(in.data(), n, out.data(), s);
    return s;
}

std::string registers(const pcm_upsample_state &s)
{
    return std::to_string(s.s0) + " " + std::to_string(s.s1) + " " + std::to_string(s.s2) + " " +
           std::to_string(s.s3) + " " + std::to_string(s.s4) + " " + std::to_string(s.s5) + " " +
           std::to_string(s.s6) + " " + std::to_string(s.s7);
}

class UpsamplePath : public testing::TestWithParam<path> {
protected:
    void SetUp() override
    {
        if (!GetParam().supported())
            GTEST_SKIP() << "this CPU has no " << GetParam().name << " path";
    }
};

// Every run the 32-bit steps accept gives the 64-bit stages' samples and registers; quiet and
// loud-but-not-full input is always accepted, and full-scale input is refused before it
// wraps (the refused runs are those the wide stages had to saturate, or near them).
TEST_P(UpsamplePath, AcceptedRunsEqualTheWideStages)
{
    std::mt19937 rng(2024);
    int accepted_loud = 0, refused_full = 0;
    for (int peak : {0, 1, 300, 8000, 16000, 24000, 32767}) {
        for (std::size_t n = 1; n <= 140; ++n) {
            pcm_upsample_state start = state_after(rng, peak);
            // Only loud streams leave registers the steps do not start from.
            if (!talo::pcm::registers_fit_32(start)) {
                ASSERT_GT(peak, 16000);
                continue;
            }
            const bytes in = signal(rng, n, peak);
            bytes want(4 * n, 0xAA), got(4 * n + 1, 0xAA);
            pcm_upsample_state ws = start, gs = start;
            talo::pcm::upsample_wide(in.data(), n, want.data(), ws);
            // One byte off alignment on the output: stores must not care.
            const bool ok = GetParam().fn(in.data(), n, got.data() + 1, gs);
            if (peak <= 16000) {
                ASSERT_TRUE(ok) << "peak " << peak << ", " << n << " samples";
            }
            if (!ok) {
                refused_full += peak == 32767;
                continue;
            }
            accepted_loud += peak >= 24000;
            ASSERT_EQ(bytes(got.begin() + 1, got.end()), want)
                << "peak " << peak << ", " << n << " samples";
            ASSERT_EQ(std::memcmp(&gs, &ws, sizeof gs), 0)
                << "peak " << peak << ", " << n << " samples: " << registers(gs) << " want "
                << registers(ws);
        }
    }
    EXPECT_GT(accepted_loud, 0);
    EXPECT_GT(refused_full, 0);
}

// The pattern that drives the odd branch's last difference past the int32 range, where
// wrapping 32-bit arithmetic goes wrong: the steps must refuse it.
TEST_P(UpsamplePath, RefusesWhatWouldWrap)
{
    const std::int16_t pattern[] = {32767,  -32768, 32767,  -32768, 32767,  -32768, 32767,
                                    -32768, 32767,  -32768, 32767,  -32768, 32767,  -32768,
                                    -32768, 32767,  -32768, 32767,  -32768, -32768, 32767,
                                    32767,  0,      0,      0,      0,      0,      0};
    const std::size_t n = std::size(pattern);
    bytes in(2 * n), out(4 * n);
    std::memcpy(in.data(), pattern, sizeof pattern);
    pcm_upsample_state s{};
    EXPECT_FALSE(GetParam().fn(in.data(), n, out.data(), s));
}

INSTANTIATE_TEST_SUITE_P(Paths, UpsamplePath, testing::ValuesIn(paths),
                         [](const testing::TestParamInfo<path> &p) {
                             return std::string(p.param.name == std::string("neon") ? "neon"
                                                                                    : "plain");
                         });

// The converter itself (runs, copies of runs whose output reaches their input, redoing
// refused runs) against the wide stages over a whole stream, in blocks of every length up
// to 700 samples, with loud bursts inside quiet ones and an odd buffer address.
TEST(PcmUpsampleStream, EqualsTheWideStagesBlockByBlock)
{
    std::mt19937 rng(99);
    pcm_upsample_state ours{}, wide{};
    for (std::size_t n = 1; n <= 700; n += (n < 140 ? 1 : 7)) {
        const int peaks[] = {40, 9000, 20000, 32767};
        bytes in = signal(rng, n, peaks[rng() % 4]);
        if (n > 10 && rng() % 2 == 0) {
            const bytes burst = signal(rng, n / 3, 32767);
            std::memcpy(in.data() + 2 * (rng() % (n - n / 3)), burst.data(), burst.size());
        }
        bytes want(4 * n);
        talo::pcm::upsample_wide(in.data(), n, want.data(), wide);
        bytes buf(4 * n + 1);
        std::memcpy(buf.data() + 1, in.data(), in.size());
        ASSERT_EQ(audio_pcm_double_upsample(buf.data() + 1, static_cast<int32_t>(2 * n), &ours),
                  static_cast<int32_t>(4 * n));
        ASSERT_EQ(bytes(buf.begin() + 1, buf.end()), want) << n << " samples";
        ASSERT_EQ(std::memcmp(&ours, &wide, sizeof ours), 0) << n << " samples";
    }
}

// Registers no stream reaches (a state the caller filled itself) take the wide stages.
TEST(PcmUpsampleStream, RegistersOutsideTheRangeTakeTheWideStages)
{
    std::mt19937 rng(5);
    for (int n = 0; n < 200; ++n) {
        pcm_upsample_state ours;
        for (std::int32_t *r :
             {&ours.s0, &ours.s1, &ours.s2, &ours.s3, &ours.s4, &ours.s5, &ours.s6, &ours.s7})
            *r = static_cast<std::int32_t>(rng());
        pcm_upsample_state wide = ours;
        const bytes in = signal(rng, 100, 12000);
        bytes want(400), buf(400);
        talo::pcm::upsample_wide(in.data(), 100, want.data(), wide);
        std::memcpy(buf.data(), in.data(), in.size());
        ASSERT_EQ(audio_pcm_double_upsample(buf.data(), 200, &ours), 400);
        ASSERT_EQ(buf, want) << registers(wide);
        ASSERT_EQ(std::memcmp(&ours, &wide, sizeof ours), 0);
    }
}

TEST(PcmDownsamplePaths, NeonEqualsThePlainLoop)
{
    if (!talo::pcm::neon_supported())
        GTEST_SKIP() << "this CPU has no NEON";
    std::mt19937 rng(8);
    for (std::size_t pairs = 0; pairs <= 300; ++pairs) {
        for (std::size_t offset : {std::size_t{0}, std::size_t{1}}) {
            bytes b(offset + 4 * pairs + 3);
            for (auto &v : b)
                v = static_cast<unsigned char>(rng());
            // Extremes too: the halving add must not overflow.
            if (pairs % 5 == 0)
                for (std::size_t i = offset; i + 1 < b.size(); i += 2)
                    b[i + 1] = (rng() % 2) ? 0x80 : 0x7F;
            bytes plain = b;
            talo::pcm::downsample_plain(plain.data() + offset, pairs);
            talo::pcm::downsample_neon(b.data() + offset, pairs);
            ASSERT_EQ(b, plain) << pairs << " pairs at offset " << offset;
        }
    }
}

} // namespace
