// The frame CRC. The tables are computed by the compiler, so they exist before any use and
// never change: every thread may compute CRCs at any time. The fastest path this CPU runs is
// looked up on the first call (crc_paths.h).
#include "kiro/frame/crc.h"

#include <array>
#include <atomic>
#include <cstring>

#include "kiro/frame/crc_paths.h"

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

static_assert(tables[0][1] == crc_xpow_mod(32), "entry i is i x^32 mod P");
static_assert(tables[0][0x80] == crc_xpow_mod(39), "entry i is i x^32 mod P");

inline std::uint32_t step(std::uint32_t running, std::uint8_t b)
{
    return tables[0][(b ^ (running >> 24)) & 0xFF] ^ (running << 8);
}

struct paths {
    crc_update_fn update;
    crc_copy_fn copy;
};

paths select_paths()
{
    if (vclmul512_supported())
        return {crc_update_vclmul512, crc_copy_vclmul512};
    if (vclmul256_supported())
        return {crc_update_vclmul256, crc_copy_vclmul256};
    if (clmul_supported())
        return {crc_update_clmul, crc_copy_clmul};
    if (neon_supported())
        return {crc_update_neon, crc_copy_neon};
    return {crc_update_sliced, crc_copy_sliced};
}

// The paths are looked up on the first call, which then replaces itself; a pointer store
// needs no lock, and two threads racing there store the same value.
std::uint32_t first_update(std::uint32_t running, const std::uint8_t *data, std::size_t size);
std::uint32_t first_copy(std::uint32_t running, std::uint8_t *dst, const std::uint8_t *src,
                         std::size_t size);
std::atomic<crc_update_fn> chosen_update{first_update};
std::atomic<crc_copy_fn> chosen_copy{first_copy};

std::uint32_t first_update(std::uint32_t running, const std::uint8_t *data, std::size_t size)
{
    const crc_update_fn path = select_paths().update;
    chosen_update.store(path, std::memory_order_relaxed);
    return path(running, data, size);
}

std::uint32_t first_copy(std::uint32_t running, std::uint8_t *dst, const std::uint8_t *src,
                         std::size_t size)
{
    const crc_copy_fn path = select_paths().copy;
    chosen_copy.store(path, std::memory_order_relaxed);
    return path(running, dst, src, size);
}

} // namespace

// A plain array for the folding paths, which finish with one step of the table.
constexpr crc_table make_byte_table()
{
    crc_table t{};
    for (std::size_t i = 0; i < 256; ++i)
        t.entry[i] = tables[0][i];
    return t;
}

constinit const crc_table crc_byte_table = make_byte_table();

std::uint32_t crc_update_bytewise(std::uint32_t running, const std::uint8_t *data, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i)
        running = step(running, data[i]);
    return running;
}

std::uint32_t crc_update_sliced(std::uint32_t running, const std::uint8_t *data, std::size_t size)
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

std::uint32_t crc_update_tail(std::uint32_t running, const std::uint8_t *data, std::size_t size)
{
    // Byte i meets the table that advances it over the size - 1 - i bytes after it, the first
    // four XORed with the running value's bytes; what of the running value no byte met moves
    // up by the bytes.
    std::uint32_t out = size < 4 ? running << (8 * size) : 0;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint32_t meets = i < 4 ? running >> (24 - 8 * i) : 0;
        out ^= tables[size - 1 - i][(data[i] ^ meets) & 0xFF];
    }
    return out;
}

std::uint32_t crc_update_zero32(std::uint32_t running)
{
    // Each byte of the running value meets the table that advances it over the zeros left
    // behind it.
    return tables[3][running >> 24] ^ tables[2][(running >> 16) & 0xFF] ^
           tables[1][(running >> 8) & 0xFF] ^ tables[0][running & 0xFF];
}

std::uint32_t crc_copy_sliced(std::uint32_t running, std::uint8_t *dst, const std::uint8_t *src,
                              std::size_t size)
{
    if (size != 0)
        std::memcpy(dst, src, size);
    return crc_update_sliced(running, dst, size);
}

std::uint32_t crc_update(std::uint32_t running, const std::uint8_t *data, std::size_t size)
{
    return chosen_update.load(std::memory_order_relaxed)(running, data, size);
}

std::uint32_t crc_copy(std::uint32_t running, std::uint8_t *dst, const std::uint8_t *src,
                       std::size_t size)
{
    return chosen_copy.load(std::memory_order_relaxed)(running, dst, src, size);
}

std::uint32_t kiro_msg_crc(const void *data, std::size_t length)
{
    return crc_final(crc_update(crc_init, static_cast<const std::uint8_t *>(data), length));
}

} // namespace kiro::frame
