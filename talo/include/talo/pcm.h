/**
 * @file
 * talo/pcm.h - PCM resampling by a factor of two.
 *
 * Two in-place converters for 16-bit signed mono PCM in host byte order: halving the sample
 * rate by averaging sample pairs, and doubling it with a fixed-point two-branch all-pass
 * half-band interpolator. The upsampler keeps its filter state in a caller-owned record, so
 * a stream can be converted block by block with the same output as one call on the whole
 * stream. Both work in the caller's buffer, allocate nothing and use integer arithmetic.
 *
 * Lengths are in bytes. A trailing odd byte (half a sample) is never read or written; the
 * results below count whole samples only. The buffer needs no particular alignment.
 */
#ifndef TALO_PCM_H
#define TALO_PCM_H

#include <stdint.h>

#include <talo/export.h>

TALO_BEGIN_DECLS

/**
 * Filter registers of one upsampled stream, zero at the start of the stream.
 * s4 to s7 belong to the branch that produces the even output samples (0, 2, 4, ...),
 * s0 to s3 to the branch that produces the odd ones (1, 3, 5, ...).
 */
typedef struct pcm_upsample_state {
    int32_t s0;
    int32_t s1;
    int32_t s2;
    int32_t s3;
    int32_t s4;
    int32_t s5;
    int32_t s6;
    int32_t s7;
} pcm_upsample_state;

/**
 * Halves the sample rate of buf in place: output sample k is the mean of input samples 2k
 * and 2k + 1, truncated toward zero ((a + b) / 2), written over the front of the buffer.
 *
 * buf: the samples; len: their length in bytes.
 * Result: the output length in bytes, which is len / 2 when len is a multiple of 4; or -1
 * when buf is NULL or len is below 1.
 *
 * Odd sample count (len = 2 mod 4): the last sample has no partner and is dropped, so the
 * output holds only whole pairs and the result is len / 4 * 2 (e.g. 6 bytes, 3 samples, give
 * one sample, result 2; a single sample gives result 0). The result therefore never exceeds
 * len / 2. Nothing beyond buf + len is read; the bytes after the output are left as they are.
 */
TALO_API int32_t audio_pcm_half_downsample(void *buf, int32_t len);

/**
 * Starts a stream: zeroes the upsampler state.
 *
 * state: the state to reset; size: its size in bytes, normally sizeof(pcm_upsample_state).
 * Result: 0 after zeroing; -1 when state is NULL or size is below 1.
 *
 * Only the first size bytes are written, and never more than sizeof(pcm_upsample_state); a
 * smaller size leaves the remaining registers untouched.
 */
TALO_API int32_t audio_pcm_double_upsample_init(pcm_upsample_state *state, int32_t size);

/**
 * Doubles the sample rate of buf in place. The input, len bytes (n = len / 2 samples), fills
 * the first half of the buffer; the 2n output samples replace it, an even sample (filtered by
 * the s4..s7 branch) and then an odd one (s0..s3) per input sample. The state carries the
 * filter over to the next block of the same stream. The filter registers are signed 32-bit;
 * a stage that full-scale input drives past that range saturates its register instead of
 * wrapping, and outputs saturate at -32768 and 32767.
 * Silence from a fresh state stays 0, and a constant input level comes out exactly once the
 * filter has settled.
 *
 * buf: the input samples, with room for 2 * len bytes; len: the input length in bytes;
 * state: the stream's state, started with audio_pcm_double_upsample_init.
 * Result: the output length in bytes, 2 * len (4 * n when len is odd: the half sample at
 * the end is ignored); -1 when buf or state is NULL, when len is below 1, or when len is
 * 2^30 or more (the output length would not fit the result).
 */
TALO_API int32_t audio_pcm_double_upsample(void *buf, int32_t len, pcm_upsample_state *state);

TALO_END_DECLS

#endif /* TALO_PCM_H */
