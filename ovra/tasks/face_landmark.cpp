// The face landmark task: per face box the face class, landmark and face angle networks on
// one crop, the key points with their head pose, and the aligned face.
#include "base/alloc.h"
#include "ovra/log.h"
#include "ovra/tasks/face_align.h"

#include <ovra.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>

namespace ovra::flm {

namespace {

constexpr uint32_t landmark_floats = 196; // 98 (x, y) pairs
constexpr uint32_t min_side = 24;
constexpr uint32_t max_side = 1920;

// The crop around a box: 2.5 % of its width and height added on each side.
constexpr float crop_margin = 0.025f;

// Landmarks 96, 97, 54, 76 and 82 are the left eye, right eye, nose tip, left and right
// mouth corner.
constexpr int key_landmarks[5] = {96, 97, 54, 76, 82};

constexpr char correct_one_face[] = "task_flm_correct_one_face";

// The landmark network's output, allocated once.
float *g_landmarks = nullptr;

float clamp_unit(float v)
{
    if (!(v > 0.0f))
        return 0.0f;
    return v > 1.0f ? 1.0f : v;
}

// a when |a| >= |b|, else b.
float larger(float a, float b)
{
    return std::fabs(a) >= std::fabs(b) ? a : b;
}

bool same_geometry(const ovra_input_desc &a, const ovra_input_desc &b)
{
    return a.stride == b.stride && a.width == b.width && a.height == b.height;
}

// An expanded box that covers the frame the way a box should: ordered, and numbers.
bool usable_box(const ovra_bbox &e)
{
    return e.xmin <= e.xmax && e.ymin <= e.ymax;
}

struct network_step {
    uint32_t id;
    const char *name; // in the message of an output too short
    const char *desc_failed;
    const char *input_failed;
    const char *resize_failed;
    const char *forward_failed;
};

constexpr network_step fcls_step{OVRA_NET_FCLS,
                                 "FCLS",
                                 "[libovra]get fcls network input desc failed.",
                                 "[libovra]get fcls network input failed.",
                                 "[libovra]resize face to facle class input size failed.",
                                 "[libovra]FCLS forward failed."};
constexpr network_step flm_step{OVRA_NET_FACE_LANDMARK,
                                "FLM",
                                "[libovra]get flm network input desc failed.",
                                "[libovra]get flm network input failed.",
                                "[libovra]resize face to flm input size failed.",
                                "[libovra]FLM forward failed."};
constexpr network_step fang_step{OVRA_NET_FANGLE,
                                 "FANG",
                                 "[libovra]get angle network input desc failed.",
                                 "[libovra]get angle network input failed.",
                                 "[libovra]resize face to angle input size failed.",
                                 "[libovra]FANG forward failed."};

// The crop of one face in the shared NPU input: resized only when a network's input
// geometry differs from the one the buffer holds.
class face_input {
public:
    explicit face_input(const ovra_img &crop) : crop_(crop) {}

    // Runs a network on the crop into out, room for that many floats, all of which the task
    // reads: false, with the cause logged, also when the network gives fewer (the rest
    // would be whatever out held before).
    bool forward(const network_step &step, float *out, uint32_t floats)
    {
        const uint32_t capacity = floats * sizeof(float);
        ovra_input_desc desc{};
        if (network_get_input_desc(step.id, &desc) != 0) {
            OVRA_LOG_AS(correct_one_face, 0, "%s", step.desc_failed);
            return false;
        }
        if (!filled_ || !same_geometry(desc, geometry_)) {
            geometry_ = desc;
            filled_ = false;
            if (network_get_input(step.id, &input_) != 0) {
                OVRA_LOG_AS(correct_one_face, 0, "%s", step.input_failed);
                return false;
            }
            const ovra_img dst{static_cast<uint8_t *>(input_.virt), desc.stride, desc.width,
                               desc.height};
            if (img_resize_bl(&crop_, &dst) != 0) {
                OVRA_LOG_AS(correct_one_face, 0, "%s", step.resize_failed);
                return false;
            }
            ovra_flush_cache(input_.virt, input_.size);
            filled_ = true;
        }
        ovra_buffer output{out, 0, capacity};
        if (network_forward(step.id, &input_, &output) != 0) {
            OVRA_LOG_AS(correct_one_face, 0, "%s", step.forward_failed);
            return false;
        }
        if (output.size < capacity) {
            OVRA_LOG_AS(correct_one_face, 0, "[libovra]%s output too short: %u of %u floats.",
                        step.name, static_cast<unsigned>(output.size / sizeof(float)),
                        static_cast<unsigned>(floats));
            return false;
        }
        return true;
    }

private:
    ovra_img crop_;
    ovra_input_desc geometry_{};
    ovra_buffer input_{};
    bool filled_ = false;
};

// Where the aligned image of one face goes.
struct align_target {
    uint8_t *out; // null: no image
    uint32_t width;
    uint32_t height;
};

// The head pose of the key points in crop pixels, or the frontal pose (whose merge terms
// are 0, so the network's angles win) when it cannot be estimated.
void head_pose(const float key[5][2], const ovra_img &crop, float angles[3])
{
    uint16_t pixels[10];
    for (int i = 0; i < 5; ++i) {
        pixels[2 * i] = align::to_pixel(static_cast<float>(crop.width) * key[i][0]);
        pixels[2 * i + 1] = align::to_pixel(static_cast<float>(crop.height) * key[i][1]);
    }
    float estimate[3];
    if (hp_estimate_head_pose(pixels, static_cast<uint16_t>(crop.width), estimate) == 0) {
        std::memcpy(angles, estimate, sizeof estimate);
        return;
    }
    angles[0] = 90.0f;
    angles[1] = 0.0f;
    angles[2] = 0.0f;
}

// The face's key points, angles and scores into rec, its aligned image into target.out.
int32_t task_flm_correct_one_face(const ovra_img &frame, const ovra_bbox &box, ovra_flm &rec,
                                  const align_target &target)
{
    ovra_bbox e;
    bbox_expand(&box, &e, crop_margin, crop_margin);
    if (!usable_box(e)) {
        OVRA_LOG_AS(correct_one_face, 0, "[libovra]invalid face bbox.");
        return -1;
    }
    ovra_img crop;
    crop_image(&frame, &crop, &e);

    face_input input(crop);
    float cls[2];
    if (!input.forward(fcls_step, cls, std::size(cls)))
        return -1;
    rec.back_score = cls[1];
    rec.front_score = cls[0];
    if (!input.forward(flm_step, g_landmarks, landmark_floats))
        return -1;
    float fang[3];
    if (!input.forward(fang_step, fang, std::size(fang)))
        return -1;

    float key[5][2];
    for (int i = 0; i < 5; ++i) {
        key[i][0] = clamp_unit(g_landmarks[2 * key_landmarks[i]]);
        key[i][1] = clamp_unit(g_landmarks[2 * key_landmarks[i] + 1]);
    }
    float hp[3];
    head_pose(key, crop, hp);
    rec.yaw = larger(hp[1], fang[0]);
    rec.pitch = larger(hp[0] - 90.0f, fang[1]);
    rec.roll = fang[2];

    const auto fw = static_cast<float>(frame.width), fh = static_cast<float>(frame.height);
    for (int i = 0; i < 5; ++i) {
        rec.points[i][0] = align::to_pixel((e.xmin + (e.xmax - e.xmin) * key[i][0]) * fw);
        rec.points[i][1] = align::to_pixel((e.ymin + (e.ymax - e.ymin) * key[i][1]) * fh);
    }

    if (target.out == nullptr)
        return 0;
    align::affine inverse;
    if (frame.data == nullptr ||
        !align::inverse_transform(rec.points, target.width, target.height, inverse)) {
        OVRA_LOG_AS(correct_one_face, 0, "[libovra]face correct failed.");
        return -1;
    }
    align::warp_nearest(frame, inverse, target.out, target.width, target.height);
    return 0;
}

} // namespace

} // namespace ovra::flm

using namespace ovra::flm;

extern "C" int32_t task_flm_init(void)
{
    if (g_landmarks == nullptr) {
        g_landmarks = new (base::may_fail) float[landmark_floats];
        if (g_landmarks == nullptr) {
            OVRA_LOG(2, "[libovra]malloc flm output buffer failed.");
            return -1;
        }
    }
    if (hp_init() != 0) {
        OVRA_LOG(2, "[libovra]init hp failed.");
        delete[] g_landmarks;
        g_landmarks = nullptr;
        return -1;
    }
    return 0;
}

extern "C" int32_t task_flm_deinit(void)
{
    delete[] g_landmarks;
    g_landmarks = nullptr;
    return hp_free();
}

extern "C" int32_t task_flm_check(const ovra_flm_param *p)
{
    if (p == nullptr) {
        OVRA_LOG(0, "[libovra]invalid param.");
        return -1;
    }
    if (p->bbox == nullptr || p->flm == nullptr || p->face_num == 0 ||
        p->in_buf.buf.virt == nullptr ||
        (p->align_buf.buf.virt != nullptr && p->align_buf.stride / 4 < p->align_buf.width)) {
        OVRA_LOG(0, "[libovra]invalid io buffer.");
        return -1;
    }
    const ovra_frame &f = p->in_buf;
    if (f.width < min_side || f.width > max_side || f.height < min_side || f.height > max_side ||
        f.stride / 4 < f.width || f.buf.size < uint64_t{f.height} * f.stride) {
        OVRA_LOG(0, "[libovra]invalid flm input image size.");
        return -1;
    }
    return 0;
}

extern "C" int32_t task_flm_proc(ovra_flm_param *p)
{
    if (p == nullptr) {
        OVRA_LOG(0, "[libovra]invalid param.");
        return -1;
    }
    // A failure before the faces are worked through keeps none of them: face_num says so.
    if (g_landmarks == nullptr && task_flm_init() != 0) {
        OVRA_LOG(2, "[libovra]task flm init failed.");
        p->face_num = 0;
        return -1;
    }
    if (p->face_num == 0)
        return 0;
    // Direct callers bypass the check: the frame and the arrays must be there.
    if (p->bbox == nullptr || p->flm == nullptr || p->in_buf.buf.virt == nullptr) {
        OVRA_LOG(0, "[libovra]invalid io buffer.");
        p->face_num = 0;
        return -1;
    }

    const ovra_img frame{static_cast<uint8_t *>(p->in_buf.buf.virt), p->in_buf.stride,
                         p->in_buf.width, p->in_buf.height};
    auto *align_base = static_cast<uint8_t *>(p->align_buf.buf.virt);
    const uint64_t align_bytes = uint64_t{p->align_buf.stride} * p->align_buf.height;
    uint16_t kept = 0;
    for (uint16_t i = 0; i < p->face_num; ++i) {
        const align_target target{align_base == nullptr ? nullptr : align_base + kept * align_bytes,
                                  p->align_buf.width, p->align_buf.height};
        if (task_flm_correct_one_face(frame, p->bbox[i], p->flm[i], target) != 0)
            continue; // dropped; its record may hold part of its results
        if (kept != i) {
            p->bbox[kept] = p->bbox[i];
            p->flm[kept] = p->flm[i];
        }
        kept++;
    }
    p->face_num = kept;

    // What the copy serves is the caller's affair; without a source there is nothing to copy.
    if (p->copy_dst.buf.virt != nullptr && p->copy_src.buf.virt != nullptr)
        std::memmove(p->copy_dst.buf.virt, p->copy_src.buf.virt, p->copy_src.buf.size);
    return 0;
}
