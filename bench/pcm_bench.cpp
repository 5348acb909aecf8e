// PCM resampling by two on one 40 ms voice block (320 samples at 8 kHz); units are input
// samples. Every side first brings the block into its work buffer, as a caller reading
// audio into it would, and converts it there.
//
// Upsampling: against a float implementation of the same two-branch all-pass half-band
// filter in the same in-place form; its outputs differ from our fixed-point ones by
// rounding, and the largest difference is reported beside the time.
// Downsampling: against the in-place loop a user would write, and against pair averaging
// into a second buffer, which the compiler vectorises freely.
#include "bench/harness/bench.h"

#include <talo/pcm.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

constexpr std::size_t block_samples = 320;

using block = std::array<std::int16_t, block_samples>;

// A 440 Hz tone with a little noise, as a microphone would deliver it.
block voice_block()
{
    block s{};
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

// The interpolator in float: per branch three first-order all-pass sections
// y = x[n-1] + a (x[n] - y[n-1]) with a = c / 2^14, the half-step offset on the input and
// the output floored and saturated, as the fixed-point filter does. In samples, not 2^14
// steps, and without the fixed-point rounding of each section's difference.
class float_upsampler {
public:
    void reset() { reg_ = {}; }

    // Converts n samples at the front of buf (room for 2n) in place.
    void run(std::int16_t *buf, std::size_t n)
    {
        std::int16_t *input = buf + n;
        std::memmove(input, buf, n * sizeof *buf);
        for (std::size_t i = 0; i < n; ++i) {
            const float x = input[i];
            buf[2 * i] = branch(x, even_, reg_[4], reg_[5], reg_[6], reg_[7]);
            buf[2 * i + 1] = branch(x, odd_, reg_[0], reg_[1], reg_[2], reg_[3]);
        }
    }

private:
    static std::int16_t branch(float x, const std::array<float, 3> &a, float &r0, float &r1,
                               float &r2, float &r3)
    {
        const float t0 = x + 0.5f;
        const float t1 = r0 + a[0] * (t0 - r1);
        r0 = t0;
        const float t2 = r1 + a[1] * (t1 - r2);
        r1 = t1;
        const float t3 = r2 + a[2] * (t2 - r3);
        r2 = t2;
        r3 = t3;
        const float y = std::floor(t3);
        return static_cast<std::int16_t>(y > 32767.0f ? 32767.0f : (y < -32768.0f ? -32768.0f : y));
    }

    static constexpr float scale = 1.0f / 16384.0f;
    static constexpr std::array<float, 3> even_{821 * scale, 6110 * scale, 12382 * scale};
    static constexpr std::array<float, 3> odd_{3050 * scale, 9368 * scale, 15063 * scale};
    std::array<float, 8> reg_{};
};

struct fixture {
    const block source = voice_block();
    std::array<std::int16_t, 2 * block_samples> buf{};
    std::array<std::int16_t, block_samples / 2> out{};
    pcm_upsample_state state{};
    float_upsampler float_filter;

    void load() { std::memcpy(buf.data(), source.data(), sizeof source); }

    std::string_view front(std::size_t samples) const
    {
        return {reinterpret_cast<const char *>(buf.data()), samples * 2};
    }
};

void add_upsample()
{
    auto f = std::make_shared<fixture>();
    bench::bench_case c;
    c.name = "pcm_upsample_320";
    c.counted_in = bench::unit::sample;
    c.units = block_samples;
    c.note = "voice block, in place from a fresh state; reference: the same filter in float";
    c.deviation = bench::max_sample_difference;
    c.max_deviation = 4;
    c.sides.push_back({"ours", [f] {
                           f->load();
                           audio_pcm_double_upsample_init(&f->state, sizeof f->state);
                           audio_pcm_double_upsample(
                               f->buf.data(), static_cast<int32_t>(sizeof f->source), &f->state);
                           return f->front(2 * block_samples);
                       }});
    c.sides.push_back({"ref_float_filter", [f] {
                           f->load();
                           f->float_filter.reset();
                           f->float_filter.run(f->buf.data(), block_samples);
                           return f->front(2 * block_samples);
                       }});
    bench::add(std::move(c));
}

void add_downsample()
{
    auto f = std::make_shared<fixture>();
    bench::bench_case c;
    c.name = "pcm_downsample_320";
    c.counted_in = bench::unit::sample;
    c.units = block_samples;
    c.note = "voice block; references: the plain in-place loop, pair averaging into a second "
             "buffer";
    c.sides.push_back({"ours", [f] {
                           f->load();
                           audio_pcm_half_downsample(f->buf.data(),
                                                     static_cast<int32_t>(sizeof f->source));
                           return f->front(block_samples / 2);
                       }});
    c.sides.push_back({"ref_in_place_loop", [f] {
                           f->load();
                           std::int16_t *s = f->buf.data();
                           for (std::size_t k = 0; k < block_samples / 2; ++k)
                               s[k] = static_cast<std::int16_t>((s[2 * k] + s[2 * k + 1]) / 2);
                           return f->front(block_samples / 2);
                       }});
    c.sides.push_back({"ref_second_buffer", [f] {
                           f->load();
                           const std::int16_t *s = f->buf.data();
                           for (std::size_t k = 0; k < block_samples / 2; ++k)
                               f->out[k] = static_cast<std::int16_t>((s[2 * k] + s[2 * k + 1]) / 2);
                           return std::string_view(reinterpret_cast<const char *>(f->out.data()),
                                                   sizeof f->out);
                       }});
    bench::add(std::move(c));
}

} // namespace

void bench::register_cases()
{
    add_upsample();
    add_downsample();
}
