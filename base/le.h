// Little-endian loads and stores at any alignment. Wire formats, PCM samples and UCS-2
// text are little-endian whatever the host is; memcpy keeps unaligned access defined and
// compiles to a single load or store where the target allows it.
#ifndef BASE_LE_H
#define BASE_LE_H

#include <bit>
#include <cstdint>
#include <cstring>

namespace base {

namespace detail {

template <typename T> constexpr T byteswap_if_big(T v)
{
    if constexpr (std::endian::native == std::endian::little || sizeof(T) == 1) {
        return v;
    } else {
        T r = 0;
        for (unsigned i = 0; i < sizeof(T); ++i)
            r = static_cast<T>((r << 8) | ((v >> (8 * i)) & 0xFF));
        return r;
    }
}

} // namespace detail

template <typename T> inline T load_le(const void *p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return detail::byteswap_if_big(v);
}

template <typename T> inline void store_le(void *p, T v)
{
    v = detail::byteswap_if_big(v);
    std::memcpy(p, &v, sizeof v);
}

inline std::uint16_t load_le16(const void *p)
{
    return load_le<std::uint16_t>(p);
}
inline std::uint32_t load_le32(const void *p)
{
    return load_le<std::uint32_t>(p);
}
inline std::uint64_t load_le64(const void *p)
{
    return load_le<std::uint64_t>(p);
}
inline void store_le16(void *p, std::uint16_t v)
{
    store_le(p, v);
}
inline void store_le32(void *p, std::uint32_t v)
{
    store_le(p, v);
}
inline void store_le64(void *p, std::uint64_t v)
{
    store_le(p, v);
}

} // namespace base

#endif // BASE_LE_H
