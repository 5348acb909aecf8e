// The object detection task: a detector on one frame, its detections mapped to the
// engine's classes, cut at the caller's score threshold and limits, clamped to the frame,
// and thumbnails of the faces.
#include "base/alloc.h"
#include "ovra/log.h"

#include <ovra.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>

namespace ovra::od {

namespace {

constexpr uint32_t max_detections = 50;
constexpr uint32_t floats_per_detection = 6;
constexpr uint32_t output_bytes = max_detections * floats_per_detection * sizeof(float);

constexpr uint32_t min_side = 24;
constexpr uint32_t max_side = 1920;

constexpr int32_t face_class = 2;

// The output array of every run, allocated once.
float *g_output = nullptr;

// Built-in class tables of networks 0 to 5: per engine class the model values that give it
// (class 1 has two cells, the others one); -1 is an empty cell.
constexpr int engine_classes = 6;
constexpr int cells = 7;
constexpr int cell_class[cells] = {0, 1, 1, 2, 3, 4, 5};
constexpr int builtin[6][cells] = {
    {2, -1, -1, 1, -1, -1, -1}, {1, -1, -1, -1, -1, -1, -1}, {2, -1, -1, 1, -1, -1, -1},
    {-1, -1, 1, -1, 2, -1, -1}, {2, -1, -1, 1, -1, -1, -1},  {15, 6, 7, 21, 22, -1, -1},
};
static_assert(sizeof builtin / sizeof builtin[0] == engine_classes);

// The class value of a detection, truncated to an integer; false for one that is not a
// number or lies beyond any label.
bool class_value(float v, int32_t &value)
{
    if (!(v > -1e9f && v < 1e9f))
        return false;
    value = static_cast<int32_t>(v);
    return true;
}

// The engine class of a detection's class value, or -1 to drop it.
int32_t map_class(uint32_t net_id, const ovra_net_desc *desc, float class_float)
{
    int32_t value;
    if (!class_value(class_float, value))
        return -1;
    if (desc != nullptr && desc->cls_map != nullptr && desc->cls_num > 0) {
        for (uint32_t i = 0; i < desc->cls_num; ++i)
            if (value == desc->cls_map[i][0])
                return desc->cls_map[i][1];
        return -1;
    }
    if (net_id >= engine_classes)
        return -1; // no built-in row: nothing maps
    for (int c = 0; c < cells; ++c)
        if (builtin[net_id][c] >= 0 && builtin[net_id][c] == value)
            return cell_class[c];
    return -1;
}

// [0, 1], with a value that is not a number taken as 0.
float clamp_unit(float v)
{
    if (!(v > 0.0f))
        return 0.0f;
    return v > 1.0f ? 1.0f : v;
}

ovra_img image_of(const ovra_frame &f)
{
    return {static_cast<uint8_t *>(f.buf.virt), f.stride, f.width, f.height};
}

// How many thumbnails the caller's area holds: none for a geometry whose rows would
// overlap or that has no pixels.
uint64_t thumbnail_room(const ovra_frame &thumb)
{
    if (thumb.buf.virt == nullptr || thumb.width == 0 || thumb.height == 0 ||
        thumb.stride / 4 < thumb.width)
        return 0;
    return thumb.buf.size / (uint64_t{thumb.stride} * thumb.height);
}

// Gives the network its input: the frame itself when it has the model's geometry, else the
// frame resized into the shared input buffer and flushed for the NPU.
bool prepare_input(const ovra_od_param &p, const ovra_input_desc &desc, ovra_buffer &input)
{
    if (p.frame.stride == desc.stride && p.frame.width == desc.width &&
        p.frame.height == desc.height) {
        input = p.frame.buf;
        return true;
    }
    if (network_get_input(p.net_id, &input) != 0) {
        OVRA_LOG_AS("task_od_proc", 0, "[libovra]get od network input info failed.");
        return false;
    }
    const ovra_img src = image_of(p.frame);
    const ovra_img dst{static_cast<uint8_t *>(input.virt), desc.stride, desc.width, desc.height};
    if (img_resize_bl(&src, &dst) != 0) {
        OVRA_LOG_AS("task_od_proc", 0, "[libovra]resize frame failed.");
        return false;
    }
    ovra_flush_cache(input.virt, input.size);
    return true;
}

// Scales the frame under a clamped box into thumbnail slot p.thumb_num: 1 written, 0 when
// the box covers no pixel, -1 when the scaling fails.
int cut_thumbnail(const ovra_od_param &p, const ovra_bbox &box)
{
    const ovra_img frame = image_of(p.frame);
    ovra_img view;
    crop_image(&frame, &view, &box);
    if (view.width == 0 || view.height == 0)
        return 0;
    const uint64_t offset = uint64_t{p.thumb_num} * p.thumb.stride * p.thumb.height;
    const ovra_img slot{static_cast<uint8_t *>(p.thumb.buf.virt) + offset, p.thumb.stride,
                        p.thumb.width, p.thumb.height};
    if (img_resize_nn(&view, &slot) != 0) {
        OVRA_LOG_AS("task_od_proc", 0, "[libovra]resize fss thumbnail faliure.");
        return -1;
    }
    return 1;
}

} // namespace

} // namespace ovra::od

using namespace ovra::od;

extern "C" int32_t task_od_init(void)
{
    if (g_output != nullptr)
        return 0;
    g_output = new (base::may_fail) float[max_detections * floats_per_detection];
    if (g_output == nullptr) {
        OVRA_LOG(2, "[libovra]malloc od output buffer failed.");
        return -1;
    }
    return 0;
}

extern "C" void task_od_deinit(void)
{
    delete[] g_output;
    g_output = nullptr;
}

extern "C" int32_t task_od_check(const ovra_od_param *p)
{
    if (p == nullptr) {
        OVRA_LOG(0, "[libovra]invalid param.");
        return -1;
    }
    if (p->results == nullptr || p->num == 0 || p->frame.buf.virt == nullptr) {
        OVRA_LOG(0, "[libovra]invalid io buffer.");
        return -1;
    }
    const ovra_frame &f = p->frame;
    if (f.width < min_side || f.width > max_side || f.height < min_side || f.height > max_side ||
        f.stride / 4 < f.width || f.buf.size < uint64_t{f.height} * f.stride) {
        OVRA_LOG(0, "[libovra]invalid od input image size.");
        return -1;
    }
    return 0;
}

extern "C" int32_t task_od_proc(ovra_od_param *p)
{
    if (p == nullptr) {
        OVRA_LOG(0, "[libovra]invalid param.");
        return -1;
    }
    // The counts say "nothing" until results are written: a failure before that leaves no
    // capacity behind for a caller to take for results.
    const uint16_t capacity = p->num, thumbs_wanted = p->thumb_num;
    p->num = 0;
    p->thumb_num = 0;
    // Direct callers bypass the check: never write through a null array or read a null frame.
    if ((p->results == nullptr && capacity != 0) || p->frame.buf.virt == nullptr) {
        OVRA_LOG(0, "[libovra]invalid io buffer.");
        return -1;
    }
    if (g_output == nullptr && task_od_init() != 0) {
        OVRA_LOG(2, "[libovra]task od init failed.");
        return -1;
    }
    ovra_input_desc desc{};
    if (network_get_input_desc(p->net_id, &desc) != 0) {
        OVRA_LOG(0, "[libovra]get od network %d input desc failed.", static_cast<int>(p->net_id));
        return -1;
    }
    ovra_buffer input{};
    if (!prepare_input(*p, desc, input))
        return -1;
    ovra_buffer output{g_output, 0, output_bytes};
    if (network_forward(p->net_id, &input, &output) != 0) {
        OVRA_LOG(0, "[libovra]od forward failed.");
        return -1;
    }

    const uint32_t n =
        std::min<uint32_t>(output.size / (floats_per_detection * sizeof(float)), max_detections);
    const uint32_t limit = std::min<uint32_t>(capacity, n);
    const auto thumb_limit =
        static_cast<uint32_t>(std::min<uint64_t>({n, thumbs_wanted, thumbnail_room(p->thumb)}));
    const ovra_net_desc *net_desc = network_get_desc(p->net_id);

    for (uint32_t i = 0; i < limit; ++i) {
        const float *d = g_output + std::size_t{i} * floats_per_detection;
        if (!(d[4] >= p->score_thresh))
            break; // the detections come by falling score: the rest are lower still
        const int32_t cls = map_class(p->net_id, net_desc, d[5]);
        if (cls < 0)
            continue;
        ovra_od_result &r = p->results[p->num];
        r.xmin = clamp_unit(d[0]);
        r.ymin = clamp_unit(d[1]);
        r.xmax = clamp_unit(d[2]);
        r.ymax = clamp_unit(d[3]);
        r.score = d[4];
        r.class_id = cls;
        if (cls == face_class && p->thumb_num < thumb_limit) {
            const int cut = cut_thumbnail(*p, {r.xmin, r.ymin, r.xmax, r.ymax});
            if (cut < 0)
                return -1;
            p->thumb_num = static_cast<uint16_t>(p->thumb_num + cut);
        }
        p->num++;
    }
    return 0;
}
