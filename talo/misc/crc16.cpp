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

constexpr uint16_t kPolyReflected = 0xA001;
constexpr std::size_t kSlices = 8;

using Table = std::array<uint16_t, 256>;

constexpr Table make_byte_table()
{
    Table table{};
    for (unsigned i = 0; i < table.size(); ++i) {
        unsigned crc = i;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1u) ? (crc >> 1) ^ kPolyReflected : crc >> 1;
        table[i] = static_cast<uint16_t>(crc);
    }
    return table;
}

// tables[k][b]: the CRC contribution of byte b followed by k zero bytes.
constexpr std::array<Table, kSlices> make_tables()
{
    std::array<Table, kSlices> tables{};
    tables[0] = make_byte_table();
    for (std::size_t k = 1; k < kSlices; ++k) {
        for (unsigned i = 0; i < 256; ++i) {
            const uint16_t prev = tables[k - 1][i];
            tables[k][i] = static_cast<uint16_t>(tables[0][prev & 0xFFu] ^ (prev >> 8));
        }
    }
    return tables;
}

constexpr std::array<Table, kSlices> kTables = make_tables();

static_assert(kTables[0][1] == 0xC0C1, "CRC-16/ARC table");
static_assert(kTables[0][255] == 0x4040, "CRC-16/ARC table");

constexpr uint16_t step(uint16_t crc, uint8_t byte)
{
    return static_cast<uint16_t>(kTables[0][(crc ^ byte) & 0xFFu] ^ (crc >> 8));
}

uint16_t step8(uint16_t crc, const uint8_t *p)
{
    // The running CRC only overlaps the first two bytes of the block.
    const unsigned lead = crc ^ (p[0] | (static_cast<unsigned>(p[1]) << 8));
    return static_cast<uint16_t>(kTables[7][lead & 0xFFu] ^ kTables[6][lead >> 8] ^
                                 kTables[5][p[2]] ^ kTables[4][p[3]] ^ kTables[3][p[4]] ^
                                 kTables[2][p[5]] ^ kTables[1][p[6]] ^ kTables[0][p[7]]);
}

} // namespace

extern "C" uint16_t crc16(const void *data, int32_t len)
{
    if (data == nullptr || len < 1)
        return 0;

    const auto *p = static_cast<const uint8_t *>(data);
    auto remaining = static_cast<std::size_t>(len);
    uint16_t crc = 0;

    for (; remaining >= kSlices; remaining -= kSlices, p += kSlices)
        crc = step8(crc, p);
    for (; remaining > 0; --remaining, ++p)
        crc = step(crc, *p);
    return crc;
}
