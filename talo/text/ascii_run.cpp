// The plain ASCII run copy and the choice of form.
#include "talo/text/ascii_run.h"

#include "talo/text/ascii_copy.h"

#include <atomic>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace talo::charset {

namespace {

std::size_t first_call(std::uint8_t *dst, const std::uint8_t *src, std::size_t max);
std::atomic<ascii_copy_fn> chosen_bulk{first_call};

std::size_t first_call(std::uint8_t *dst, const std::uint8_t *src, std::size_t max)
{
    const ascii_copy_fn path = neon_supported() ? ascii_bulk_neon : ascii_bulk_plain;
    chosen_bulk.store(path, std::memory_order_relaxed);
    return path(dst, src, max);
}

} // namespace

std::size_t ascii_bulk_plain(std::uint8_t *dst, const std::uint8_t *src, std::size_t max)
{
    std::size_t n = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; max - n >= 16; n += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + n));
        // Top bits are the bytes from 0x80; the NULs compare equal to zero.
        if (_mm_movemask_epi8(_mm_or_si128(v, _mm_cmpeq_epi8(v, zero))) != 0)
            break;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + n), v);
    }
#endif
    for (; max - n >= 4; n += 4) {
        std::uint32_t w;
        std::memcpy(&w, src + n, sizeof w);
        if (!ascii_word(w))
            break;
        std::memcpy(dst + n, &w, sizeof w);
    }
    for (; n < max && ascii_byte(src[n]); ++n)
        dst[n] = src[n];
    return n;
}

std::size_t ascii_bulk(std::uint8_t *dst, const std::uint8_t *src, std::size_t max)
{
    return chosen_bulk.load(std::memory_order_relaxed)(dst, src, max);
}

} // namespace talo::charset
