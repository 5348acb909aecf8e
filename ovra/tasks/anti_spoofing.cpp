// The anti-spoofing check of the face recognition task: the FAS network (10) rates either
// the aligned face, when its input has the recognition input's size (the older model), or a
// wide crop of the frame around the face (the newer one), and only a face it rates above
// the threshold is recognised. The check shares the NPU input buffer with the recognition
// network, so it leaves the aligned face in the recognition input again when it passes.
#include "ovra/log.h"
#include "ovra/tasks/fr_face.h"

#include <ovra.h>

#include <cstdint>

namespace ovra::fr {

namespace {

// The newer model sees the box scaled by this about its centre.
constexpr float fas_scale = 2.7f;

// Output 1 must exceed this for the face to pass.
constexpr float fas_threshold = 0.75f;

constexpr std::uint32_t fas_outputs = 3;
// Output 1 is the one the decision reads.
constexpr std::uint32_t fas_outputs_read = 2;

// What the network said of a face.
constexpr int32_t fas_pass = 0;
constexpr int32_t fas_fail = -1;     // it did not pass, or the network failed: fails closed
constexpr int32_t fas_unusable = -2; // the network gave fewer values than the decision reads

int32_t task_fr_filte_fas(const ovra_buffer &input)
{
    float out[fas_outputs] = {};
    ovra_buffer o{out, 0, sizeof out};
    if (network_forward(OVRA_NET_FAS, &input, &o) != 0) {
        OVRA_LOG(0, "[libovra]perform fas failed.");
        return fas_fail;
    }
    if (o.size < fas_outputs_read * sizeof(float)) {
        OVRA_LOG(0, "[libovra]FAS output too short: %u of %u floats.",
                 static_cast<unsigned>(o.size / sizeof(float)),
                 static_cast<unsigned>(fas_outputs_read));
        return fas_unusable;
    }
    OVRA_LOG(0, "[libovra]fas_netout[1] is %f.\n", static_cast<double>(out[1]));
    return out[1] > fas_threshold ? fas_pass : fas_fail;
}

// The newer model's input: the frame around the face, resized into it and flushed.
bool write_fas_crop(const face &f, const ovra_input_desc &desc, const ovra_buffer &input)
{
    OVRA_LOG_AS(
        one_face, 0, "[libovra]fas_face.stride is %d, fas_face.width is %d, fas_face.height is %d",
        static_cast<int>(desc.stride), static_cast<int>(desc.width), static_cast<int>(desc.height));
    ovra_bbox wide;
    fas_bbox_expand(&f.box(), &wide, fas_scale);
    OVRA_LOG_AS(one_face, 0, "[libovra]fas_box->xmin ymin xmax ymax is %f,%f,%f,%f",
                static_cast<double>(wide.xmin), static_cast<double>(wide.ymin),
                static_cast<double>(wide.xmax), static_cast<double>(wide.ymax));
    ovra_img crop;
    crop_image(&f.frame, &crop, &wide);
    const ovra_img dst{static_cast<std::uint8_t *>(input.virt), desc.stride, desc.width,
                       desc.height};
    if (img_resize_bl(&crop, &dst) != 0) {
        OVRA_LOG_AS(one_face, 0, "[libovra]resize face to FAS input size failed.");
        return false;
    }
    ovra_flush_cache(input.virt, input.size);
    return true;
}

// The aligned face written again into buf and flushed; false (logged) when it cannot be.
bool rewrite_aligned(const face &f, const ovra_input_desc &desc, const ovra_buffer &buf)
{
    if (!write_aligned(f, desc, buf)) {
        OVRA_LOG_AS(one_face, 0, "[libovra]face correct failed.");
        return false;
    }
    ovra_flush_cache(buf.virt, buf.size);
    return true;
}

// The same memory: a reallocated buffer has a new physical address, also where the process
// happens to map it at the old one.
bool same_buffer(const ovra_buffer &a, const ovra_buffer &b)
{
    return a.virt == b.virt && a.phys == b.phys;
}

} // namespace

fas_verdict check_spoofing(const face &f, recognition_input &rec)
{
    ovra_input_desc desc{};
    if (network_get_input_desc(OVRA_NET_FAS, &desc) != 0) {
        OVRA_LOG_AS(one_face, 0, "[libovra]get fas network input desc failed.");
        return fas_verdict::dropped;
    }
    ovra_buffer input{};
    if (network_get_input(OVRA_NET_FAS, &input) != 0) {
        OVRA_LOG_AS(one_face, 0, "[libovra]get fas model input failed.");
        return fas_verdict::dropped;
    }
    // Where the aligned face lies once the network has run: nowhere when its input replaced
    // it.
    ovra_buffer aligned{};
    if (desc.width == rec.desc.width && desc.height == rec.desc.height) {
        OVRA_LOG_AS(one_face, 0, "[libovra]old fas model, input is %d X %d.",
                    static_cast<int>(desc.width), static_cast<int>(desc.height));
        // A larger input of this network moves the shared buffer, and the aligned face with
        // it is gone: it is written again where the network reads.
        if (!same_buffer(input, rec.buf) && !rewrite_aligned(f, rec.desc, input))
            return fas_verdict::dropped;
        aligned = input;
    } else if (!write_fas_crop(f, desc, input)) {
        return fas_verdict::dropped;
    }
    switch (task_fr_filte_fas(input)) {
    case fas_pass: break;
    case fas_unusable: return fas_verdict::dropped;
    default: return fas_verdict::spoofed;
    }

    if (network_get_input(OVRA_NET_FACE_RECOGNITION, &rec.buf) != 0) {
        OVRA_LOG_AS(one_face, 0, "[libovra]get fr input failed.");
        return fas_verdict::dropped;
    }
    if (!same_buffer(rec.buf, aligned) && !rewrite_aligned(f, rec.desc, rec.buf))
        return fas_verdict::dropped;
    return fas_verdict::pass;
}

} // namespace ovra::fr
