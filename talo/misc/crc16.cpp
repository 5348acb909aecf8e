// CRC-16/ARC (polynomial 0x8005 reflected as 0xA001, initial value 0, no final XOR).
//
// The per-byte step is crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8). Long inputs go eight
// bytes per step through seven more tables, each the first one advanced by one more zero
// byte; the CRC is linear, so this is bit-identical to the byte-at-a-time loop.

#include <talo/bytes.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace {

constexpr uint16_t poly_reflected = 0xA001;
constexpr std::size_t slices = 8;

using crc_table = std::array<uint16_t, 256>;

constexpr crc_table make_byte_table()
{
    crc_table table{};
    for (unsigned i = 0; i < table.size(); ++i) {
        unsigned crc = i;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1u) ? (crc >> 1) ^ poly_reflected : crc >> 1;
        table[i] = static_cast<uint16_t>(crc);
    }
    return table;
}

// tables[k][b]: the CRC contribution of byte b followed by k zero bytes.
constexpr std::array<crc_table, slices> make_tables()
{
    std::array<crc_table, slices> tables{};
    tables[0] = make_byte_table();
    for (std::size_t k = 1; k < slices; ++k) {
        for (unsigned i = 0; i < 256; ++i) {
            const uint16_t prev = tables[k - 1][i];
            tables[k][i] = static_cast<uint16_t>(tables[0][prev & 0xFFu] ^ (prev >> 8));
        }
    }
    return tables;
}

constexpr std::array<crc_table, slices> slice_tables = make_tables();

static_assert(slice_tables[0][1] == 0xC0C1, "CRC-16/ARC table");
static_assert(slice_tables[0][255] == 0x4040, "CRC-16/ARC table");

constexpr uint16_t step(uint16_t crc, uint8_t byte)
{
    return static_cast<uint16_t>(slice_tables[0][(crc ^ byte) & 0xFFu] ^ (crc >> 8));
}

uint16_t step8(uint16_t crc, const uint8_t *p)
{
    // The running CRC only overlaps the first two bytes of the block.
    const unsigned lead = crc ^ (p[0] | (static_cast<unsigned>(p[1]) << 8));
    return static_cast<uint16_t>(slice_tables[7][lead & 0xFFu] ^ slice_tables[6][lead >> 8] ^
                                 slice_tables[5][p[2]] ^ slice_tables[4][p[3]] ^
                                 slice_tables[3][p[4]] ^ slice_tables[2][p[5]] ^
                                 slice_tables[1][p[6]] ^ slice_tables[0][p[7]]);
}

} // namespace

extern "C" uint16_t crc16(const void *data, int32_t len)
{
    if (data == nullptr || len < 1)
        return 0;

    const auto *p = static_cast<const uint8_t *>(data);
    auto remaining = static_cast<std::size_t>(len);
    uint16_t crc = 0;

    for (; remaining >= slices; remaining -= slices, p += slices)
        crc = step8(crc, p);
    for (; remaining > 0; --remaining, ++p)
        crc = step(crc, *p);
    return crc;
}
