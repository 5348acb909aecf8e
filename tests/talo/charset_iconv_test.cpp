// The GB2312 tables checked against glibc iconv, character by character and row by row.
#include <talo/charset.h>

#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

// One glibc conversion descriptor for the life of a test.
class Iconv {
  public:
    Iconv(const char *to, const char *from) : cd_(iconv_open(to, from)) {}
    ~Iconv()
    {
        if (ok())
            iconv_close(cd_);
    }
    Iconv(const Iconv &) = delete;
    Iconv &operator=(const Iconv &) = delete;

    bool ok() const
    {
        return cd_ != reinterpret_cast<iconv_t>(-1);
    }

    // The whole input converted, or nothing when iconv rejects any of it.
    std::optional<std::string> convert(const std::string &in)
    {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        std::string out(in.size() * 4 + 16, '\0');
        char *src = const_cast<char *>(in.data());
        size_t src_left = in.size();
        char *dst = out.data();
        size_t dst_left = out.size();
        if (iconv(cd_, &src, &src_left, &dst, &dst_left) == static_cast<size_t>(-1) ||
            src_left != 0) {
            return std::nullopt;
        }
        out.resize(out.size() - dst_left);
        return out;
    }

  private:
    iconv_t cd_;
};

std::string pair(int row, int cell)
{
    return std::string{static_cast<char>(row), static_cast<char>(cell)};
}

std::string ucs2(uint16_t u)
{
    return std::string{static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
}

std::string ourGbToUcs2(const std::string &gb)
{
    uint8_t out[8];
    const int32_t n =
        charsetGB2312ToUCS2String(out, sizeof out, gb.data(), static_cast<int32_t>(gb.size()));
    return n >= 2 ? std::string(reinterpret_cast<char *>(out), static_cast<size_t>(n - 2)) : "?";
}

std::string ourUcs2ToGb(uint16_t u)
{
    const uint8_t in[4] = {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), 0, 0};
    char out[8];
    const int32_t n = charsetUCS2ToGB2312String(out, sizeof out, in);
    return n >= 1 ? std::string(out, static_cast<size_t>(n - 1)) : "?";
}

TEST(CharsetIconv, EveryGb2312CodeBothWays)
{
    Iconv to_ucs2("UCS-2LE", "GB2312");
    Iconv to_gb("GB2312", "UCS-2LE");
    ASSERT_TRUE(to_ucs2.ok() && to_gb.ok());
    int defined = 0;
    for (int row = 0xA1; row <= 0xF7; ++row) {
        for (int cell = 0xA1; cell <= 0xFE; ++cell) {
            const std::string gb = pair(row, cell);
            const std::optional<std::string> want = to_ucs2.convert(gb);
            if (!want) {
                EXPECT_EQ(ourGbToUcs2(gb), "") << std::hex << row << ' ' << cell;
                continue;
            }
            ++defined;
            ASSERT_EQ(want->size(), 2u);
            EXPECT_EQ(ourGbToUcs2(gb), *want) << std::hex << row << ' ' << cell;
            const auto u = static_cast<uint16_t>(static_cast<uint8_t>((*want)[0]) |
                                                 static_cast<uint8_t>((*want)[1]) << 8);
            EXPECT_EQ(to_gb.convert(*want), gb);
            EXPECT_EQ(ourUcs2ToGb(u), gb) << std::hex << u;
        }
    }
    EXPECT_EQ(defined, 7445);
}

TEST(CharsetIconv, EveryUcs2ValueToGb2312)
{
    Iconv to_gb("GB2312", "UCS-2LE");
    ASSERT_TRUE(to_gb.ok());
    for (uint32_t u = 1; u <= 0xFFFF; ++u) {
        const std::optional<std::string> want = to_gb.convert(ucs2(static_cast<uint16_t>(u)));
        EXPECT_EQ(ourUcs2ToGb(static_cast<uint16_t>(u)), want.value_or("\xFF\xFF"))
            << std::hex << u;
    }
}

TEST(CharsetIconv, RowsThroughTheHubMatchIconv)
{
    Iconv gb_to_utf8("UTF-8", "GB2312");
    ASSERT_TRUE(gb_to_utf8.ok());
    for (int row = 0xA1; row <= 0xF7; ++row) {
        std::string gb = "r:";
        for (int cell = 0xA1; cell <= 0xFE; ++cell) {
            if (gb_to_utf8.convert(pair(row, cell)))
                gb += pair(row, cell);
        }
        const std::string utf8 = gb_to_utf8.convert(gb).value();
        char out[512];
        const int32_t to_utf8 =
            charsetGB2312ToUTF8String(out, sizeof out, gb.data(), static_cast<int32_t>(gb.size()));
        EXPECT_EQ(std::string(out, static_cast<size_t>(to_utf8 - 1)), utf8) << std::hex << row;
        const int32_t to_gb = charsetUTF8ToGB2312String(out, sizeof out, utf8.data(),
                                                        static_cast<int32_t>(utf8.size()));
        EXPECT_EQ(std::string(out, static_cast<size_t>(to_gb - 1)), gb) << std::hex << row;
    }
}

} // namespace
