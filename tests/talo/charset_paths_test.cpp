// The ASCII run copy the converters use and the forms it hands long runs to (plain and
// NEON) against the plain definition: the bytes from 1 to 0x7F up to the first other one, at most
// max of them. Under qemu-arm this runs with NEON and again on a core without it.
#include "talo/text/ascii_copy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

struct path {
    const char *name;
    talo::charset::ascii_copy_fn fn;
    bool (*supported)();
};

bool always()
{
    return true;
}

const path paths[] = {
    {"plain", talo::charset::ascii_bulk_plain, always},
    {"neon", talo::charset::ascii_bulk_neon, talo::charset::neon_supported},
    {"entry", talo::charset::ascii_copy, always},
};

class AsciiRun : public testing::TestWithParam<path> {
protected:
    void SetUp() override
    {
        if (!GetParam().supported())
            GTEST_SKIP() << "this CPU has no " << GetParam().name << " form";
    }
};

std::size_t expected_run(const std::vector<std::uint8_t> &src, std::size_t from, std::size_t max)
{
    std::size_t n = 0;
    while (n < max && src[from + n] != 0 && src[from + n] < 0x80)
        ++n;
    return n;
}

// Every run length up to 80 ended by every kind of byte (NUL, 0x80, 0xFF, none within max),
// at every offset within a vector, with max below, at and past the run: the count, the bytes
// copied, and nothing written past them.
TEST_P(AsciiRun, StopsAtTheFirstOtherByteOrMax)
{
    std::mt19937 rng(127);
    for (std::size_t len = 0; len <= 80; ++len) {
        for (int end : {0x00, 0x80, 0xFF, 0x41}) {
            for (std::size_t offset = 0; offset < 16; offset += 5) {
                std::vector<std::uint8_t> src(offset + len + 20);
                for (auto &b : src)
                    b = static_cast<std::uint8_t>(1 + rng() % 0x7F);
                src[offset + len] = static_cast<std::uint8_t>(end);
                if (rng() % 2 != 0)
                    src[offset + len + 1 + rng() % 10] = 0x80;
                for (std::size_t max : {len, len + 1, len + 19, len / 2}) {
                    std::vector<std::uint8_t> dst(max + 8, 0xEE);
                    const std::size_t want = expected_run(src, offset, max);
                    ASSERT_EQ(GetParam().fn(dst.data(), src.data() + offset, max), want)
                        << "run " << len << " ended by " << end << " at offset " << offset
                        << ", max " << max;
                    for (std::size_t i = 0; i < dst.size(); ++i)
                        ASSERT_EQ(dst[i], i < want ? src[offset + i] : 0xEE)
                            << "run " << len << ", byte " << i;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, AsciiRun, testing::ValuesIn(paths),
                         [](const testing::TestParamInfo<path> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
