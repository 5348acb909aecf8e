// Runs of ASCII text (bytes 1 to 0x7F), which both GB2312 and UTF-8 keep as they are: the
// converters copy them whole instead of a character at a time.
//
// This header declares only: ascii_run_neon.cpp, built with NEON, includes it, and an inline
// function here could be taken from that file by every caller.
#ifndef TALO_TEXT_ASCII_RUN_H
#define TALO_TEXT_ASCII_RUN_H

#include <cstddef>
#include <cstdint>

namespace talo::charset {

// The rest of a long run of ASCII (ascii_copy.h has the whole contract), in the form this
// CPU runs best, chosen on the first call.
std::size_t ascii_bulk(std::uint8_t *dst, const std::uint8_t *src, std::size_t max);

// The forms for the rest of a long run, with the same contract: four bytes a step (and 16 on
// x86, where SSE2 is the baseline), or 16 with NEON, only where neon_supported() says the
// CPU has it (elsewhere it is the plain form).
using ascii_copy_fn = std::size_t (*)(std::uint8_t *dst, const std::uint8_t *src, std::size_t max);
std::size_t ascii_bulk_plain(std::uint8_t *dst, const std::uint8_t *src, std::size_t max);
std::size_t ascii_bulk_neon(std::uint8_t *dst, const std::uint8_t *src, std::size_t max);
bool neon_supported();

} // namespace talo::charset

#endif // TALO_TEXT_ASCII_RUN_H
