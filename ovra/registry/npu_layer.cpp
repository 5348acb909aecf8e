// The NPU network layer: one device, a slot per network id with its channel and tensors,
// and one input buffer that every network shares. It runs on the engine's worker thread
// only, which is what lets it keep its slots and the shared buffer without a lock.
#include "ovra/log.h"
#include "ovra/platform/npu.h"
#include "ovra/registry/model_dir.h"

#include <ovra.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <sys/stat.h>

namespace ovra::npu {

namespace {

using platform::npu;

// What one network holds between load and unload. Assigning {} empties a slot, so the code relies
// on OVRA_NET_STATUS_NONE being zero; while the status is NONE, chn and the tensors refer to
// nothing.
struct network_slot {
    platform::channel_id chn;
    ovra_npu_tensors in_tensors;
    ovra_npu_tensors out_tensors;
    platform::io_desc io;
    // Bytes from one input row to the next, padding included, whereas in_width counts pixels.
    uint32_t in_stride;
    uint32_t in_width;
    uint32_t in_height;
    uint32_t in_size;
    // Bytes of the first output tensor without row padding: the least room hw_network_forward
    // accepts in the caller's output buffer.
    uint32_t out_size;
    int32_t status;
};

struct layer_state {
    std::array<network_slot, OVRA_NET_NUM> slots;
    ovra_buffer input; // the shared input buffer, all zero while there is none
    bool inited;
};

layer_state layer{};

// The device attributes besides the variable buffer size: the NPU's YUV420 width and
// height alignments and its XRGB row pitch alignment.
constexpr uint32_t yuv_width_align = 16;
constexpr uint32_t yuv_height_align = 2;
constexpr uint32_t xrgb_pitch_align = 16;

// A detector's outputs: boxes, classes, scores, count.
constexpr uint32_t detection_tensors = 4;
// One detection is written as xmin, ymin, xmax, ymax, score, class: 24 bytes.
constexpr uint32_t detection_bytes = 6 * sizeof(float);

// Chooses the output conversion in hw_network_post_process. Id 3 and those from 6 on take the
// generic copy instead.
bool is_detector(uint32_t id)
{
    return id == 0 || id == 1 || id == 2 || id == 4 || id == 5;
}

bool file_exists(const char *path)
{
    struct stat st;
    return ::stat(path, &st) == 0;
}

// Floats from one output row to the next in NPU memory: 6 gives 8, 8 stays 8, 9 gives 16.
uint32_t padded_row(uint32_t length)
{
    return (length + 7) & ~7u;
}

// Rows of a tensor: the product of all but its innermost dimension.
uint64_t tensor_rows(const platform::tensor_shape &s)
{
    uint64_t rows = 1;
    // Written as i + 1 < dims because dims - 1 would wrap for zero dims. A tensor of one dimension
    // has one row.
    for (uint32_t i = 0; i + 1 < s.dims; ++i)
        rows *= s.shape[i];
    return rows;
}

uint64_t tensor_elements(const platform::tensor_shape &s)
{
    return s.dims == 0 ? 0 : tensor_rows(s) * s.shape[s.dims - 1];
}

// Logical element i of an output tensor whose rows are padded in NPU memory.
float padded_element(const platform::tensor &t, const platform::tensor_shape &s, uint64_t i)
{
    // With rows of 6 floats, element 8 is row 1, column 2, and is read at 1 * 8 + 2 = 10. The
    // caller must ensure that dims and the innermost length are not zero, since the length is a
    // divisor.
    const uint32_t length = s.shape[s.dims - 1];
    const auto *data = static_cast<const float *>(t.virt);
    return data[(i / length) * padded_row(length) + i % length];
}

bool any_loaded()
{
    // A network marked for unload does not count, so the shared input buffer can go while such a
    // network still has its channel. If it is revived, hw_network_get_input allocates the buffer
    // again.
    for (const auto &slot : layer.slots)
        if (slot.status == OVRA_NET_STATUS_LOADED)
            return true;
    return false;
}

// Steps 2 to 5 of starting the layer, reported as the device step.
int32_t ipu_init()
{
    npu()->sys_init();
    uint32_t variable_buffer = 0;
    for (uint32_t id = 0; id < OVRA_NET_NUM; ++id) {
        const char *path = hw_network_model_path(id);
        if (path == nullptr || !file_exists(path))
            continue;
        if (network_check(id) != 0) {
            OVRA_LOG(2, "[libovra]Model check failed in ipu init.");
            OVRA_LOG(2, "[libovra]ipu init failed.");
            return -1;
        }
        platform::model_info info{};
        // The platform reads the model itself: it gets only a regular file.
        if (!registry::open_model_file(path) || npu()->model_static_info(path, &info) != 0) {
            OVRA_LOG(2, "[libovra]Get %s info failed!", path);
            OVRA_LOG(2, "[libovra]ipu init failed.");
            return -1;
        }
        variable_buffer = std::max(variable_buffer, info.variable_buffer_size);
    }
    OVRA_LOG(0, "[libovra]Final variable buf size: %u", variable_buffer);
    const platform::device_attr attr{variable_buffer, yuv_width_align, yuv_height_align,
                                     xrgb_pitch_align};
    if (npu()->device_create(&attr) != 0) {
        OVRA_LOG(2, "[libovra]create ipu device failed!");
        OVRA_LOG(2, "[libovra]ipu init failed.");
        return -1;
    }
    return 0;
}

// Input and output geometry from the channel's tensor description; false for a
// description the layer cannot work with.
bool describe(network_slot &slot)
{
    const platform::io_desc &io = slot.io;
    if (io.inputs < 1 || io.inputs > platform::max_tensors || io.outputs < 1 ||
        io.outputs > platform::max_tensors)
        return false;
    // The conversions index shape[dims - 1] without checking again, so a description with zero or
    // too many dimensions must be stopped here. The output count is checked first because it
    // bounds this loop.
    for (uint32_t i = 0; i < io.outputs; ++i)
        if (io.out[i].dims < 1 || io.out[i].dims > platform::max_dims)
            return false;
    const auto &in = io.in[0].shape;
    // Four bytes per pixel, rounded up to 16: a width of 301 gives 1204 bytes and a stride of
    // 1216. The rounding must agree with xrgb_pitch_align, which the device was created with.
    const uint64_t stride = (static_cast<uint64_t>(in[2]) * 4 + 15) & ~uint64_t{15};
    const uint64_t in_size = static_cast<uint64_t>(in[0]) * in[1] * stride;
    const auto &out = io.out[0].shape;
    // Shape entries past dims read as 1, so an output of (1, 10, 4) gives 4 * 1 * 10 * 4 * 1 = 160
    // bytes.
    const uint64_t out_size = uint64_t{4} * out[0] * out[1] * out[2] * out[3];
    // The sizes are held in 64 bits until this test, so one over UINT32_MAX is refused rather than
    // cut when stored. Testing in_size for zero also catches a batch of 0.
    if (in[1] == 0 || in[2] == 0 || in_size == 0 || in_size > UINT32_MAX || out_size > UINT32_MAX)
        return false;
    slot.in_width = in[2];
    slot.in_height = in[1];
    slot.in_stride = static_cast<uint32_t>(stride);
    slot.in_size = static_cast<uint32_t>(in_size);
    slot.out_size = static_cast<uint32_t>(out_size);
    slot.in_tensors.count = io.inputs;
    slot.out_tensors.count = io.outputs;
    return true;
}

// A new channel for the model, with its description and output tensors.
int32_t bind_channel(uint32_t id, network_slot &slot)
{
    const char *path = hw_network_model_path(id);
    const platform::channel_attr attr{0, 3, 0};
    platform::channel_id chn = 0;
    if (path == nullptr || !registry::open_model_file(path) ||
        npu()->channel_create(&chn, &attr, path) != 0) {
        OVRA_LOG_AS("hw_network_load", 2, "[libovra]create ipu channel failed!");
        return -1;
    }
    network_slot fresh{};
    fresh.chn = chn;
    if (npu()->io_describe(chn, &fresh.io) != 0 || !describe(fresh) ||
        npu()->outputs_get(chn, &fresh.out_tensors) != 0) {
        npu()->channel_destroy(chn);
        OVRA_LOG_AS("hw_network_load", 2, "[libovra]create ipu channel failed!");
        return -1;
    }
    fresh.status = OVRA_NET_STATUS_LOADED;
    slot = fresh;
    return 0;
}

// Detections of a detector: at most what out holds and what the box tensor has rows for.
int32_t convert_detections(const platform::io_desc &io, const ovra_npu_tensors &t, ovra_buffer &out)
{
    // Both counts are tested because the shapes come from the slot while the tensors come from the
    // caller of hw_network_post_process.
    if (io.outputs < detection_tensors || t.count < detection_tensors)
        return -1;
    for (uint32_t i = 0; i < detection_tensors; ++i)
        if (t.tensors[i].virt == nullptr)
            return -1;
    const auto &boxes = io.out[0], &classes = io.out[1], &scores = io.out[2], &count = io.out[3];
    // The smallest of four bounds: an output of 240 bytes has room for 10 detections, so with 25
    // boxes, classes and scores the limit is 10. This keeps every read and write in the loop below
    // within its tensor or buffer.
    const uint64_t limit = std::min({uint64_t{out.size / detection_bytes}, tensor_rows(boxes),
                                     tensor_elements(classes), tensor_elements(scores)});
    uint64_t n = 0;
    if (tensor_elements(count) > 0) {
        // A count that is negative or not a number gives no detections.
        const double c = padded_element(t.tensors[3], count, 0);
        // Compared as a double before the cast, since converting a value too large for the integer
        // type is undefined. With a limit of 10, a count of 1e30 gives 10 and 3.7 gives 3.
        if (c >= static_cast<double>(limit))
            n = limit;
        else if (c > 0)
            n = static_cast<uint64_t>(c);
    }
    const auto *box = static_cast<const float *>(t.tensors[0].virt);
    // Box rows are padded too: with 4 coordinates each, they start 8 floats apart, so box 2 begins
    // at float 16.
    const uint32_t box_row = padded_row(boxes.shape[boxes.dims - 1]);
    auto *dst = static_cast<float *>(out.virt);
    for (uint64_t i = 0; i < n; ++i) {
        const float *b = box + i * box_row; // ymin, xmin, ymax, xmax
        float *d = dst + i * 6;
        // Each coordinate pair is swapped to put x first: (0.1, 0.2, 0.5, 0.6) is written as (0.2,
        // 0.1, 0.6, 0.5).
        d[0] = b[1];
        d[1] = b[0];
        d[2] = b[3];
        d[3] = b[2];
        d[4] = padded_element(t.tensors[2], scores, i);
        // Classes are numbered from 1 in the output: the model's class 0 becomes 1.0.
        d[5] = std::trunc(padded_element(t.tensors[1], classes, i)) + 1.0f;
    }
    // The size goes in as capacity and comes out as bytes used, 72 for 3 detections. A caller
    // reusing the buffer must restore the capacity first, or later results are limited to the
    // smaller size.
    out.size = static_cast<uint32_t>(n * detection_bytes);
    return 0;
}

// The first output tensor's rows one after another, without the padding, as far as out
// holds them. Further output tensors are not copied.
int32_t convert_generic(const platform::io_desc &io, const ovra_npu_tensors &t, ovra_buffer &out)
{
    if (io.outputs < 1 || t.count < 1 || t.tensors[0].virt == nullptr)
        return -1;
    const auto &shape = io.out[0];
    const uint32_t length = shape.shape[shape.dims - 1];
    const uint64_t rows = tensor_rows(shape);
    const auto *src = static_cast<const float *>(t.tensors[0].virt);
    auto *dst = static_cast<float *>(out.virt);
    const uint64_t room = out.size / sizeof(float);
    uint64_t written = 0;
    for (uint64_t r = 0; r < rows && written < room; ++r) {
        // The last row may be cut: rows of 10 floats with room for 25 are copied as 10, 10 and 5.
        const uint64_t n = std::min<uint64_t>(length, room - written);
        // The source advances by padded rows and the destination by what was written: for rows of
        // 10, row 1 is read from float 16 and lands at float 10.
        std::memcpy(dst + written, src + r * padded_row(length), n * sizeof(float));
        written += n;
    }
    out.size = static_cast<uint32_t>(written * sizeof(float));
    return 0;
}

} // namespace

} // namespace ovra::npu

using ovra::npu::layer;
using ovra::platform::npu;

extern "C" int32_t hw_network_ctx_init(void)
{
    // A repeated call succeeds and leaves the loaded networks alone.
    if (layer.inited)
        return 0;
    if (ovra::npu::ipu_init() != 0)
        return -1;
    // Reached after the device exists; if ipu_init fails, inited stays false and the call can be
    // repeated.
    layer.slots = {};
    layer.input = {};
    layer.inited = true;
    return 0;
}

extern "C" int32_t hw_network_ctx_deinit(void)
{
    if (!layer.inited) {
        OVRA_LOG(2, "[libovra]network ctx not inited.");
        return -1;
    }
    // Channels go before the device they belong to, and while inited is still true, because
    // hw_network_unload refuses to work otherwise. Networks merely marked for unload are released
    // here as well.
    for (uint32_t id = 0; id < OVRA_NET_NUM; ++id)
        if (layer.slots[id].status != OVRA_NET_STATUS_NONE)
            hw_network_unload(id);
    ovra_free_buffer(&layer.input);
    layer.input = {};
    // The state is cleared whatever this returns, so after a failed destroy the layer still counts
    // as not started; the caller just receives the result.
    const int32_t result = npu()->device_destroy();
    layer.slots = {};
    layer.inited = false;
    return result;
}

extern "C" int32_t hw_network_load(uint32_t id)
{
    if (!layer.inited) {
        OVRA_LOG(2, "[libovra]network ctx not inited.");
        return -1;
    }
    if (id >= OVRA_NET_NUM) {
        OVRA_LOG(0, "[libovra]invalid net id %u", id);
        return -1;
    }
    auto &slot = layer.slots[id];
    if (slot.status == OVRA_NET_STATUS_LOADED) {
        OVRA_LOG(0, "[libovra]network %u is already loaded.", id);
        return 0;
    }
    // The channel and tensors of a marked network are still in place, so changing the status is
    // enough to bring it back.
    if (slot.status == OVRA_NET_STATUS_MARK_UNLOAD) {
        slot.status = OVRA_NET_STATUS_LOADED;
        OVRA_LOG(0, "[libovra]network %u is mark unloaded, set status to loaded.", id);
        return 0;
    }
    // Marked networks are released only when a network without a channel is to be loaded, and
    // before its channel is created, so their NPU resources are given back first.
    for (uint32_t other = 0; other < OVRA_NET_NUM; ++other)
        if (layer.slots[other].status == OVRA_NET_STATUS_MARK_UNLOAD)
            hw_network_unload(other);
    OVRA_LOG(0, "[libovra]Unload all model with status mark unload.");
    return ovra::npu::bind_channel(id, slot);
}

extern "C" int32_t hw_network_mark_unload(uint32_t id)
{
    if (id >= OVRA_NET_NUM) {
        OVRA_LOG(0, "[libovra]invalid net id %u", id);
        return -1;
    }
    if (!layer.inited) {
        OVRA_LOG(2, "[libovra]network ctx not inited.");
        return -1;
    }
    auto &slot = layer.slots[id];
    // Releases nothing: the channel stays for a quick reload. Marking an empty or already marked
    // slot changes nothing and still returns 0.
    if (slot.status == OVRA_NET_STATUS_LOADED)
        slot.status = OVRA_NET_STATUS_MARK_UNLOAD;
    return 0;
}

extern "C" int32_t hw_network_unload(uint32_t id)
{
    if (id >= OVRA_NET_NUM) {
        OVRA_LOG(0, "[libovra]invalid net id %u", id);
        return -1;
    }
    if (!layer.inited) {
        OVRA_LOG(2, "[libovra]network ctx not inited.");
        return -1;
    }
    auto &slot = layer.slots[id];
    if (slot.status == OVRA_NET_STATUS_NONE)
        return 0;
    // The tensors are handed back while their channel still exists; the slot is cleared last
    // because both calls read it.
    npu()->outputs_put(slot.chn, &slot.out_tensors);
    npu()->channel_destroy(slot.chn);
    slot = {};
    // Tested after the slot is cleared, so the network just unloaded is not counted. Freeing the
    // buffer invalidates the addresses hw_network_get_input gave out.
    if (!ovra::npu::any_loaded()) {
        OVRA_LOG(0, "[libovra]free network input buffer of size %u.", layer.input.size);
        ovra_free_buffer(&layer.input);
        layer.input = {};
    }
    return 0;
}

extern "C" int32_t hw_network_get_load_status(uint32_t id)
{
    if (id >= OVRA_NET_NUM) {
        OVRA_LOG(2, "[libovra]invalid net id.");
        return OVRA_NET_STATUS_NONE;
    }
    return layer.slots[id].status;
}

extern "C" int32_t hw_network_get_input_desc(uint32_t id, ovra_input_desc *desc)
{
    if (!layer.inited) {
        OVRA_LOG(2, "[libovra]network ctx not inited.");
        return -1;
    }
    if (id >= OVRA_NET_NUM || desc == nullptr) {
        OVRA_LOG(2, "[libovra]invalid args.");
        return -1;
    }
    const auto &slot = layer.slots[id];
    // A network marked for unload is refused too, until hw_network_load revives it.
    if (slot.status != OVRA_NET_STATUS_LOADED) {
        OVRA_LOG(2, "[libovra]network %u not load.", id);
        return -1;
    }
    *desc = {slot.in_stride, slot.in_width, slot.in_height};
    return 0;
}

extern "C" int32_t hw_network_get_input(uint32_t id, ovra_buffer *buf)
{
    if (!layer.inited) {
        OVRA_LOG(2, "[libovra]network ctx not inited.");
        return -1;
    }
    if (id >= OVRA_NET_NUM || buf == nullptr) {
        OVRA_LOG(2, "[libovra]invalid args.");
        return -1;
    }
    const auto &slot = layer.slots[id];
    if (slot.status != OVRA_NET_STATUS_LOADED) {
        OVRA_LOG(2, "[libovra]network %u not load.", id);
        return -1;
    }
    // The buffer grows but does not shrink here: after requests for 100 and 300 bytes, one for 200
    // reuses the 300. Growing discards the contents and invalidates addresses given out earlier.
    // The caller is told its own network's size, not the buffer's.
    if (layer.input.size < slot.in_size) {
        OVRA_LOG(0, "[libovra]realloc input buffer from %u to %u.", layer.input.size, slot.in_size);
        ovra_free_buffer(&layer.input);
        layer.input = {};
        // ovra_alloc_buffer takes the wanted size from the record and fills in the addresses.
        layer.input.size = slot.in_size;
        if (ovra_alloc_buffer(&layer.input, 1) != 0) {
            // Clears the size as well; left set, it would make the next call take the missing
            // buffer for one that is large enough.
            layer.input = {};
            OVRA_LOG(2, "[libovra]alloc input buffer failed.");
            return -1;
        }
    }
    *buf = {layer.input.virt, layer.input.phys, slot.in_size};
    return 0;
}

extern "C" int32_t hw_network_forward(uint32_t id, const ovra_buffer *in, ovra_buffer *out)
{
    if (id >= OVRA_NET_NUM || in == nullptr || out == nullptr || in->virt == nullptr ||
        out->virt == nullptr) {
        OVRA_LOG(2, "[libovra]invalid args.");
        return -1;
    }
    if (!layer.inited) {
        OVRA_LOG(2, "[libovra]network ctx not inited.");
        return -1;
    }
    auto &slot = layer.slots[id];
    if (slot.status != OVRA_NET_STATUS_LOADED) {
        OVRA_LOG(2, "[libovra]network %u not load.", id);
        return -1;
    }
    // The output needs room for the whole first tensor, even when a detector will report few
    // detections.
    if (in->size < slot.in_size || out->size < slot.out_size) {
        OVRA_LOG(2, "[libovra]io buffer size too small %u %u.", in->size, out->size);
        return -1;
    }
    if (in->phys != 0) {
        // The NPU reads the caller's memory in place; the caller has flushed it.
        slot.in_tensors.tensors[0] = {in->virt, in->phys};
    } else {
        ovra_buffer shared{};
        if (hw_network_get_input(id, &shared) != 0) {
            OVRA_LOG(2, "[libovra]get network %d input buffer failed.", static_cast<int>(id));
            return -1;
        }
        // memmove allows for a source that overlaps the shared buffer, as when the caller passes
        // that buffer's address with phys left at 0.
        std::memmove(shared.virt, in->virt, slot.in_size);
        // The shared buffer is mapped cached, so the copied pixels must be written back before the
        // NPU reads physical memory.
        ovra_flush_cache(shared.virt, slot.in_size);
        slot.in_tensors.tensors[0] = {shared.virt, shared.phys};
    }
    if (npu()->invoke(slot.chn, &slot.in_tensors, &slot.out_tensors) != 0) {
        OVRA_LOG(2, "[libovra]ipu invoke funtion failed.");
        return -1;
    }
    return hw_network_post_process(id, &slot.out_tensors, out);
}

extern "C" int32_t hw_network_post_process(uint32_t id, const ovra_npu_tensors *tensors,
                                           ovra_buffer *out)
{
    // Needs a slot that is not empty, since the shapes come from it, but accepts a network marked
    // for unload.
    if (tensors == nullptr || out == nullptr || out->virt == nullptr || id >= OVRA_NET_NUM ||
        layer.slots[id].status == OVRA_NET_STATUS_NONE) {
        OVRA_LOG(2, "[libovra]invalid args.");
        return -1;
    }
    const auto &io = layer.slots[id].io;
    const int32_t result = ovra::npu::is_detector(id)
                               ? ovra::npu::convert_detections(io, *tensors, *out)
                               : ovra::npu::convert_generic(io, *tensors, *out);
    if (result != 0)
        OVRA_LOG(2, "[libovra]invalid args.");
    return result;
}

extern "C" int32_t hw_network_init_spec_desc(struct json_object *desc_obj, ovra_net_desc *desc)
{
    (void)desc_obj;
    (void)desc;
    // Nothing is added to the record. The 0 is needed because read_keys refuses the whole
    // description on any other result.
    return 0;
}

extern "C" void hw_network_deinit_spec_desc(ovra_net_desc *desc)
{
    (void)desc;
}
