// The frame CRC. The tables are computed by the compiler, so they exist before any use and
// never change: every thread may compute CRCs at any time.
#include "kiro/frame/crc.h"

#include <array>

#include "base/le.h"

namespace kiro::frame {

namespace {

constexpr std::uint32_t polynomial = 0x04C11DB7u;

constexpr std::size_t slice = 16;

// tables[0] is the classic table: entry i is i << 24 run through eight shift steps.
// tables[k][i] is the CRC contribution of byte i followed by k zero bytes, which lets sixteen
// input bytes be folded in with sixteen independent lookups.
constexpr auto make_tables()
{
    std::array<std::array<std::uint32_t, 256>, slice> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i << 24;
        for (int step = 0; step < 8; ++step)
            c = (c & 0x80000000u) != 0 ? (c << 1) ^ polynomial : c << 1;
        t[0][i] = c;
    }
    for (std::size_t k = 1; k < slice; ++k)
        for (std::size_t i = 0; i < 256; ++i)
            t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
    return t;
}

constexpr auto tables = make_tables();

inline std::uint32_t step(std::uint32_t running, std::uint8_t b)
{
    return tables[0][(b ^ (running >> 24)) & 0xFF] ^ (running << 8);
}

} // namespace

std::uint32_t crc_update_bytewise(std::uint32_t running, const std::uint8_t *data, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i)
        running = step(running, data[i]);
    return running;
}

std::uint32_t crc_update(std::uint32_t running, const std::uint8_t *data, std::size_t size)
{
    while (size >= slice) {
        // The first four bytes meet the running value most significant byte first; the
        // other twelve only add their own contribution.
        const std::uint32_t hi =
            running ^ (std::uint32_t(data[0]) << 24 | std::uint32_t(data[1]) << 16 |
                       std::uint32_t(data[2]) << 8 | data[3]);
        running = tables[15][hi >> 24] ^ tables[14][(hi >> 16) & 0xFF] ^
                  tables[13][(hi >> 8) & 0xFF] ^ tables[12][hi & 0xFF] ^ tables[11][data[4]] ^
                  tables[10][data[5]] ^ tables[9][data[6]] ^ tables[8][data[7]] ^
                  tables[7][data[8]] ^ tables[6][data[9]] ^ tables[5][data[10]] ^
                  tables[4][data[11]] ^ tables[3][data[12]] ^ tables[2][data[13]] ^
                  tables[1][data[14]] ^ tables[0][data[15]];
        data += slice;
        size -= slice;
    }
    return crc_update_bytewise(running, data, size);
}

std::uint32_t kiro_msg_crc(const void *data, std::size_t length)
{
    return crc_final(crc_update(crc_init, static_cast<const std::uint8_t *>(data), length));
}

} // namespace kiro::frame
