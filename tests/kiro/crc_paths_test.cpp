// The folding paths of the frame CRC (PCLMULQDQ, VPCLMULQDQ, NEON) and the table loop, each in its
// summing and its copying form, against the byte-at-a-time table loop. Under qemu-arm this
// runs with NEON and again on a core without it.
#include "kiro/frame/crc_paths.h"

#include "kiro/frame/crc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using kiro::frame::crc_update_bytewise;

struct path {
    const char *name;
    kiro::frame::crc_update_fn update;
    kiro::frame::crc_copy_fn copy;
    bool (*supported)();
};

bool always()
{
    return true;
}

const path paths[] = {
    {"sliced", kiro::frame::crc_update_sliced, kiro::frame::crc_copy_sliced, always},
    {"clmul", kiro::frame::crc_update_clmul, kiro::frame::crc_copy_clmul,
     kiro::frame::clmul_supported},
    {"neon", kiro::frame::crc_update_neon, kiro::frame::crc_copy_neon, kiro::frame::neon_supported},
    {"vclmul256", kiro::frame::crc_update_vclmul256, kiro::frame::crc_copy_vclmul256,
     kiro::frame::vclmul256_supported},
    {"vclmul512", kiro::frame::crc_update_vclmul512, kiro::frame::crc_copy_vclmul512,
     kiro::frame::vclmul512_supported},
};

class CrcPath : public testing::TestWithParam<path> {
protected:
    void SetUp() override
    {
        if (!GetParam().supported())
            GTEST_SKIP() << "this CPU has no " << GetParam().name << " path";
    }

    // The copying form on len bytes at src: the same running value as the summing form,
    // the bytes copied, nothing written around them.
    void check_copy(std::uint32_t start, const std::uint8_t *src, std::size_t len,
                    std::size_t dst_offset)
    {
        std::vector<std::uint8_t> dst(len + dst_offset + 16, 0xC5);
        const std::uint32_t got = GetParam().copy(start, dst.data() + dst_offset, src, len);
        ASSERT_EQ(got, crc_update_bytewise(start, src, len)) << "copying " << len;
        std::vector<std::uint8_t> want(len + dst_offset + 16, 0xC5);
        std::copy(src, src + len, want.begin() + static_cast<std::ptrdiff_t>(dst_offset));
        ASSERT_EQ(dst, want) << "copying " << len;
    }
};

std::vector<std::uint8_t> random_bytes(std::mt19937 &rng, std::size_t n)
{
    std::vector<std::uint8_t> v(n);
    for (auto &b : v)
        b = static_cast<std::uint8_t>(rng());
    return v;
}

// Every length up to two frames' worth of fold steps, from the initial value and from a
// running one, aligned and one byte past a word.
TEST_P(CrcPath, EveryLengthUpTo1100)
{
    std::mt19937 rng(3);
    const auto data = random_bytes(rng, 1100 + 3);
    for (std::size_t offset : {std::size_t{0}, std::size_t{3}}) {
        for (std::size_t len = 0; len <= 1100; ++len) {
            const std::uint8_t *p = data.data() + offset;
            for (std::uint32_t start : {0xFFFFFFFFu, 0x12345678u ^ static_cast<std::uint32_t>(len)})
                ASSERT_EQ(GetParam().update(start, p, len), crc_update_bytewise(start, p, len))
                    << "offset " << offset << " length " << len << " start " << start;
            check_copy(0xFFFFFFFFu, p, len, len % 5);
        }
    }
}

TEST_P(CrcPath, RandomFramesUpToTheLargest)
{
    std::mt19937 rng(8216);
    for (int i = 0; i < 300; ++i) {
        const std::size_t len = rng() % (8216 + 1);
        const auto data = random_bytes(rng, len + 16);
        const std::size_t offset = rng() % 16;
        const auto start = static_cast<std::uint32_t>(rng());
        ASSERT_EQ(GetParam().update(start, data.data() + offset, len),
                  crc_update_bytewise(start, data.data() + offset, len))
            << "start " << start << " offset " << offset << " length " << len;
        check_copy(start, data.data() + offset, len, rng() % 16);
    }
}

// Runs of one byte value: a wrong power of x in a fold constant shows once the value repeats
// across a fold distance.
TEST_P(CrcPath, UniformBuffers)
{
    for (int value : {0x00, 0x01, 0x80, 0xFF}) {
        const std::vector<std::uint8_t> data(8300, static_cast<std::uint8_t>(value));
        for (std::size_t len : {64, 65, 127, 128, 256, 1024, 4111, 8216}) {
            ASSERT_EQ(GetParam().update(0xFFFFFFFFu, data.data(), len),
                      crc_update_bytewise(0xFFFFFFFFu, data.data(), len))
                << "value " << value << " length " << len;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, CrcPath, testing::ValuesIn(paths),
                         [](const testing::TestParamInfo<path> &info) {
                             return std::string(info.param.name);
                         });

// The CRC the frames use takes the best path this CPU has and gives the table's result; so
// does the step over a zeroed CRC field.
TEST(CrcDispatch, FrameCrcMatchesTheTable)
{
    std::mt19937 rng(11);
    const auto data = random_bytes(rng, 9000);
    for (std::size_t len : {0, 24, 88, 255, 256, 8216}) {
        EXPECT_EQ(kiro::frame::crc_update(0xFFFFFFFFu, data.data(), len),
                  crc_update_bytewise(0xFFFFFFFFu, data.data(), len))
            << len;
        std::vector<std::uint8_t> dst(len);
        EXPECT_EQ(kiro::frame::crc_copy(0xFFFFFFFFu, dst.data(), data.data(), len),
                  crc_update_bytewise(0xFFFFFFFFu, data.data(), len))
            << len;
        EXPECT_TRUE(std::equal(dst.begin(), dst.end(), data.begin())) << len;
    }
    const std::uint8_t zeros[4] = {};
    for (int i = 0; i < 1000; ++i) {
        const auto running = static_cast<std::uint32_t>(rng());
        ASSERT_EQ(kiro::frame::crc_update_zero32(running), crc_update_bytewise(running, zeros, 4))
            << running;
    }
}

} // namespace
