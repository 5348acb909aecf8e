// The face recognition task: feature vectors of the faces in a frame (kind 0 finds them with
// the object detection and face landmark tasks, kind 1 takes the caller's, kind 2 takes the
// whole frame), each face aligned into the recognition network's input, rated, checked
// against spoofing and recognised, and the caller's arrays compacted to the kept faces.
#include "base/alloc.h"
#include "ovra/log.h"
#include "ovra/tasks/face_align.h"
#include "ovra/tasks/fr_face.h"
#include "ovra/tasks/head_pose.h"

#include <ovra.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace ovra::fr {

namespace {

constexpr std::uint32_t feature_floats = 512;
constexpr std::uint32_t feature_bytes = feature_floats * sizeof(float);

// A task never looks at more faces than this, nor reports more.
constexpr std::uint32_t max_faces = 5;

constexpr std::uint32_t min_side = 24;
constexpr std::uint32_t max_width = 1920;
constexpr std::uint32_t max_height = 1080;

// Kind 0: room for every detection a detector gives; detections of this class are faces.
constexpr std::uint16_t max_detections = 50;
constexpr std::int32_t face_class = 2;

// The detectors kind 0 may use, in the order it looks for a loaded one.
constexpr std::uint32_t detectors[] = {0, 2, 4, 5};

// Set by task_fr_init; the head pose model it stands for is shared with the face landmark
// task, whose deinit also releases it.
std::uint8_t fr_inited = 0;

bool loaded(std::uint32_t id)
{
    return network_get_load_status(id) == OVRA_NET_STATUS_LOADED;
}

bool same_geometry(const ovra_frame &f, const ovra_input_desc &d)
{
    return f.stride == d.stride && f.width == d.width && f.height == d.height;
}

ovra_img image_of(const ovra_frame &f)
{
    return {static_cast<std::uint8_t *>(f.buf.virt), f.stride, f.width, f.height};
}

float clamp_unit(float v)
{
    if (!(v > 0.0f))
        return 0.0f;
    return v > 1.0f ? 1.0f : v;
}

// What task_fr_check accepts, after the null record and the kind; the reason logged under
// name.
bool record_valid(const ovra_fr_param &p, const char *name)
{
    if (p.in_buf.buf.virt == nullptr || p.feature_buf.virt == nullptr) {
        OVRA_LOG_AS(name, 0, "[libovra]invalid in_buf/feature_buf address.");
        return false;
    }
    const ovra_frame &f = p.in_buf;
    if (f.width < min_side || f.width > max_width || f.height < min_side || f.height > max_height ||
        f.stride / 4 < f.width || f.buf.size < std::uint64_t{f.height} * f.stride) {
        OVRA_LOG_AS(name, 0, "[libovra]invalid fr input image size.");
        return false;
    }
    if (p.type == OVRA_FR_ONLY) {
        if (p.feature_buf.size < feature_bytes) {
            OVRA_LOG_AS(name, 0, "[libovra]invalid feature buffer len for fr only task.");
            return false;
        }
        return true;
    }
    // flm is read by kind 1 and written by kind 0: without it neither can run.
    if (p.bbox == nullptr || p.flm == nullptr || p.scores == nullptr || p.face_num == 0) {
        OVRA_LOG_AS(name, 0, "[libovra]invalid bbox/socres/face_num.");
        return false;
    }
    if (p.feature_buf.size < std::uint64_t{p.face_num} * feature_bytes) {
        OVRA_LOG_AS(name, 0, "[libovra]feature buf too small.");
        return false;
    }
    return true;
}

// Divides the feature by its length (plus a millionth). False, with nothing changed, when
// the length is zero or not finite: such a feature (all zeros, or squares too large for the
// single-precision sum, or an element that is not finite) would come out as zeros or not
// numbers and match nothing, or anything.
bool normalise(float *v, const char *name)
{
    float sum = 0.0f;
    for (std::uint32_t k = 0; k < feature_floats; ++k)
        sum += v[k] * v[k];
    const float root = std::sqrt(sum);
    if (!(root > 0.0f) || !std::isfinite(root)) {
        // Without its sign: a length that is not a number reads "nan" wherever it came from.
        OVRA_LOG_AS(name, 0, "[libovra]face feature of length %f cannot be normalised.",
                    static_cast<double>(std::fabs(root)));
        return false;
    }
    const double length = static_cast<double>(root) + 0.000001;
    const auto scale = static_cast<float>(1 / length);
    for (std::uint32_t k = 0; k < feature_floats; ++k)
        v[k] *= scale;
    return true;
}

// Runs the recognition network and stores the normalised feature at slot: through a local
// array, so that the caller's buffer needs no float alignment and keeps its contents when
// the network fails. False when there is no feature to store, the cause logged under name
// when the network ran.
bool store_feature(const ovra_buffer &input, void *slot, const char *name)
{
    float feature[feature_floats] = {};
    ovra_buffer out{feature, 0, feature_bytes};
    if (network_forward(OVRA_NET_FACE_RECOGNITION, &input, &out) != 0)
        return false;
    if (out.size < feature_bytes) {
        OVRA_LOG_AS(name, 0, "[libovra]FR output too short: %u of %u floats.",
                    static_cast<unsigned>(out.size / sizeof(float)),
                    static_cast<unsigned>(feature_floats));
        return false;
    }
    if (!normalise(feature, name))
        return false;
    std::memcpy(slot, feature, feature_bytes);
    return true;
}

// The recognition model's version, when its description was read.
bool read_version(ovra_fr_param &p, const char *name)
{
    const ovra_net_desc *desc = network_get_desc(OVRA_NET_FACE_RECOGNITION);
    if (desc == nullptr || desc->input_width == 0) {
        OVRA_LOG_AS(name, 2, "[libovra]Failed to get desc file for fr model.");
        return false;
    }
    p.model_version = desc->version;
    return true;
}

// The size gate: a face of 24 to 1920 pixels wide and 24 to 1080 high in the frame.
bool size_fits(const ovra_bbox &b, const ovra_frame &frame)
{
    const float w = (b.xmax - b.xmin) * static_cast<float>(frame.width);
    const float h = (b.ymax - b.ymin) * static_cast<float>(frame.height);
    return w >= static_cast<float>(min_side) && w <= static_cast<float>(max_width) &&
           h >= static_cast<float>(min_side) && h <= static_cast<float>(max_height);
}

// Bytes 5 to 10 of score from the aligned face, with the template as its landmarks.
// ovra_iqa reads packed rows: when the input's rows are padded it rates a packed copy.
void rate(const recognition_input &rec, const ovra_flm &landmarks, ovra_fr_score &score)
{
    const std::uint32_t w = rec.desc.width, h = rec.desc.height;
    align::key_points points;
    align::template_points(w, h, points);
    const float angles[3] = {landmarks.yaw, landmarks.pitch, landmarks.roll};
    const auto *pixels = static_cast<const std::uint8_t *>(rec.buf.virt);
    std::unique_ptr<std::uint8_t[]> packed;
    const std::size_t row = std::size_t{w} * 4;
    if (rec.desc.stride != row) {
        packed.reset(new (base::may_fail) std::uint8_t[row * h]);
        if (packed == nullptr)
            return; // as ovra_iqa without memory: no scores
        for (std::uint32_t y = 0; y < h; ++y)
            std::memcpy(packed.get() + row * y, pixels + std::size_t{rec.desc.stride} * y, row);
        pixels = packed.get();
    }
    ovra_iqa(pixels, w, h, &points[0][0], angles, &score);
}

// A task that fails before its faces are worked through keeps none of them: the counts say
// so, whatever the caller gave.
int32_t fail_without_faces(ovra_fr_param &p)
{
    p.face_num = 0;
    p.face_mask = 0;
    return -1;
}

// Face j is kept at index i: its records move there.
void keep(ovra_fr_param &p, std::uint32_t j, std::uint32_t i)
{
    if (i != j) {
        p.bbox[i] = p.bbox[j];
        p.flm[i] = p.flm[j];
        p.scores[i] = p.scores[j];
    }
    p.face_mask = static_cast<std::uint16_t>(p.face_mask | 1u << i);
}

// One face of kinds 0 and 1: true when it is kept at index i.
bool task_fr_one_face(ovra_fr_param &p, std::uint32_t j, std::uint32_t i)
{
    face f{p, image_of(p.in_buf), j, i, {}};
    std::uint8_t *picture = nullptr;
    if (p.face_buf.buf.virt != nullptr)
        picture = static_cast<std::uint8_t *>(p.face_buf.buf.virt) +
                  std::uint64_t{i} * p.face_buf.stride * p.face_buf.height;

    if (!size_fits(p.bbox[j], p.in_buf))
        return false;
    if (!task_fr_get_flm_angle(f)) {
        OVRA_LOG(2, "[libovra]task_fr_get_flm_angle error");
        return false;
    }
    ovra_fr_score &score = p.scores[j];
    pose_scores(p.flm[j], score);

    recognition_input rec{};
    if (network_get_input_desc(OVRA_NET_FACE_RECOGNITION, &rec.desc) != 0) {
        OVRA_LOG(0, "[libovra]get fr network input desc failed.");
        return false;
    }
    if (network_get_input(OVRA_NET_FACE_RECOGNITION, &rec.buf) != 0) {
        OVRA_LOG(0, "[libovra]get fr input failed.");
        return false;
    }
    if (picture != nullptr && !task_fr_get_output_img(f, picture))
        return false;
    if (!align::inverse_transform(p.flm[j].points, rec.desc.width, rec.desc.height, f.inverse) ||
        !write_aligned(f, rec.desc, rec.buf)) {
        OVRA_LOG(0, "[libovra]face correct failed.");
        return false;
    }
    rate(rec, p.flm[j], score);
    ovra_flush_cache(rec.buf.virt, rec.buf.size);

    score.fas_flag = 0;
    if (p.check_fas != 0) {
        switch (check_spoofing(f, rec)) {
        case fas_verdict::dropped: return false;
        case fas_verdict::spoofed:
            score.fas_flag = 1; // kept without a feature
            keep(p, j, i);
            return true;
        case fas_verdict::pass: break;
        }
    }
    if (!store_feature(rec.buf,
                       static_cast<std::uint8_t *>(p.feature_buf.virt) +
                           std::uint64_t{i} * feature_bytes,
                       one_face)) {
        OVRA_LOG(0, "[libovra]get face feature failed.");
        return false;
    }
    keep(p, j, i);
    return true;
}

int32_t task_fr_no_det_proc(ovra_fr_param &p)
{
    p.face_mask = 0;
    if (!loaded(OVRA_NET_FACE_RECOGNITION)) {
        OVRA_LOG(0, "[libovra]fr model not load.");
        return fail_without_faces(p);
    }
    if (p.face_num == 0)
        return 0;
    const std::uint32_t faces = std::min<std::uint32_t>(p.face_num, max_faces);
    std::uint32_t kept = 0;
    for (std::uint32_t j = 0; j < faces; ++j)
        if (task_fr_one_face(p, j, kept))
            ++kept;
    // Counted before the description is read, so that face_num and face_mask agree with the
    // compacted arrays whatever the result.
    p.face_num = static_cast<std::uint16_t>(kept);
    return read_version(p, __func__) ? 0 : -1;
}

// The frame padded to 16:9 for the detector, or nothing when it is 16:9 already.
struct canvas {
    std::unique_ptr<std::uint8_t[]> pixels;
    ovra_frame frame{};
};

// false with the cause logged.
bool make_canvas(const ovra_frame &in, canvas &c)
{
    const std::uint64_t w = in.width, h = in.height;
    if (w * 9 == h * 16)
        return true;
    std::uint64_t cw = w, ch = h;
    if (w * 9 > h * 16)
        ch = w * 9 / 16;
    else
        cw = h * 16 / 9;
    // The canvas takes the frame's rows as they are, so it is at least as wide in bytes.
    const std::uint64_t stride = std::max<std::uint64_t>(cw * 4, in.stride);
    const std::uint64_t bytes = stride * ch;
    if (bytes <= UINT32_MAX && bytes <= SIZE_MAX)
        c.pixels.reset(new (base::may_fail) std::uint8_t[static_cast<std::size_t>(bytes)]);
    if (c.pixels == nullptr) {
        OVRA_LOG_AS("task_fr_all", 2, "[libovra]in_buf malloc failed.");
        return false;
    }
    c.frame.buf = {c.pixels.get(), 0, static_cast<std::uint32_t>(bytes)};
    c.frame.stride = static_cast<std::uint32_t>(stride);
    c.frame.width = static_cast<std::uint32_t>(cw);
    c.frame.height = static_cast<std::uint32_t>(ch);
    const ovra_img src = image_of(in), dst = image_of(c.frame);
    if (img_padding(&src, &dst) != 0) {
        OVRA_LOG_AS("task_fr_all", 2, "[libovra]img_padding error.");
        c.pixels.reset();
        return false;
    }
    return true;
}

int32_t task_fr_all(ovra_fr_param &p)
{
    const std::uint32_t *detector =
        std::find_if(std::begin(detectors), std::end(detectors), loaded);
    if (detector == std::end(detectors)) {
        OVRA_LOG(2, "[libovra]od model not load.");
        return fail_without_faces(p);
    }
    if (!loaded(OVRA_NET_FACE_LANDMARK) || !loaded(OVRA_NET_FACE_RECOGNITION)) {
        OVRA_LOG(2, "[libovra]flm/fr model not load.");
        return fail_without_faces(p);
    }
    canvas c;
    if (!make_canvas(p.in_buf, c))
        return fail_without_faces(p);
    const ovra_frame &input = c.pixels != nullptr ? c.frame : p.in_buf;

    ovra_od_result results[max_detections];
    ovra_od_param od{};
    od.net_id = *detector;
    od.score_thresh = p.det_thresh;
    od.results = results;
    od.num = max_detections;
    od.frame = input;
    if (task_od_proc(&od) != 0) {
        OVRA_LOG(0, "[libovra]do object detect failed.");
        return fail_without_faces(p);
    }
    ovra_bbox boxes[max_faces];
    std::uint16_t found = 0;
    for (std::uint16_t k = 0; k < od.num && found < max_faces; ++k)
        if (results[k].class_id == face_class)
            boxes[found++] = {results[k].xmin, results[k].ymin, results[k].xmax, results[k].ymax};

    ovra_flm records[max_faces] = {};
    ovra_flm_param lm{};
    lm.bbox = boxes;
    lm.flm = records;
    lm.face_num = std::min(p.face_num, found);
    lm.in_buf = input;
    if (task_flm_proc(&lm) != 0) {
        OVRA_LOG(0, "[libovra]do face landmark detect failed.");
        return fail_without_faces(p);
    }
    p.face_num = lm.face_num;
    for (std::uint16_t k = 0; k < lm.face_num; ++k) {
        ovra_bbox b = boxes[k];
        if (c.pixels != nullptr) {
            // Back to the frame, which sits at the canvas's origin: its landmark points are
            // frame pixels already.
            const auto sx = static_cast<float>(c.frame.width),
                       w = static_cast<float>(p.in_buf.width);
            const auto sy = static_cast<float>(c.frame.height),
                       h = static_cast<float>(p.in_buf.height);
            b = {clamp_unit(b.xmin * sx / w), clamp_unit(b.ymin * sy / h),
                 clamp_unit(b.xmax * sx / w), clamp_unit(b.ymax * sy / h)};
        }
        p.bbox[k] = b;
        p.flm[k] = records[k];
    }
    // Its own failures leave the counts of what it did.
    if (task_fr_no_det_proc(p) != 0) {
        OVRA_LOG(0, "[libovra]fr recognition all failed.");
        return -1;
    }
    return 0;
}

int32_t task_fr_only_proc(ovra_fr_param &p)
{
    if (!loaded(OVRA_NET_FACE_RECOGNITION)) {
        OVRA_LOG(0, "[libovra]fr model not load.");
        return -1;
    }
    ovra_input_desc desc{};
    if (network_get_input_desc(OVRA_NET_FACE_RECOGNITION, &desc) != 0) {
        OVRA_LOG(0, "[libovra]get fr network input desc failed.");
        return -1;
    }
    ovra_buffer input = p.in_buf.buf;
    if (!same_geometry(p.in_buf, desc)) {
        if (network_get_input(OVRA_NET_FACE_RECOGNITION, &input) != 0) {
            OVRA_LOG(0, "[libovra]get fr network input info failed.");
            return -1;
        }
        const ovra_img src = image_of(p.in_buf);
        const ovra_img dst{static_cast<std::uint8_t *>(input.virt), desc.stride, desc.width,
                           desc.height};
        if (img_resize_bl(&src, &dst) != 0) {
            OVRA_LOG(0, "[libovra]resize frame failed.");
            return -1;
        }
        ovra_flush_cache(input.virt, input.size);
    }
    if (!store_feature(input, p.feature_buf.virt, __func__)) {
        OVRA_LOG(0, "[libovra]FR forward failed.");
        return -1;
    }
    return read_version(p, __func__) ? 0 : -1;
}

} // namespace

bool write_aligned(const face &f, const ovra_input_desc &desc, const ovra_buffer &buf)
{
    if (f.frame.data == nullptr || buf.virt == nullptr)
        return false;
    align::warp_bilinear(f.frame, f.inverse, static_cast<std::uint8_t *>(buf.virt), desc.stride,
                         desc.width, desc.height);
    return true;
}

} // namespace ovra::fr

using namespace ovra::fr;

extern "C" int32_t task_fr_init(void)
{
    // The face landmark task's deinit may have released the shared model since.
    if (fr_inited != 0 && ovra::head_pose::prepared_model() != nullptr) {
        OVRA_LOG(0, "[libovra]task fr ctx already inited.");
        return 0;
    }
    if (hp_init() != 0) {
        OVRA_LOG(2, "[libovra]init hp failed.");
        return -1;
    }
    fr_inited = 1;
    return 0;
}

extern "C" void task_fr_deinit(void)
{
    if (fr_inited == 0) {
        OVRA_LOG(0, "[libovra]task fr ctx already deinited.");
        return;
    }
    hp_free();
    fr_inited = 0;
}

extern "C" int32_t task_fr_check(const ovra_fr_param *p)
{
    if (p == nullptr) {
        OVRA_LOG(0, "[libovra]invalid param.");
        return -1;
    }
    if (p->type > OVRA_FR_ONLY) {
        OVRA_LOG(0, "[libovra]invalid fr task type.");
        return -1;
    }
    return record_valid(*p, __func__) ? 0 : -1;
}

extern "C" int32_t task_fr_proc(ovra_fr_param *p)
{
    if (p == nullptr) {
        OVRA_LOG(0, "[libovra]invalid param.");
        return -1;
    }
    if ((fr_inited == 0 || ovra::head_pose::prepared_model() == nullptr) && task_fr_init() != 0) {
        OVRA_LOG(2, "[libovra]task fr init failed.");
        return fail_without_faces(*p);
    }
    if (p->type > OVRA_FR_ONLY) {
        OVRA_LOG(0, "[libovra]unknow fr task type.");
        return fail_without_faces(*p);
    }
    // Direct callers bypass the check.
    if (!record_valid(*p, __func__))
        return fail_without_faces(*p);
    switch (p->type) {
    case OVRA_FR_ALL: return task_fr_all(*p);
    case OVRA_FR_NO_DET: return task_fr_no_det_proc(*p);
    default: return task_fr_only_proc(*p);
    }
}
