// The paths of the Internet checksum: the vector paths sum exactly what the plain word loop
// sums, the plain loop for CPUs without vectors what decides the checksum.
#include "talo/misc/checksum_wide.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using talo::csum::wide_path;

uint64_t plain_sum(const uint8_t *p, std::size_t n)
{
    uint64_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2) {
        uint16_t w;
        std::memcpy(&w, p + i, 2);
        sum += w;
    }
    return sum;
}

struct path {
    const char *name;
    wide_path (*get)();
};

const path paths[] = {
    {"sse2", talo::csum::sse2_path},
    {"avx2", talo::csum::avx2_path},
    {"neon", talo::csum::neon_path},
};

class ChecksumPath : public testing::TestWithParam<path> {
protected:
    void SetUp() override
    {
        wide = GetParam().get();
        if (wide.sum == nullptr)
            GTEST_SKIP() << "no " << GetParam().name << " path on this CPU";
    }
    wide_path wide{};
};

TEST_P(ChecksumPath, RandomBlocksAtAnyAlignment)
{
    std::mt19937 rng(31);
    std::vector<uint8_t> data(64 * 1024 + 8);
    for (auto &b : data)
        b = static_cast<uint8_t>(rng());
    for (int i = 0; i < 200; ++i) {
        const std::size_t blocks = rng() % (64 * 1024 / wide.block);
        const std::size_t offset = rng() % 8;
        const std::size_t n = blocks * wide.block;
        ASSERT_EQ(wide.sum(data.data() + offset, n), plain_sum(data.data() + offset, n))
            << "offset " << offset << " blocks " << blocks;
    }
}

// The words around the top bit, where a signed reading of the words goes wrong, and all
// ones over more than one chunk of lanes (the lanes are widened every 32767 steps).
TEST_P(ChecksumPath, ExtremeWordsAndLongRuns)
{
    for (uint16_t w : {0x0000, 0x7FFF, 0x8000, 0x8001, 0xFFFF}) {
        const std::size_t n = 32768 * wide.block + 3 * wide.block;
        std::vector<uint16_t> words(n / 2, w);
        const auto *p = reinterpret_cast<const uint8_t *>(words.data());
        ASSERT_EQ(wide.sum(p, n), static_cast<uint64_t>(w) * (n / 2)) << "word " << w;
    }
}

// The sum of the words with an odd last byte as a word of its own, as checksum() takes it.
uint64_t plain_sum_any(const uint8_t *p, std::size_t n)
{
    return plain_sum(p, n) + ((n & 1) != 0 ? p[n - 1] : 0);
}

// Any length: the whole vectors, the one masked step over the bytes after them (which
// reaches back over bytes already summed) and an odd last byte; shorter than a vector, the
// plain loop.
TEST_P(ChecksumPath, AnyLengthAtAnyAlignment)
{
    std::mt19937 rng(47);
    std::vector<uint8_t> data(8 * wide.block * 8 + 16);
    for (auto &b : data)
        b = static_cast<uint8_t>(rng());
    for (std::size_t offset = 0; offset < 8; ++offset)
        for (std::size_t n = 0; n + offset + 8 <= data.size(); ++n)
            ASSERT_EQ(wide.sum(data.data() + offset, n), plain_sum_any(data.data() + offset, n))
                << "offset " << offset << " length " << n;
}

// Runs of several chunks that end in a tail, with the words that push the lanes furthest
// either way, and an odd last byte of 0xFF.
TEST_P(ChecksumPath, LongRunsWithATail)
{
    for (uint16_t w : {0x0000, 0x8000, 0xFFFF}) {
        for (const std::size_t n : {std::size_t{32000 * 64 * 2 + 6}, std::size_t{32000 * 64 + 7}}) {
            std::vector<uint16_t> words(n / 2 + 1, w);
            auto *p = reinterpret_cast<uint8_t *>(words.data());
            if ((n & 1) != 0)
                p[n - 1] = 0xFF;
            ASSERT_EQ(wide.sum(p, n), plain_sum_any(p, n)) << "word " << w << " length " << n;
        }
    }
}

// The loop for CPUs without vectors sums 32-bit words: not the words' sum, but the same
// modulo 0xFFFF and zero only for zero data, which is what the checksum keeps of it.
TEST(ChecksumPlain, CongruentToTheWordSum)
{
    std::mt19937 rng(53);
    std::vector<uint8_t> data(512);
    for (auto &b : data)
        b = static_cast<uint8_t>(rng());
    for (std::size_t offset = 0; offset < 4; ++offset)
        for (std::size_t n = 0; n + offset <= data.size(); ++n) {
            const uint64_t got = talo::csum::sum_plain(data.data() + offset, n);
            const uint64_t want = plain_sum_any(data.data() + offset, n);
            ASSERT_EQ(got % 0xFFFF, want % 0xFFFF) << "offset " << offset << " length " << n;
            ASSERT_EQ(got == 0, want == 0) << "offset " << offset << " length " << n;
        }
}

INSTANTIATE_TEST_SUITE_P(Paths, ChecksumPath, testing::ValuesIn(paths),
                         [](const testing::TestParamInfo<path> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
