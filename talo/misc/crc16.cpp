// CRC-16/ARC (polynomial 0x8005 reflected as 0xA001, initial value 0, no final XOR).
//
// The per-byte step is crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8). The fallback goes
// eight bytes per step through seven more tables, each the first one advanced by one more
// zero byte; the CRC is linear, so this is bit-identical to the byte-at-a-time loop. CPUs
// with a carry-less multiply take the folding path of crc16_fold.h instead, chosen once at
// the first call.

#include <talo/bytes.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "talo/misc/crc16_fold.h"

namespace talo::crc {

namespace {

constexpr uint16_t poly_reflected = 0xA001;
constexpr std::size_t slices = 8;

using table = std::array<uint16_t, 256>;

constexpr table make_byte_table()
{
    table t{};
    for (unsigned i = 0; i < t.size(); ++i) {
        unsigned crc = i;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1u) ? (crc >> 1) ^ poly_reflected : crc >> 1;
        t[i] = static_cast<uint16_t>(crc);
    }
    return t;
}

// tables[k][b]: the CRC contribution of byte b followed by k zero bytes.
constexpr std::array<table, slices> make_tables()
{
    std::array<table, slices> t{};
    t[0] = make_byte_table();
    for (std::size_t k = 1; k < slices; ++k) {
        for (unsigned i = 0; i < 256; ++i) {
            const uint16_t prev = t[k - 1][i];
            t[k][i] = static_cast<uint16_t>(t[0][prev & 0xFFu] ^ (prev >> 8));
        }
    }
    return t;
}

constexpr std::array<table, slices> tables = make_tables();

static_assert(tables[0][1] == 0xC0C1, "CRC-16/ARC table");
static_assert(tables[0][255] == 0x4040, "CRC-16/ARC table");

constexpr uint16_t step(uint16_t crc, uint8_t byte)
{
    return static_cast<uint16_t>(tables[0][(crc ^ byte) & 0xFFu] ^ (crc >> 8));
}

uint16_t step8(uint16_t crc, const uint8_t *p)
{
    // The running CRC only overlaps the first two bytes of the block.
    const unsigned lead = crc ^ (p[0] | (static_cast<unsigned>(p[1]) << 8));
    return static_cast<uint16_t>(tables[7][lead & 0xFFu] ^ tables[6][lead >> 8] ^ tables[5][p[2]] ^
                                 tables[4][p[3]] ^ tables[3][p[4]] ^ tables[2][p[5]] ^
                                 tables[1][p[6]] ^ tables[0][p[7]]);
}

crc16_fn select_path()
{
    if (clmul_supported())
        return crc16_clmul;
    if (neon_supported())
        return crc16_neon;
    return crc16_sliced;
}

// The path is looked up on the first call, which then replaces itself; a pointer store
// needs no lock, and two threads racing there store the same value.
uint16_t first_call(uint16_t crc, const uint8_t *p, std::size_t n);
std::atomic<crc16_fn> chosen{first_call};

uint16_t first_call(uint16_t crc, const uint8_t *p, std::size_t n)
{
    const crc16_fn path = select_path();
    chosen.store(path, std::memory_order_relaxed);
    return path(crc, p, n);
}

} // namespace

uint16_t crc16_bytewise(uint16_t crc, const uint8_t *p, std::size_t n)
{
    for (; n > 0; --n, ++p)
        crc = step(crc, *p);
    return crc;
}

uint16_t crc16_sliced(uint16_t crc, const uint8_t *p, std::size_t n)
{
    for (; n >= slices; n -= slices, p += slices)
        crc = step8(crc, p);
    return crc16_bytewise(crc, p, n);
}

crc16_fn crc16_best()
{
    return select_path();
}

} // namespace talo::crc

extern "C" uint16_t crc16(const void *data, int32_t len)
{
    if (data == nullptr || len < 1)
        return 0;
    return talo::crc::chosen.load(std::memory_order_relaxed)(0, static_cast<const uint8_t *>(data),
                                                             static_cast<std::size_t>(len));
}
