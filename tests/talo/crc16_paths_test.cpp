// The carry-less-multiply folding paths of crc16 against the byte-at-a-time table loop.
#include "talo/misc/crc16_fold.h"

#include <talo/bytes.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using talo::crc::crc16_fn;

// One row per implementation under test. The name ends up in the generated test name, so it must
// be unique and made only of letters, digits and underscores.
struct path {
    const char *name;
    crc16_fn fn;
    bool (*supported)();
};

// Lets the portable row carry a real predicate, so SetUp() can call supported() on any row without
// a null check.
bool always()
{
    return true;
}

const path paths[] = {
    {"sliced", talo::crc::crc16_sliced, always},
    {"clmul", talo::crc::crc16_clmul, talo::crc::clmul_supported},
    {"neon", talo::crc::crc16_neon, talo::crc::neon_supported},
};

class Crc16Path : public testing::TestWithParam<path> {
protected:
    void SetUp() override
    {
        // A skip raised in SetUp() keeps the test body from running, so fn is not called on a CPU
        // that lacks its instructions.
        if (!GetParam().supported())
            GTEST_SKIP() << "this CPU has no " << GetParam().name << " path";
    }
};

std::vector<uint8_t> random_bytes(std::mt19937 &rng, std::size_t n)
{
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

TEST_P(Crc16Path, EveryLengthUpTo4096)
{
    std::mt19937 rng(77);
    // Three spare bytes: offset 3 with length 4096 ends exactly at byte 4099, the end of the
    // buffer.
    const auto data = random_bytes(rng, 4096 + 3);
    // Aligned and one byte past a word: the loads must not care.
    for (std::size_t offset : {std::size_t{0}, std::size_t{3}}) {
        for (std::size_t len = 0; len <= 4096; ++len) {
            const uint8_t *p = data.data() + offset;
            ASSERT_EQ(GetParam().fn(0, p, len), talo::crc::crc16_bytewise(0, p, len))
                << "offset " << offset << " length " << len;
        }
    }
}

TEST_P(Crc16Path, RandomBuffersAndRunningCrc)
{
    std::mt19937 rng(4242);
    for (int i = 0; i < 300; ++i) {
        // Rounds 0 to 199 draw lengths up to 4095, the last hundred up to 65535. Zero is possible
        // in both.
        const std::size_t len = rng() % (i < 200 ? 4096 : 65536);
        // The offset is at most 15, so 16 extra bytes keep offset + len inside the buffer.
        const auto data = random_bytes(rng, len + 16);
        const std::size_t offset = rng() % 16;
        const auto start = static_cast<uint16_t>(rng());
        ASSERT_EQ(GetParam().fn(start, data.data() + offset, len),
                  talo::crc::crc16_bytewise(start, data.data() + offset, len))
            << "start " << start << " offset " << offset << " length " << len;
    }
}

// Long runs of one byte value stress the fold constants: any wrong power of x shows up as
// a mismatch once the value repeats across a fold distance.
TEST_P(Crc16Path, UniformBuffers)
{
    for (int value : {0x00, 0x01, 0x80, 0xFF}) {
        const std::vector<uint8_t> data(9000, static_cast<uint8_t>(value));
        for (std::size_t len : {256, 257, 1023, 1024, 4111, 9000}) {
            // The start value must not be zero here: a CRC register at zero stays zero over zero
            // bytes, so the 0x00 buffer would match even with wrong constants.
            ASSERT_EQ(GetParam().fn(0xFFFF, data.data(), len),
                      talo::crc::crc16_bytewise(0xFFFF, data.data(), len))
                << "value " << value << " length " << len;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, Crc16Path, testing::ValuesIn(paths),
                         [](const testing::TestParamInfo<path> &info) {
                             return std::string(info.param.name);
                         });

TEST(Crc16Dispatch, ExportedFunctionTakesTheBestPathAndMatches)
{
    // The checks below fix the order of preference: clmul, then neon, then sliced.
    const crc16_fn best = talo::crc::crc16_best();
    if (talo::crc::clmul_supported())
        EXPECT_EQ(best, talo::crc::crc16_clmul);
    else if (talo::crc::neon_supported())
        EXPECT_EQ(best, talo::crc::crc16_neon);
    else
        EXPECT_EQ(best, talo::crc::crc16_sliced);

    std::mt19937 rng(9);
    const auto data = random_bytes(rng, 5000);
    // crc16() takes no start value, so the reference starts from 0.
    for (std::size_t len : {1, 255, 256, 4999, 5000})
        EXPECT_EQ(crc16(data.data(), static_cast<int32_t>(len)),
                  talo::crc::crc16_bytewise(0, data.data(), len))
            << len;
}

} // namespace
