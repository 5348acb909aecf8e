// Throughput of crc16 and the Internet checksum on a 64 KiB buffer, each against zlib's
// crc32 over the same buffer (the checksum a user would otherwise reach for).

#include <talo/bytes.h>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr std::size_t buffer_size = 64 * 1024;

const std::vector<uint8_t> &buffer()
{
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> v(buffer_size);
        std::mt19937 rng(0x5eed);
        for (auto &b : v)
            b = static_cast<uint8_t>(rng());
        return v;
    }();
    return data;
}

void crc16_ours(benchmark::State &state)
{
    const auto &data = buffer();
    for (auto _ : state) {
        uint16_t crc = crc16(data.data(), static_cast<int32_t>(data.size()));
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(data.size()));
}

void checksum_ours(benchmark::State &state)
{
    const auto &data = buffer();
    for (auto _ : state) {
        uint16_t sum = checksum(data.data(), static_cast<uint32_t>(data.size()));
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(data.size()));
}

void zlib_crc32(benchmark::State &state)
{
    const auto &data = buffer();
    for (auto _ : state) {
        uLong crc = crc32(0L, data.data(), static_cast<uInt>(data.size()));
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(data.size()));
}

} // namespace

BENCHMARK(crc16_ours)->Name("crc16_64KiB/ours");
BENCHMARK(zlib_crc32)->Name("crc16_64KiB/ref_zlib_crc32");
BENCHMARK(checksum_ours)->Name("checksum_64KiB/ours");
BENCHMARK(zlib_crc32)->Name("checksum_64KiB/ref_zlib_crc32");

BENCHMARK_MAIN();
