// CRC-16/ARC by carry-less multiplication: the internal paths behind crc16() and the
// constants they share.
//
// The CRC is a remainder modulo P = x^16 + x^15 + x^2 + 1 in the reflected bit order: bit b
// of byte t of an n-byte message is the coefficient of x^(8n - 1 - 8t - b), and the register
// holds x^15 in bit 0. A 16-byte block loaded little-endian is therefore a polynomial of
// degree below 128 whose bit k is the coefficient of x^(127 - k). Folding replaces a block
// B that lies D bits before the end of the part summed so far by a short polynomial
// congruent to B * x^D mod P, added into the block D bits further on; the CRC of the last
// block, taken with the plain table loop, is then the CRC of everything folded into it. All
// paths give exactly the table loop's result.
#ifndef TALO_MISC_CRC16_FOLD_H
#define TALO_MISC_CRC16_FOLD_H

#include <cstddef>
#include <cstdint>

namespace talo::crc {

// Continues a CRC over n bytes: crc is the CRC of what came before (0 at the start).
using crc16_fn = uint16_t (*)(uint16_t crc, const uint8_t *p, std::size_t n);

// One table step per byte: crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8).
uint16_t crc16_bytewise(uint16_t crc, const uint8_t *p, std::size_t n);
// The same table loop eight bytes per step; the fallback on every CPU.
uint16_t crc16_sliced(uint16_t crc, const uint8_t *p, std::size_t n);
// Folding with PCLMULQDQ (x86) or NEON vmull.p8 (32-bit ARM). Only call them when
// clmul_supported() or neon_supported() says the CPU has the instructions; on other targets
// they are not built and the *_supported() functions return false.
uint16_t crc16_clmul(uint16_t crc, const uint8_t *p, std::size_t n);
uint16_t crc16_neon(uint16_t crc, const uint8_t *p, std::size_t n);
bool clmul_supported();
bool neon_supported();

// The path crc16() takes on this CPU.
crc16_fn crc16_best();

// x^e mod P, bit d the coefficient of x^d.
constexpr uint32_t xpow_mod(unsigned e)
{
    uint32_t r = 1;
    for (unsigned i = 0; i < e; ++i) {
        r <<= 1;
        if (r & 0x10000u)
            r ^= 0x18005u;
    }
    return r;
}

// A polynomial of degree below 16 in the reflected order of a 64-bit lane (bit j is the
// coefficient of x^(63 - j)), as PCLMULQDQ takes its constants.
constexpr uint64_t reflect64(uint32_t poly)
{
    uint64_t r = 0;
    for (unsigned d = 0; d < 16; ++d) {
        if (poly & (1u << d))
            r |= uint64_t{1} << (63 - d);
    }
    return r;
}

// The same in a 16-bit lane (bit j is the coefficient of x^(15 - j)).
constexpr uint16_t reflect16(uint32_t poly)
{
    uint16_t r = 0;
    for (unsigned d = 0; d < 16; ++d) {
        if (poly & (1u << d))
            r = static_cast<uint16_t>(r | (1u << (15 - d)));
    }
    return r;
}

} // namespace talo::crc

#endif // TALO_MISC_CRC16_FOLD_H
