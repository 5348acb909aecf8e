// UCS-2 code units as stored in libtalo's buffers: two bytes, low byte first, with no
// alignment asked of the caller.
#ifndef TALO_TEXT_CHARSET_UCS2_H
#define TALO_TEXT_CHARSET_UCS2_H

#include <cstdint>

namespace talo::charset {

inline uint16_t getUnit(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline void putUnit(uint8_t *p, uint16_t u)
{
    p[0] = static_cast<uint8_t>(u);
    p[1] = static_cast<uint8_t>(u >> 8);
}

} // namespace talo::charset

#endif // TALO_TEXT_CHARSET_UCS2_H
