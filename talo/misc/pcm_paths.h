// The paths behind the PCM converters: the upsampler's filter in 64-bit stages, the same
// filter in 32-bit steps (plain and NEON) for the values where those give the same samples,
// and the downsampler's NEON loop. The tests run each against the 64-bit stages.
//
// This header declares only: pcm_neon.cpp, built with NEON, includes it, and an inline
// function here could be taken from that file by every caller.
#ifndef TALO_MISC_PCM_PATHS_H
#define TALO_MISC_PCM_PATHS_H

#include <talo/pcm.h>

#include <cstddef>
#include <cstdint>

namespace talo::pcm {

// m input samples at in (little-endian, any alignment) filtered into 2m output samples at
// out (little-endian, any alignment; may be in or overlap it only where out + 4i + 4 never
// passes in + 2i + 2), advancing the registers of s. The 64-bit stages: exact for any
// registers and samples, saturating a register that leaves the int32 range.
void upsample_wide(const unsigned char *in, std::size_t m, unsigned char *out,
                   pcm_upsample_state &s);

// The same in 32-bit steps. Each returns false when a register left the range where those
// steps are exact (the odd branch's last stages under loud input); out and s then hold
// anything, and the caller filters the samples again from the registers it saved, with
// upsample_wide. They are only called with registers that pass registers_fit_32().
// in must not overlap out.
bool upsample_32(const unsigned char *in, std::size_t m, unsigned char *out, pcm_upsample_state &s);
bool upsample_32_neon(const unsigned char *in, std::size_t m, unsigned char *out,
                      pcm_upsample_state &s);

// Whether the registers lie where the 32-bit steps start from.
bool registers_fit_32(const pcm_upsample_state &s);

// Output pairs 0 to pairs - 1 of the downsampler, in place in buf: the mean of samples 2k
// and 2k + 1, truncated toward zero, over its front. Any alignment. Plain and NEON.
void downsample_plain(unsigned char *buf, std::size_t pairs);
void downsample_neon(unsigned char *buf, std::size_t pairs);

// Whether this CPU runs the NEON paths (false on other targets, where they are not built).
bool neon_supported();

} // namespace talo::pcm

#endif // TALO_MISC_PCM_PATHS_H
