// PCM resampling by two on one 40 ms voice block (320 samples at 8 kHz), against the plain
// loops a user would otherwise write. Items are input samples.
#include <talo/pcm.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

constexpr std::size_t block_samples = 320;

// A 440 Hz tone with a little noise, as a microphone would deliver it.
std::array<std::int16_t, block_samples> voice_block()
{
    std::array<std::int16_t, block_samples> s{};
    std::uint32_t seed = 1;
    for (std::size_t i = 0; i < s.size(); ++i) {
        seed = seed * 1103515245u + 12345u;
        const double tone =
            12000.0 * std::sin(2.0 * 3.14159265358979 * 440.0 * static_cast<double>(i) / 8000.0);
        s[i] = static_cast<std::int16_t>(
            tone + static_cast<double>(static_cast<std::int16_t>(seed >> 16) / 16));
    }
    return s;
}

// Streaming linear interpolation: each new sample is preceded by the midpoint to the last one.
void ref_linear_interp(const std::int16_t *in, std::size_t n, std::int16_t *out, std::int16_t &prev)
{
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = static_cast<std::int16_t>((prev + in[i]) / 2);
        out[2 * i + 1] = in[i];
        prev = in[i];
    }
}

void ref_pair_average(const std::int16_t *in, std::size_t n, std::int16_t *out)
{
    for (std::size_t k = 0; k < n / 2; ++k)
        out[k] = static_cast<std::int16_t>((in[2 * k] + in[2 * k + 1]) / 2);
}

// Ours works in place, so each round first brings the block into the work buffer, as a
// caller reading audio into it would; the copy is counted against ours.
void upsample_ours(benchmark::State &state)
{
    const auto src = voice_block();
    std::array<std::int16_t, 2 * block_samples> buf{};
    pcm_upsample_state st;
    audio_pcm_double_upsample_init(&st, sizeof st);
    for (auto _ : state) {
        std::memcpy(buf.data(), src.data(), sizeof src);
        benchmark::DoNotOptimize(
            audio_pcm_double_upsample(buf.data(), static_cast<int32_t>(sizeof src), &st));
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * block_samples);
}

void upsample_ref(benchmark::State &state)
{
    const auto src = voice_block();
    std::array<std::int16_t, 2 * block_samples> out{};
    std::int16_t prev = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(src.data());
        ref_linear_interp(src.data(), src.size(), out.data(), prev);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * block_samples);
}

void downsample_ours(benchmark::State &state)
{
    const auto src = voice_block();
    std::array<std::int16_t, block_samples> buf{};
    for (auto _ : state) {
        std::memcpy(buf.data(), src.data(), sizeof src);
        benchmark::DoNotOptimize(
            audio_pcm_half_downsample(buf.data(), static_cast<int32_t>(sizeof src)));
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * block_samples);
}

void downsample_ref(benchmark::State &state)
{
    const auto src = voice_block();
    std::array<std::int16_t, block_samples / 2> out{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(src.data());
        ref_pair_average(src.data(), src.size(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * block_samples);
}

} // namespace

BENCHMARK(upsample_ours)->Name("pcm_upsample_320/ours");
BENCHMARK(upsample_ref)->Name("pcm_upsample_320/ref_linear_interp");
BENCHMARK(downsample_ours)->Name("pcm_downsample_320/ours");
BENCHMARK(downsample_ref)->Name("pcm_downsample_320/ref_pair_average");

BENCHMARK_MAIN();
