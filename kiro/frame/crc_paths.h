// The paths behind the frame CRC: the table loop, and folding by carry-less multiplication
// (PCLMULQDQ or VPCLMULQDQ on x86, NEON vmull.p8 on 32-bit ARM), chosen at run time. Each path also
// has a form that copies the bytes while it reads them, which packing uses for the payload. All
// paths give exactly the table loop's result; the tests hold each against it.
//
// The CRC is a remainder modulo P = x^32 + 0x04C11DB7, most significant bit first: bit b
// (0 the least significant) of byte t of an n-byte message is the coefficient of
// x^(8 (n - 1 - t) + b), and the table loop leaves (message * x^32) mod P, the initial value
// taking the place of the first four bytes' XOR. Folding replaces a block B that lies D bits
// before the end of the part summed so far by a short polynomial congruent to B * x^D mod P
// and adds it into the bytes D bits further on; the remainder of what is left is then the
// CRC of everything folded into it.
//
// This header declares only (and its constexpr helpers are used only to build constants):
// crc_neon.cpp, built with NEON, includes it, and an inline function here could be taken
// from that file by every caller.
#ifndef KIRO_FRAME_CRC_PATHS_H
#define KIRO_FRAME_CRC_PATHS_H

#include <cstddef>
#include <cstdint>

namespace kiro::frame {

// Advances the running value over size bytes at data.
using crc_update_fn = std::uint32_t (*)(std::uint32_t running, const std::uint8_t *data,
                                        std::size_t size);
// The same over size bytes at src, copying them to dst (which must not overlap src).
using crc_copy_fn = std::uint32_t (*)(std::uint32_t running, std::uint8_t *dst,
                                      const std::uint8_t *src, std::size_t size);

// The table loop sixteen bytes a step (slicing by sixteen); the fallback on every CPU.
std::uint32_t crc_update_sliced(std::uint32_t running, const std::uint8_t *data, std::size_t size);
std::uint32_t crc_copy_sliced(std::uint32_t running, std::uint8_t *dst, const std::uint8_t *src,
                              std::size_t size);

// Fewer than 16 bytes by independent lookups, one table per byte: no step waits for the one
// before, as the byte-at-a-time loop's do. For the bytes after the last folded block.
std::uint32_t crc_update_tail(std::uint32_t running, const std::uint8_t *data, std::size_t size);

// Folding with PCLMULQDQ (x86) or NEON vmull.p8 (32-bit ARM). Only call them when
// clmul_supported() or neon_supported() says the CPU has the instructions; on other targets
// they are the table loop and the *_supported() functions return false.
std::uint32_t crc_update_clmul(std::uint32_t running, const std::uint8_t *data, std::size_t size);
std::uint32_t crc_copy_clmul(std::uint32_t running, std::uint8_t *dst, const std::uint8_t *src,
                             std::size_t size);
std::uint32_t crc_update_neon(std::uint32_t running, const std::uint8_t *data, std::size_t size);
std::uint32_t crc_copy_neon(std::uint32_t running, std::uint8_t *dst, const std::uint8_t *src,
                            std::size_t size);
bool clmul_supported();
bool neon_supported();

// The same folding with VPCLMULQDQ on two blocks a register (AVX2) or four (AVX-512), for
// the CPUs and systems that vclmul256_supported() or vclmul512_supported() reports.
std::uint32_t crc_update_vclmul256(std::uint32_t running, const std::uint8_t *data,
                                   std::size_t size);
std::uint32_t crc_copy_vclmul256(std::uint32_t running, std::uint8_t *dst, const std::uint8_t *src,
                                 std::size_t size);
std::uint32_t crc_update_vclmul512(std::uint32_t running, const std::uint8_t *data,
                                   std::size_t size);
std::uint32_t crc_copy_vclmul512(std::uint32_t running, std::uint8_t *dst, const std::uint8_t *src,
                                 std::size_t size);
bool vclmul256_supported();
bool vclmul512_supported();

// The classic table: entry i is i << 24 run through eight shift steps, that is i x^32 mod P.
struct crc_table {
    std::uint32_t entry[256];
};
extern const crc_table crc_byte_table;

// x^e mod P, bit d the coefficient of x^d.
constexpr std::uint32_t crc_xpow_mod(unsigned e)
{
    std::uint32_t r = 1;
    for (unsigned i = 0; i < e; ++i)
        r = (r & 0x80000000u) != 0 ? (r << 1) ^ 0x04C11DB7u : r << 1;
    return r;
}

} // namespace kiro::frame

#endif // KIRO_FRAME_CRC_PATHS_H
