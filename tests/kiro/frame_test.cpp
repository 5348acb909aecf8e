// Frames: the CRC, packing, and the check a receiver applies before dispatching.
#include <kiro.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/le.h"
#include "kiro/frame/crc.h"
#include "kiro/diag_text.h"
#include "kiro/frame/frame.h"
#include "support/exact_buffer.h"
#include "support/stdout_capture.h"

namespace {

using kiro::frame::kiro_msg_crc;
using kiro::frame::kiro_pack_msg;

// CRC-32/BZIP2 one bit at a time, straight from its definition.
uint32_t crc_bitwise(const uint8_t *p, std::size_t n)
{
    // Starting from all ones and inverting at the end makes the CRC of no bytes ~0xFFFFFFFF, which
    // is 0, as IsCrc32Bzip2 expects of the fast version.
    uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        // Bits are taken highest first, so each byte enters at the top of the register and the
        // shifts go left.
        crc ^= uint32_t(p[i]) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return ~crc;
}

// The generators are seeded with constants, so a failing input comes back on the next run.
std::vector<uint8_t> random_bytes(std::mt19937 &rng, std::size_t n)
{
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

// A frame buffer as the endpoint has one, cleared.
struct frame_buf {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(KIRO_MAX_FRAME, 0);
    // A view into bytes, not a copy; it is invalid once the vector reallocates.
    kiro_msg_hdr *hdr() { return reinterpret_cast<kiro_msg_hdr *>(bytes.data()); }
    // Fields are read by byte offset and not through kiro_msg_hdr, so the tests pin the layout on
    // the wire and not just agreement with the struct.
    uint32_t u32(std::size_t off) const { return base::load_le32(bytes.data() + off); }
    uint16_t u16(std::size_t off) const { return base::load_le16(bytes.data() + off); }
};

TEST(FrameCrc, IsCrc32Bzip2)
{
    EXPECT_EQ(kiro_msg_crc("123456789", 9), 0xFC891918u); // the catalogue's check value
    EXPECT_EQ(kiro_msg_crc("", 0), 0u);
}

TEST(FrameCrc, FastPathMatchesTheTableAndTheDefinitionOnRandomInput)
{
    std::mt19937 rng(20180921);
    // The extra 8 bytes leave room for the random spans: an offset of at most 7 plus a length of
    // at most KIRO_MAX_FRAME - 1 stays inside the data.
    const auto data = random_bytes(rng, KIRO_MAX_FRAME + 8);
    // Gives the bytewise update the same start value and final inversion as crc_bitwise, so the
    // three results can be compared directly.
    auto reference = [&](std::size_t off, std::size_t n) {
        return ~kiro::frame::crc_update_bytewise(0xFFFFFFFFu, data.data() + off, n);
    };
    // Every length around the sixteen-byte blocks, at every alignment, then random spans.
    for (std::size_t off = 0; off < 16; ++off)
        for (std::size_t n = 0; n <= 70; ++n) {
            // The two checks tell a broken fast path from a broken table. Lengths up to 70 cover
            // zero to four whole blocks with each possible remainder, 70 being four blocks and 6
            // bytes.
            ASSERT_EQ(kiro_msg_crc(data.data() + off, n), reference(off, n)) << off << "+" << n;
            ASSERT_EQ(reference(off, n), crc_bitwise(data.data() + off, n)) << off << "+" << n;
        }
    for (int i = 0; i < 200; ++i) {
        const std::size_t off = rng() % 8, n = rng() % KIRO_MAX_FRAME;
        ASSERT_EQ(kiro_msg_crc(data.data() + off, n), reference(off, n)) << off << "+" << n;
    }
}

TEST(FramePack, BuildsHeaderPayloadAndUnalignedCrc)
{
    std::mt19937 rng(7);
    // The CRC goes to offset 20 + len: lengths 1, 7 and 333 put it at 21, 27 and 353, which are
    // not multiples of four, while 0 and 8 give aligned places.
    for (uint32_t len : {0u, 1u, 7u, 8u, 333u, KIRO_MAX_PAYLOAD}) {
        SCOPED_TRACE(len);
        const auto payload = random_bytes(rng, len);
        // A new buffer for each length, so no header of an earlier round is found in it.
        frame_buf f;
        ASSERT_EQ(kiro_pack_msg(f.bytes.data(), 7001, 40, payload.data(), len, 7002), 0);
        EXPECT_EQ(f.u32(0), KIRO_MSG_MAGIC);
        EXPECT_EQ(f.u16(4), 1);
        EXPECT_EQ(f.u16(6), 0); // reserved
        EXPECT_EQ(f.u32(8), 7001u);
        EXPECT_EQ(f.u32(12), 7002u);
        EXPECT_EQ(f.u16(16), 40);
        EXPECT_EQ(f.u16(18), len);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), f.bytes.begin() + 20));
        // The CRC covers header, payload and four zero bytes where the CRC goes.
        std::vector<uint8_t> covered(f.bytes.begin(), f.bytes.begin() + 20 + len);
        // The CRC field counts as zero while the CRC is computed, so whoever checks a frame has to
        // treat these four bytes the same way.
        covered.insert(covered.end(), 4, 0);
        EXPECT_EQ(f.u32(20 + len), crc_bitwise(covered.data(), covered.size()));
        EXPECT_EQ(kiro_msg_sanity_check(f.hdr(), static_cast<int32_t>(KIRO_MSG_LEN(len))), 0);
    }
}

TEST(FramePack, RefusesAnOverlongPayloadAndLeavesTheBufferAlone)
{
    std::vector<uint8_t> payload(KIRO_MAX_PAYLOAD + 1, 0x5A);
    frame_buf f;
    // A non-zero fill shows any write, even one of zeros.
    std::fill(f.bytes.begin(), f.bytes.end(), 0xAA);
    const auto before = f.bytes;
    const std::string out = support::capture_stdout([&] {
        EXPECT_EQ(kiro_pack_msg(f.bytes.data(), 1, 40, payload.data(), KIRO_MAX_PAYLOAD + 1, 2),
                  KIRO_ERR_INVALID);
    });
    EXPECT_EQ(f.bytes, before);
    EXPECT_NE(out.find("]: params sanity check failed\n"), std::string::npos) << out;
}

TEST(FramePack, NullPayloadMakesAnEmptyFrame)
{
    frame_buf f;
    // With no payload the given length of 100 is ignored and msg_len becomes 0, which leaves 20
    // bytes of header and 4 of CRC.
    ASSERT_EQ(kiro_pack_msg(f.bytes.data(), 1, 40, nullptr, 100, 2), 0);
    EXPECT_EQ(f.u16(18), 0);
    EXPECT_EQ(kiro_msg_sanity_check(f.hdr(), 24), 0);
}

TEST(FramePack, RepackingTheSameMessageChangesOnlyDestinationAndCrc)
{
    const std::string first = "first payload", other = "OTHER PAYLOAD";
    frame_buf f;
    ASSERT_EQ(kiro_pack_msg(f.bytes.data(), 9, 40, first.data(), 13, 100), 0);
    const auto before = f.bytes;
    // Same source, id and length: the header is kept, the payload is not copied again.
    ASSERT_EQ(kiro_pack_msg(f.bytes.data(), 9, 40, other.data(), 13, 200), 0);
    for (std::size_t i = 0; i < f.bytes.size(); ++i) {
        // Bytes 12 to 15 are the destination. The 13 payload bytes occupy 20 to 32, so the CRC is
        // at 33 to 36.
        const bool may_change = (i >= 12 && i < 16) || (i >= 33 && i < 37);
        if (!may_change) {
            ASSERT_EQ(f.bytes[i], before[i]) << "byte " << i;
        }
    }
    EXPECT_EQ(f.u32(12), 200u);
    // The CRC was computed again for the new destination, over the first payload. A caller that
    // changes the payload but keeps source, id and length in the same buffer would send the old
    // bytes.
    EXPECT_EQ(kiro_msg_sanity_check(f.hdr(), KIRO_MSG_LEN(13)), 0);
    // Another length is another message.
    ASSERT_EQ(kiro_pack_msg(f.bytes.data(), 9, 40, other.data(), 12, 300), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(f.bytes.data() + 20), 12), other.substr(0, 12));
}

TEST(FrameHeader, BuildLeavesReservedPayloadAndCrcAlone)
{
    frame_buf f;
    std::fill(f.bytes.begin(), f.bytes.end(), 0xEE);
    ASSERT_EQ(kiro_msg_build_header(f.hdr(), 1, 2, 3, 4), 0);
    EXPECT_EQ(f.u16(6), 0xEEEE);
    EXPECT_EQ(f.bytes[20], 0xEE);
    // The header was built for a msg_len of 4, so the CRC would go to offset 20 + 4.
    EXPECT_EQ(f.u32(24), 0xEEEEEEEEu);
    EXPECT_EQ(kiro_msg_build_header(nullptr, 1, 2, 3, 4), KIRO_ERR_INVALID);
}

TEST(FrameHeader, SetCrcRefusesNullAndAMsgLenBeyondAnyFrame)
{
    std::string out =
        support::capture_stdout([] { EXPECT_EQ(kiro_msg_set_crc(nullptr), KIRO_ERR_INVALID); });
    EXPECT_NE(out.find("]: message unprepared for calculate crc\n"), std::string::npos) << out;

    // An exactly sized frame buffer: a CRC written for this msg_len would land past its end.
    for (uint16_t msg_len : {uint16_t(KIRO_MAX_PAYLOAD + 1), uint16_t(0xFFFF)}) {
        // The two lengths are the first one beyond the limit and the largest a 16-bit field can
        // hold.
        support::exact_buffer buf(KIRO_MAX_FRAME);
        std::memset(buf.data(), 0x11, buf.size());
        kiro_msg_build_header(reinterpret_cast<kiro_msg_hdr *>(buf.data()), 1, 2, 40, msg_len);
        // Taken after the header is built, so the comparison shows only what kiro_msg_set_crc
        // writes.
        const std::vector<uint8_t> before(buf.data(), buf.data() + buf.size());
        out = support::capture_stdout([&] {
            EXPECT_EQ(kiro_msg_set_crc(reinterpret_cast<kiro_msg_hdr *>(buf.data())),
                      KIRO_ERR_INVALID);
        });
        EXPECT_TRUE(std::equal(before.begin(), before.end(), buf.data())) << msg_len;
        EXPECT_NE(out.find("message unprepared for calculate crc"), std::string::npos);
    }
}

// One received frame of 5 payload bytes, changed by each case.
struct check_case {
    const char *name;
    // A plain function pointer, so the lambdas in the table cannot capture anything. It runs after
    // packing, which leaves the CRC as it was for the undamaged frame.
    void (*damage)(std::vector<uint8_t> &frame);
    int recv_delta; // added to the true length
    int expected;
    std::vector<std::string> diagnostics; // in this order, and nothing else
};

TEST(FrameCheck, RefusesDamagedFramesWithTheirCodeAndDiagnostics)
{
    const auto none = [](std::vector<uint8_t> &) {};
    // The rows also fix the order of the checks. With magic and version both wrong only the magic
    // is reported, and a wrong length is reported without a CRC message. The reserved byte has no
    // check of its own and shows up through the CRC. Byte 22 is the third payload byte, and byte
    // 26 the second byte of the CRC at 25 to 28.
    const std::vector<check_case> cases = {
        {"intact", none, 0, 0, {}},
        {"magic",
         [](std::vector<uint8_t> &f) { f[0] ^= 1; },
         0,
         KIRO_ERR_MALFORMED,
         {"receive message with wrong magic number\n"}},
        {"version",
         [](std::vector<uint8_t> &f) { f[4] = 2; },
         0,
         KIRO_ERR_MALFORMED,
         {"receive message with wrong kiro version\n"}},
        {"magic and version",
         [](std::vector<uint8_t> &f) {
             f[3] = 0;
             f[4] = 9;
         },
         0,
         KIRO_ERR_MALFORMED,
         {"receive message with wrong magic number\n"}},
        {"one byte long",
         none,
         1,
         KIRO_ERR_LENGTH,
         {"receive message with wrong length\n",
          "hdr->msg_len[5]; KIRO_MSG_LEN(hdr->msg_len)[29];recv_msg_len[30]\n"}},
        {"one byte short",
         none,
         -1,
         KIRO_ERR_LENGTH,
         {"receive message with wrong length\n",
          "hdr->msg_len[5]; KIRO_MSG_LEN(hdr->msg_len)[29];recv_msg_len[28]\n"}},
        {"reserved",
         [](std::vector<uint8_t> &f) { f[6] = 1; },
         0,
         KIRO_ERR_CRC,
         {"receive message with wrong CRC\n"}},
        {"payload",
         [](std::vector<uint8_t> &f) { f[22] ^= 0x80; },
         0,
         KIRO_ERR_CRC,
         {"receive message with wrong CRC\n"}},
        {"crc",
         [](std::vector<uint8_t> &f) { f[26] ^= 4; },
         0,
         KIRO_ERR_CRC,
         {"receive message with wrong CRC\n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        frame_buf f;
        ASSERT_EQ(kiro_pack_msg(f.bytes.data(), 1, 40, "hello", 5, 2), 0);
        // 20 bytes of header, 5 of payload and 4 of CRC make 29.
        std::vector<uint8_t> frame(f.bytes.begin(), f.bytes.begin() + 29);
        c.damage(frame);
        // Done after the damage, which expects all 29 bytes. A delta of 1 appends a zero byte, and
        // -1 cuts off the last byte of the CRC.
        frame.resize(29 + c.recv_delta, 0);
        const support::exact_buffer received(frame.data(), frame.size());
        const std::vector<uint8_t> before = frame;
        int rc = 1;
        const std::string out = support::capture_stdout([&] {
            rc = kiro_msg_sanity_check(reinterpret_cast<const kiro_msg_hdr *>(received.data()),
                                       static_cast<int32_t>(received.size()));
        });
        EXPECT_EQ(rc, c.expected);
        for (const auto &line : bus_test::diag_lines(out))
            EXPECT_EQ(line.function, "kiro_msg_sanity_check");
        EXPECT_EQ(bus_test::diag_texts(out), c.diagnostics) << out;
        // The CRC counts its own field as zero, yet the check must leave the received bytes as
        // they were.
        EXPECT_TRUE(std::equal(before.begin(), before.end(), received.data()));
    }
}

TEST(FrameCheck, JudgesAFrameShorterThanAHeaderByItsLengthAlone)
{
    // Bytes behind the received ones belong to an earlier datagram; only what arrived counts.
    for (int32_t len : {-1, 0, 3, 19}) {
        SCOPED_TRACE(len);
        // Lengths -1 and 0 still get one byte, so that the pointer passed is a real one and only
        // the length is at fault.
        support::exact_buffer received(len > 0 ? std::size_t(len) : 1);
        std::memset(received.data(), 0xFF, received.size());
        int rc = 0;
        const std::string out = support::capture_stdout([&] {
            rc =
                kiro_msg_sanity_check(reinterpret_cast<const kiro_msg_hdr *>(received.data()), len);
        });
        EXPECT_EQ(rc, KIRO_ERR_LENGTH);
        // Only the first length message appears. The second, which quotes hdr->msg_len, would need
        // header bytes that may not have arrived.
        EXPECT_EQ(bus_test::diag_texts(out),
                  std::vector<std::string>{"receive message with wrong length\n"});
    }
    // 24 is the right length for an empty frame, so the refusal is due to the null pointer.
    EXPECT_EQ(kiro_msg_sanity_check(nullptr, 24), KIRO_ERR_INVALID);
}

} // namespace
