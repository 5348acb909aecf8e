// The PCM converters with NEON (32-bit ARM).
//
// Upsampling: the 32-bit steps of pcm.cpp (whose comment proves when they are exact), both
// branches at once. The first stage of the two branches is one pair of lanes. The second and
// third stages of both branches are one vector [t2 even, t2 odd, t3 even, t3 odd] that runs
// a sample behind in its third-stage lanes: the step for sample i computes t2 of sample i
// and t3 of sample i - 1, which both depend only on what the step before computed, so the
// four lanes need no shuffle but one move of the t2 lanes into the t3 lanes' inputs. The
// first step of a run makes its third-stage lanes give the saved t3 back (a zero difference),
// and one more step after the last sample gives that sample's t3.
//
// Downsampling: 16 samples a step, split into the even and the odd ones, averaged with a
// halving add (which floors) and moved one up where the sum is odd and negative (which
// truncates toward zero).
//
// This file is built with -mfpu=neon for 32-bit ARM; the default armhf target has no NEON,
// so nothing here may be shared with other files (no inline function or template of a common
// header, which the linker could pick from this file for all of them), and the converters
// call it only when the kernel reports NEON.

#include "talo/misc/pcm_paths.h"

#if defined(__arm__) && defined(__ARM_NEON)

#include <arm_neon.h>
#include <sys/auxv.h>

namespace talo::pcm {

namespace {

std::int32_t load16(const unsigned char *p)
{
    std::int16_t v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

void store16(unsigned char *p, std::int16_t v)
{
    __builtin_memcpy(p, &v, sizeof v);
}

struct lanes {
    int32x2_t t0; // t0 of the last sample, both branches (the first stage's r0)
    int32x2_t t1; // t1 of the last sample
    int32x4_t u;  // [t1, t1, t2, t2] of the step before: this step's r
    int32x4_t v;  // [t2, t2, t3, t3] of the step before
    uint32x4_t range;
};

// One step: sample x (as x * 2^14 + 2^14) into the first stage, t2 of this sample and t3
// of the one before out of the vector.
__attribute__((always_inline)) inline void step(lanes &l, std::int32_t x, int32x2_t c1,
                                                int32x4_t c23, int32x4_t offset)
{
    const int32x2_t u1 = vdup_n_s32(x * 16384 + 16384); // t0 + 2^13
    const int32x2_t t1 = vmla_s32(l.t0, vshr_n_s32(vsub_s32(u1, l.t1), 14), c1);
    l.t0 = vsub_s32(u1, vdup_n_s32(8192));
    l.t1 = t1;
    const int32x4_t u = vcombine_s32(t1, vget_low_s32(l.v));
    int32x4_t d = vshrq_n_s32(vsubq_s32(u, l.v), 14);
    d = vreinterpretq_s32_u32(vsraq_n_u32(vreinterpretq_u32_s32(d), vreinterpretq_u32_s32(d), 31));
    l.v = vmlaq_s32(l.u, d, c23);
    l.u = u;
    l.range = vorrq_u32(l.range, vreinterpretq_u32_s32(vaddq_s32(l.v, offset)));
}

// The two output samples (even, odd) of the sample whose t3 the last step gave.
__attribute__((always_inline)) inline void store_pair(const lanes &l, unsigned char *out)
{
    const std::uint32_t pair = vget_lane_u32(vreinterpret_u32_s16(vqshrn_n_s32(l.v, 14)), 1);
    __builtin_memcpy(out, &pair, sizeof pair);
}

} // namespace

bool upsample_32_neon(const unsigned char *in, std::size_t m, unsigned char *out,
                      pcm_upsample_state &s)
{
    if (m == 0)
        return true;
    const int32x2_t c1 = {821, 3050};
    const int32x4_t c23 = {6110, 9368, 12382, 15063};
    const int32x4_t offset = vdupq_n_s32(1 << 30);
    lanes l;
    l.t0 = int32x2_t{s.s4, s.s0};
    l.t1 = int32x2_t{s.s5, s.s1};
    // The first step's third-stage lanes: r is the saved t3, and both operands of the
    // difference are the saved t2, so they give t3 back.
    l.u = int32x4_t{s.s5, s.s1, s.s7, s.s3};
    l.v = int32x4_t{s.s6, s.s2, s.s6, s.s2};
    l.range = vdupq_n_u32(0);

    step(l, load16(in), c1, c23, offset);
    std::size_t i = 1;
    // Two steps a round, so that the lanes trade registers instead of being copied.
    for (; i + 1 < m; i += 2) {
        step(l, load16(in + 2 * i), c1, c23, offset);
        store_pair(l, out + 4 * (i - 1));
        step(l, load16(in + 2 * i + 2), c1, c23, offset);
        store_pair(l, out + 4 * i);
    }
    if (i < m) {
        step(l, load16(in + 2 * i), c1, c23, offset);
        store_pair(l, out + 4 * (i - 1));
    }
    // The last sample's t3. The second-stage lanes get the last t1 again, whose result
    // is not kept, so it is left out of the range check.
    const int32x2_t t0 = l.t0, t1 = l.t1;
    const uint32x4_t range = l.range;
    const int32x4_t u = vcombine_s32(t1, vget_low_s32(l.v));
    int32x4_t d = vshrq_n_s32(vsubq_s32(u, l.v), 14);
    d = vreinterpretq_s32_u32(vsraq_n_u32(vreinterpretq_u32_s32(d), vreinterpretq_u32_s32(d), 31));
    l.v = vmlaq_s32(l.u, d, c23);
    l.u = u;
    const uint32x4_t third = vreinterpretq_u32_s32(vaddq_s32(l.v, offset));
    l.range = vorrq_u32(range, vcombine_u32(vdup_n_u32(0), vget_high_u32(third)));
    store_pair(l, out + 4 * (m - 1));

    s.s4 = vget_lane_s32(t0, 0);
    s.s0 = vget_lane_s32(t0, 1);
    s.s5 = vget_lane_s32(t1, 0);
    s.s1 = vget_lane_s32(t1, 1);
    s.s6 = vgetq_lane_s32(l.u, 2);
    s.s2 = vgetq_lane_s32(l.u, 3);
    s.s7 = vgetq_lane_s32(l.v, 2);
    s.s3 = vgetq_lane_s32(l.v, 3);
    const uint32x2_t r = vorr_u32(vget_low_u32(l.range), vget_high_u32(l.range));
    return ((vget_lane_u32(r, 0) | vget_lane_u32(r, 1)) & 0x80000000u) == 0;
}

void downsample_neon(unsigned char *buf, std::size_t pairs)
{
    // Each step reads 32 bytes and then writes 16 below them, before the next 32 that any
    // later step reads: in place from the first pair on.
    std::size_t k = 0;
    for (; k + 8 <= pairs; k += 8) {
        const int16x8x2_t ab = vuzpq_s16(vreinterpretq_s16_u8(vld1q_u8(buf + 4 * k)),
                                         vreinterpretq_s16_u8(vld1q_u8(buf + 4 * k + 16)));
        const int16x8_t a = ab.val[0], b = ab.val[1];
        const int16x8_t floor = vhaddq_s16(a, b);
        const uint16x8_t odd_negative = vandq_u16(vreinterpretq_u16_s16(veorq_s16(a, b)),
                                                  vshrq_n_u16(vreinterpretq_u16_s16(floor), 15));
        vst1q_u8(buf + 2 * k,
                 vreinterpretq_u8_s16(vaddq_s16(floor, vreinterpretq_s16_u16(odd_negative))));
    }
    for (; k < pairs; ++k) {
        const std::int32_t a = load16(buf + 4 * k), b = load16(buf + 4 * k + 2);
        store16(buf + 2 * k, static_cast<std::int16_t>((a + b) / 2));
    }
}

bool neon_supported()
{
    return (getauxval(AT_HWCAP) & HWCAP_ARM_NEON) != 0;
}

} // namespace talo::pcm

#else

namespace talo::pcm {

bool upsample_32_neon(const unsigned char *in, std::size_t m, unsigned char *out,
                      pcm_upsample_state &s)
{
    return upsample_32(in, m, out, s);
}

void downsample_neon(unsigned char *buf, std::size_t pairs)
{
    downsample_plain(buf, pairs);
}

bool neon_supported()
{
    return false;
}

} // namespace talo::pcm

#endif
