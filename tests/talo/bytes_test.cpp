/*
 * Checks the byte helpers of talo/bytes.h: CRC and checksum, MAC and hex text conversion, UTF-8
 * truncation and 64-bit byte order. The CRC and the checksum are each held against a slow, plain
 * implementation defined beside the tests, fed from fixed-seed generators so that a failing run
 * can be repeated, and also against fixed values, so that a mistake shared by both sides would
 * still show. The text helpers run through listed cases, and many output buffers are prefilled
 * with a marker that shows what a refused call left alone. The tests share no state, so their
 * order does not matter.
 */
#include <talo/bytes.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// ---- crc16 -------------------------------------------------------------------------------

// The CRC-16/ARC definition, one bit at a time.
uint16_t crc16_bitwise(const uint8_t *p, std::size_t n)
{
    uint16_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // 0xA001 is the polynomial 0x8005 with its bits reversed, so the register shifts right and
        // each byte enters at the low end. For the single byte 0x01 the eight steps give A001,
        // F001, D801, CC01, C601, C301, C181 and C0C1, the value expected in CheckValues.
        crc ^= p[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1u) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

// The generator comes by reference, so successive calls carry on its sequence; each byte is the
// low eight bits of one draw.
std::vector<uint8_t> random_bytes(std::mt19937 &rng, std::size_t n)
{
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

TEST(Crc16, CheckValues)
{
    EXPECT_EQ(crc16("123456789", 9), 0xBB3D);
    const uint8_t one = 0x01;
    EXPECT_EQ(crc16(&one, 1), 0xC0C1);
}

// Refused arguments give 0, which is also what the reference yields for empty input, so the result
// alone does not tell a caller which of the two happened.
TEST(Crc16, NullOrNonPositiveLengthGivesZero)
{
    EXPECT_EQ(crc16(nullptr, 9), 0);
    EXPECT_EQ(crc16("123456789", 0), 0);
    EXPECT_EQ(crc16("123456789", -1), 0);
    EXPECT_EQ(crc16("123456789", INT32_MIN), 0);
}

TEST(Crc16, MatchesTheBitwiseDefinitionOnRandomInput)
{
    std::mt19937 rng(1234);
    // The extra 16 bytes make room for the largest random span: offset 15 plus length 4096 ends at
    // 4111 of 4112.
    const auto data = random_bytes(rng, 4096 + 16);
    // Every length around the eight-byte blocks, at every alignment, then random spans.
    for (std::size_t offset = 0; offset < 8; ++offset) {
        for (std::size_t len = 1; len <= 40; ++len) {
            // ASSERT stops at the first mismatch, so one fault in a block path does not print a
            // failure for hundreds of spans.
            ASSERT_EQ(crc16(data.data() + offset, static_cast<int32_t>(len)),
                      crc16_bitwise(data.data() + offset, len))
                << "offset " << offset << " length " << len;
        }
    }
    for (int i = 0; i < 200; ++i) {
        const std::size_t offset = rng() % 16;
        const std::size_t len = 1 + rng() % 4096;
        ASSERT_EQ(crc16(data.data() + offset, static_cast<int32_t>(len)),
                  crc16_bitwise(data.data() + offset, len))
            << "offset " << offset << " length " << len;
    }
}

// ---- checksum ----------------------------------------------------------------------------

// RFC 1071 as written: 16-bit host-order words, every carry kept (64-bit accumulator).
uint16_t checksum_plain(const uint8_t *p, std::size_t n)
{
    uint64_t sum = 0;
    for (; n >= 2; n -= 2, p += 2) {
        uint16_t w;
        // Copied because p may be odd, where a read through a uint16_t pointer would be undefined;
        // the copy also keeps the host's byte order.
        std::memcpy(&w, p, 2);
        sum += w;
    }
    if (n == 1) {
        // Padding in memory order puts the zero after the byte on hosts of either endianness.
        const uint8_t last[2] = {*p, 0};
        uint16_t w;
        std::memcpy(&w, last, 2);
        sum += w;
    }
    // One fold can carry again: 0x1FFFF becomes 0x10000 and only then 1.
    while (sum > 0xFFFF)
        sum = (sum >> 16) + (sum & 0xFFFF);
    return static_cast<uint16_t>(~sum);
}

// The checksum as it lands in a packet: stored in host order, read as network bytes.
std::array<uint8_t, 2> wire(uint16_t sum)
{
    std::array<uint8_t, 2> b;
    std::memcpy(b.data(), &sum, 2);
    return b;
}

TEST(Checksum, KnownVectors)
{
    // The worked example of RFC 1071: one's-complement sum 0xDDF2, checksum bytes 22 0D.
    const uint8_t rfc[] = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
    EXPECT_EQ(wire(checksum(rfc, sizeof rfc)), (std::array<uint8_t, 2>{0x22, 0x0D}));

    // An odd final byte is the first byte of a word whose other byte is 0.
    const uint8_t odd[] = {0x00, 0x01, 0xF2};
    // The words are 0x0001 and 0xF200, their sum is 0xF201 and its complement 0x0DFE.
    EXPECT_EQ(wire(checksum(odd, sizeof odd)), (std::array<uint8_t, 2>{0x0D, 0xFE}));

    // No data sums to 0, whose complement is 0xFFFF; a null pointer counts as no data whatever the
    // length says.
    EXPECT_EQ(checksum(rfc, 0), 0xFFFF);
    EXPECT_EQ(checksum(nullptr, 100), 0xFFFF);
}

TEST(Checksum, MatchesThePlainAlgorithmOnRandomInput)
{
    std::mt19937 rng(99);
    // 9000 bytes cover the largest random span below, offset 7 plus length 8191.
    const auto data = random_bytes(rng, 9000);
    for (std::size_t offset = 0; offset < 4; ++offset) {
        for (std::size_t len = 0; len <= 40; ++len) {
            ASSERT_EQ(checksum(data.data() + offset, static_cast<uint32_t>(len)),
                      checksum_plain(data.data() + offset, len))
                << "offset " << offset << " length " << len;
        }
    }
    for (int i = 0; i < 200; ++i) {
        const std::size_t offset = rng() % 8;
        const std::size_t len = rng() % 8192;
        ASSERT_EQ(checksum(data.data() + offset, static_cast<uint32_t>(len)),
                  checksum_plain(data.data() + offset, len));
    }
}

// This is the check a receiver makes: once the field holds the complement of the sum of the rest,
// the total is 0xFFFF and its complement 0.
TEST(Checksum, DataWithItsChecksumSumsToZero)
{
    std::mt19937 rng(7);
    auto packet = random_bytes(rng, 1500);
    // The field must be zero while the sum is taken, or its old content would be counted. Offset
    // 10 is even, so the two bytes form exactly one word of the sum.
    packet[10] = packet[11] = 0;
    const uint16_t sum = checksum(packet.data(), static_cast<uint32_t>(packet.size()));
    // Stored in host order, the order in which the words are added, so no byte swap is needed.
    std::memcpy(&packet[10], &sum, 2);
    EXPECT_EQ(checksum(packet.data(), static_cast<uint32_t>(packet.size())), 0);
}

TEST(Checksum, LongBuffersKeepEveryCarry)
{
    // 256 KiB of 0xFF sums to 131072 * 0xFFFF, which no longer fits 32 bits; folded
    // correctly it is 0xFFFF and the checksum 0 (a 32-bit accumulator would give 1).
    const std::vector<uint8_t> ones(256 * 1024, 0xFF);
    EXPECT_EQ(checksum(ones.data(), static_cast<uint32_t>(ones.size())), 0);

    std::mt19937 rng(5);
    // The odd size puts a padded last byte behind a long run. About 1.5 million random words sum
    // to roughly twelve times 2^32, so carries past 32 bits occur here too.
    const auto big = random_bytes(rng, 3 * 1024 * 1024 + 1);
    EXPECT_EQ(checksum(big.data(), static_cast<uint32_t>(big.size())),
              checksum_plain(big.data(), big.size()));
}

// ---- MAC and hex text --------------------------------------------------------------------

TEST(MacToHex, ParsesWithOrWithoutDashes)
{
    const std::array<uint8_t, 6> expected{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    // Dashes may stand between some pairs and be absent between others, and text after the sixth
    // byte is ignored rather than refused.
    for (const char *text : {"00-1A-2B-3C-4D-5E", "001A2B3C4D5E", "00-1a-2b-3c-4d-5e",
                             "001A-2B3C-4D5E", "00-1A-2B-3C-4D-5E-FF"}) {
        SCOPED_TRACE(text);
        // Fresh for each spelling, so a call that stores nothing cannot pass on the bytes of the
        // one before.
        std::array<uint8_t, 6> mac{};
        EXPECT_EQ(mac_to_hex(text, mac.data()), 0);
        EXPECT_EQ(mac, expected);
    }
}

// Bytes are stored as they are parsed, so a failed call leaves a partly filled address. In
// "00-1A-2B-3C-4D-5" five pairs are complete and the lone digit stores nothing; callers must not
// use the output after -1.
TEST(MacToHex, RejectsOtherTextAndKeepsTheBytesAlreadyStored)
{
    struct test_case {
        const char *text;
        int stored; // bytes written before the fault
    };
    for (const test_case c :
         {test_case{"00:1A:2B:3C:4D:5E", 1}, test_case{"00-1A-2B", 3}, test_case{"", 0},
          test_case{"00--1A-2B-3C-4D-5E", 1}, test_case{"0G-1A-2B-3C-4D-5E", 0},
          test_case{"00-1A-2B-3C-4D-5", 5}, test_case{" 00-1A-2B-3C-4D-5E", 0}}) {
        SCOPED_TRACE(c.text);
        std::array<uint8_t, 6> mac;
        // 0xEE is none of the expected bytes, so an untouched position cannot be mistaken for a
        // written one.
        mac.fill(0xEE);
        EXPECT_EQ(mac_to_hex(c.text, mac.data()), -1);
        const std::array<uint8_t, 6> full{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(mac[static_cast<std::size_t>(i)],
                      i < c.stored ? full[static_cast<std::size_t>(i)] : 0xEE)
                << "byte " << i;
    }
    uint8_t mac[6];
    EXPECT_EQ(mac_to_hex(nullptr, mac), -1);
    EXPECT_EQ(mac_to_hex("001A2B3C4D5E", nullptr), -1);
}

// Twelve digits, five dashes and the NUL make 18 bytes.
TEST(HexToMac, FormatsIntoAtLeastEighteenBytes)
{
    const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0xc3, 0xd4, 0xff};
    char out[32];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(hex_to_mac(out, 18, mac), 0);
    EXPECT_STREQ(out, "00-1A-2B-C3-D4-FF");

    std::memset(out, 'x', sizeof out);
    // The size is checked before anything is written, so the marker survives a refusal.
    EXPECT_EQ(hex_to_mac(out, 17, mac), -1);
    EXPECT_EQ(out[0], 'x');
    EXPECT_EQ(hex_to_mac(out, 0, mac), -1);
    EXPECT_EQ(hex_to_mac(nullptr, 18, mac), -1);
    EXPECT_EQ(hex_to_mac(out, 18, nullptr), -1);
}

// The output needs two digits for each byte and one NUL: 4 bytes take 9 characters, and 8 are
// refused without a write.
TEST(BytesToHexStr, WritesUpperCaseDigitsAndChecksTheSize)
{
    const uint8_t bytes[] = {0x00, 0x9f, 0xA0, 0xff};
    char out[16];
    EXPECT_EQ(bytes_to_hex_str(bytes, 4, out, 9), 0);
    EXPECT_STREQ(out, "009FA0FF");

    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(bytes_to_hex_str(bytes, 4, out, 8), -1);
    EXPECT_EQ(out[0], 'x');

    // Even an empty result needs one byte for its NUL, hence success with size 1 and failure with
    // size 0.
    EXPECT_EQ(bytes_to_hex_str(bytes, 0, out, 1), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(bytes_to_hex_str(bytes, 0, out, 0), -1);
    // 2 * count + 1 must not wrap around in 32 bits.
    EXPECT_EQ(bytes_to_hex_str(bytes, 0x80000000u, out, 1), -1);
    EXPECT_EQ(bytes_to_hex_str(nullptr, 1, out, 3), -1);
    EXPECT_EQ(bytes_to_hex_str(bytes, 1, nullptr, 3), -1);
}

TEST(HexStrToBytes, ReadsPairsOfEitherCase)
{
    uint8_t out[4];
    EXPECT_EQ(hex_str_to_bytes(out, "009fA0Ff", 4), 0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0x00, 0x9F, 0xA0, 0xFF}));

    // Only 2 * count characters are read: the text need not end there, nor be terminated.
    const char unterminated[4] = {'1', '2', 'a', 'B'};
    EXPECT_EQ(hex_str_to_bytes(out, unterminated, 2), 0);
    EXPECT_EQ(out[0], 0x12);
    EXPECT_EQ(out[1], 0xAB);
    // The two z are beyond the 2 * count characters, so they are not judged as digits.
    EXPECT_EQ(hex_str_to_bytes(out, "12zz", 1), 0);
    EXPECT_EQ(hex_str_to_bytes(out, "", 0), 0);
}

// The failures differ in what they leave behind: text that is too short is refused before the
// output is touched, while a bad digit is met after the output has been zeroed and filled in part.
TEST(HexStrToBytes, Failures)
{
    uint8_t out[3];

    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(hex_str_to_bytes(out, "12345", 3), -1); // too short: out untouched
    EXPECT_EQ(out[0], 0xEE);

    std::memset(out, 0xEE, sizeof out);
    // The pair "12" is stored, "x4" stops the run, and the valid "56" after it is not reached.
    EXPECT_EQ(hex_str_to_bytes(out, "12x456", 3), -1); // zeroed, first byte kept
    EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{0x12, 0x00, 0x00}));

    EXPECT_EQ(hex_str_to_bytes(nullptr, "12", 1), -1);
    EXPECT_EQ(hex_str_to_bytes(out, nullptr, 1), -1);
}

// ---- utf8_truncate -----------------------------------------------------------------------

TEST(Utf8Truncate, CutsAtCharacterBoundaries)
{
    // The cut is made in place: text is the input, max the most bytes that may stay, and kept what
    // must remain. With "a" and a three-byte character, max 2 falls inside the character, so the
    // cut moves back to its lead byte and one byte is left.
    struct test_case {
        const char *name;
        std::string text;
        uint32_t max;
        std::string kept;
    };
    const std::string zhong = "\xE4\xB8\xAD";     // U+4E2D
    const std::string smile = "\xF0\x9F\x98\x80"; // U+1F600
    // One more continuation byte than the longest old-style sequence has (a 0xFC lead and five),
    // so no lead can account for a cut behind all six.
    const std::string six_cont = "\x80\x80\x80\x80\x80\x80";
    const test_case cases[] = {
        {"three-byte character straddles the cut", "a" + zhong, 2, "a"},
        {"not longer than max", "a" + zhong, 4, "a" + zhong},
        {"shorter than max", "a" + zhong, 100, "a" + zhong},
        {"cut right after a character", "a" + zhong + "b", 4, "a" + zhong},
        {"four-byte character, cut at its last byte", "ab" + smile, 5, "ab"},
        {"plain ASCII", "hello", 3, "hel"},
        {"max of zero", "hello", 0, ""},
        {"max of zero on a lead byte", zhong, 0, ""},
        {"0xFE lead cuts at max", "a\xFE\x80\x80", 3, "a\xFE\x80"},
        {"0xFF lead cuts at max", "a\xFF\x80", 2, "a\xFF"},
        {"six continuation bytes cut at max", "a" + six_cont + "b", 6, "a" + six_cont.substr(0, 5)},
        {"five continuation bytes back to the lead", "\xFC" + six_cont.substr(0, 5) + "b", 5, ""},
        {"continuation bytes back to the start", "\x80\x80\x80\x80", 2, "\x80\x80"},
    };
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Exactly sized heap copy, so that ASan sees any read before or after the string.
        std::vector<char> buf(c.text.begin(), c.text.end());
        buf.push_back('\0');
        // The return value is the new length; the next check rebuilds the string up to the first
        // NUL and so proves the terminator was put at that place.
        EXPECT_EQ(utf8_truncate(buf.data(), c.max), c.kept.size());
        EXPECT_EQ(std::string(buf.data()), c.kept);
    }
    EXPECT_EQ(utf8_truncate(nullptr, 4), 0u);
}

// ---- 64-bit byte order -------------------------------------------------------------------

TEST(ByteOrder, ReversesTheEightBytes)
{
    EXPECT_EQ(htonll(0x0102030405060708ull), 0x0807060504030201ull);
    EXPECT_EQ(ntohll(0x0807060504030201ull), 0x0102030405060708ull);
    // The two calls must undo each other, here with the top bit set, where a signed shift would
    // smear ones.
    EXPECT_EQ(ntohll(htonll(0xFEDCBA9876543210ull)), 0xFEDCBA9876543210ull);

    // On this little-endian host the result is the big-endian layout in memory.
    const uint64_t net = htonll(0x0102030405060708ull);
    uint8_t bytes[8];
    std::memcpy(bytes, &net, 8);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 8),
              (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

} // namespace
