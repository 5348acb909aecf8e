// 64-bit byte order conversion. The camera and the development hosts are little-endian, so
// converting to or from network order is a plain byte reversal.

#include <talo/bytes.h>

#include <cstdint>

extern "C" {

uint64_t(htonll)(uint64_t value)
{
    return __builtin_bswap64(value);
}

uint64_t(ntohll)(uint64_t value)
{
    return __builtin_bswap64(value);
}

} // extern "C"
