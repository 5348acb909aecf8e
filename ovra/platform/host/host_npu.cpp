// The emulated NPU: one device, channels over host model files, invoke, and the test
// interface of ovra_host_npu.h. This table is the platform of host builds. A channel of an
// onnx host model runs its real network at every invoke; the others give fixed values.
#include "base/lock.h"
#include "ovra/log.h"
#include "ovra/platform/host/adapter.h"
#include "ovra/platform/host/host_memory.h"
#include "ovra/platform/host/host_model.h"
#include "ovra/platform/host/onnx_network.h"
#include "ovra/platform/host/output_stage.h"
#include "ovra/platform/npu.h"

#include <ovra_host_npu.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ovra::host {

namespace {

// Keeps the device flag, the channel table, the invoke counters and the test callback in one
// process-wide state behind one recursive mutex. The calls build on each other: device_create,
// channel_create, outputs_get, then invoke, which accepts nothing but the buffers outputs_get
// handed out. Teardown runs backwards, since neither a channel with its outputs out nor a device
// with an open channel can be destroyed. An invoke starts from the model's fixed values, lets the
// network and then the callback overwrite them, and copies the result to output memory last, so a
// failed invoke leaves that memory as it was.
constexpr uint32_t max_channels = 32;

// A loaded ONNX network, shared by the channels whose adapters run the same file with the
// same input and outputs on pictures of the same size (the face class, landmark and angle
// networks all run one mesh network on the same face), with its last run: the picture it
// read and the outputs it gave. A channel whose picture is byte for byte that one takes
// those outputs instead of running the network again; nothing else is ever reused.
struct shared_network {
    std::string file; // the ONNX file's name
    onnx_network_ptr net;
    const void *by = nullptr; // the channel of the last run, or none kept
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> picture; // rows packed
    std::vector<std::vector<float>> outputs;
};

// The real network behind an onnx host model, with its adapter.
struct onnx_channel {
    adapter decl;
    std::shared_ptr<shared_network> net;
    std::unique_ptr<output_stage_runner> stage; // refers to decl
};

struct channel {
    bool open = false;
    host_model model;
    // Null for a model with fixed values; invoke tests it to decide whether a network runs.
    std::unique_ptr<onnx_channel> onnx;
    bool outputs_out = false;                  // output tensors given to the caller
    // One buffer per model output, owned here; the caller holds raw pointers to them from
    // outputs_get until outputs_put.
    std::vector<std::unique_ptr<float[]>> out; // NPU output memory, padded rows
};

struct npu_state {
    // Recursive: the invoke callback may call the test interface or allocate memory.
    std::recursive_mutex mutex;
    bool device = false;
    platform::device_attr attr{};
    std::array<channel, max_channels> channels;
    std::map<std::string, uint32_t> model_invokes;
    std::map<std::string, std::weak_ptr<shared_network>> networks; // by network_key
    std::map<std::string, uint32_t> network_runs;                  // by ONNX file name
    uint32_t invokes = 0;
    ovra_host_npu_invoke_cb callback = nullptr;
    void *callback_user = nullptr;
};

// Never destroyed, like the memory: the worker may still be running at process exit.
npu_state &state()
{
    static auto *s = new npu_state;
    return *s;
}

// Ids are the slot index plus one, so 0 is no channel and 32 is the last slot, index 31. The
// caller must hold the mutex for as long as it uses the pointer, since a slot can be closed and
// reused.
channel *find_channel(npu_state &s, platform::channel_id chn)
{
    if (chn == 0 || chn > max_channels || !s.channels[chn - 1].open)
        return nullptr;
    return &s.channels[chn - 1];
}

void sys_init() {}

// Works from the model file alone, without the device or the mutex. info is written only on
// success.
int model_static_info(const char *path, platform::model_info *info)
{
    host_model m;
    if (info == nullptr || !read_host_model(path, m) || m.fail == fail_point::static_info)
        return -1;
    info->variable_buffer_size = m.variable_buffer_size;
    return 0;
}

// A second create fails until device_destroy clears the flag. A power of two shares no bit with
// the number below it: 64 & 63 is 0, while 48 & 47 is 32, so 48 is refused. The rounding mask in
// invoke depends on this.
int device_create(const platform::device_attr *attr)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    // The input pitch must be a power of two, as the NPU's alignment rules are.
    if (attr == nullptr || s.device || attr->xrgb_pitch_align == 0 ||
        (attr->xrgb_pitch_align & (attr->xrgb_pitch_align - 1)) != 0)
        return -1;
    s.device = true;
    s.attr = *attr;
    return 0;
}

int device_destroy()
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    if (!s.device)
        return -1;
    for (const auto &c : s.channels)
        if (c.open)
            return -1; // channels outlive the device: the caller leaks them
    s.device = false;
    return 0;
}

// What makes two channels' networks the same: the file, the input conversion, the outputs
// and the picture's size (numbers written exactly).
std::string network_key(const std::string &path, const adapter &a, uint32_t width, uint32_t height)
{
    const auto &in = a.input;
    std::string key = path;
    char part[160];
    std::snprintf(part, sizeof part, "|%s|%d|%u|%u|%d|%d|%u|%u|%u|%u|%u", in.name.c_str(),
                  in.layout == tensor_layout::nhwc, in.width, in.height, in.bgr,
                  in.resize == resize_mode::letterbox, in.fill[0], in.fill[1], in.fill[2], width,
                  height);
    key += part;
    for (int c = 0; c < 3; ++c) {
        std::snprintf(part, sizeof part, "|%a|%a", double{in.mean[c]}, double{in.scale[c]});
        key += part;
    }
    for (const auto &o : a.outputs)
        key += "|" + o.name + "|" + std::to_string(o.count);
    return key;
}

// The loaded network for an adapter, shared with the channels that have the same one:
// null with why when it cannot be loaded.
std::shared_ptr<shared_network> network_for(npu_state &s, const std::string &path, const adapter &a,
                                            uint32_t width, uint32_t height, std::string &why)
{
    const std::string key = network_key(path, a, width, height);
    if (auto it = s.networks.find(key); it != s.networks.end()) {
        if (auto live = it->second.lock())
            return live;
    }
    auto net = std::make_shared<shared_network>();
    net->net = onnx_load(path, a, width, height, why);
    if (!net->net)
        return nullptr;
    net->file = a.onnx;
    for (auto it = s.networks.begin(); it != s.networks.end();)
        it = it->second.expired() ? s.networks.erase(it) : std::next(it);
    s.networks[key] = net;
    return net;
}

// The adapter and network of an onnx host model: null with why when either cannot be used.
std::unique_ptr<onnx_channel> open_onnx(npu_state &s, const host_model &m, std::string &why)
{
    auto oc = std::make_unique<onnx_channel>();
    const std::string dir = directory_of(m.path) + "/";
    const std::string adapter_path = dir + m.adapter;
    if (!read_adapter(adapter_path.c_str(), oc->decl, why)) {
        why = m.adapter + ": " + why;
        return nullptr;
    }
    if (!adapter_fits(oc->decl, m, why)) {
        why = m.adapter + ": " + why;
        return nullptr;
    }
    const uint32_t width = m.input.shape[2], height = m.input.shape[1];
    oc->net = network_for(s, dir + oc->decl.onnx, oc->decl, width, height, why);
    if (!oc->net) {
        why = oc->decl.onnx + ": " + why;
        return nullptr;
    }
    oc->stage = std::make_unique<output_stage_runner>(oc->decl, m);
    return oc;
}

int channel_create(platform::channel_id *chn, const platform::channel_attr *attr, const char *path)
{
    auto &s = state();
    // Reads the model's files and logs under the lock.
    const base::no_cancel no_cancel;
    std::lock_guard lock(s.mutex);
    if (!s.device || chn == nullptr || attr == nullptr)
        return -1;
    host_model m;
    if (!read_host_model(path, m) || m.fail == fail_point::create_channel)
        return -1;
    std::unique_ptr<onnx_channel> oc;
    if (m.backend == backend_kind::onnx) {
        std::string why;
        oc = open_onnx(s, m, why);
        if (!oc) {
            // The file's own name: a log record holds 158 characters, the reason matters more.
            const char *slash = std::strrchr(path, '/');
            OVRA_LOG(2, "[libovra]host npu cannot run %s: %s.", slash != nullptr ? slash + 1 : path,
                     why.c_str());
            return -1;
        }
    }
    for (uint32_t i = 0; i < max_channels; ++i) {
        if (!s.channels[i].open) {
            s.channels[i] = channel{};
            s.channels[i].open = true;
            s.channels[i].model = std::move(m);
            s.channels[i].onnx = std::move(oc);
            *chn = i + 1;
            return 0;
        }
    }
    return -1;
}

int channel_destroy(platform::channel_id chn)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    channel *c = find_channel(s, chn);
    if (c == nullptr || c->outputs_out)
        return -1;
    if (c->onnx && c->onnx->net->by == c)
        c->onnx->net->by = nullptr; // a channel made later in this place is another one
    *c = channel{};
    return 0;
}

int io_describe(platform::channel_id chn, platform::io_desc *desc)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    channel *c = find_channel(s, chn);
    if (c == nullptr || desc == nullptr)
        return -1;
    *desc = platform::io_desc{};
    desc->inputs = 1;
    desc->in[0] = c->model.input;
    desc->outputs = static_cast<uint32_t>(c->model.outputs.size());
    for (uint32_t i = 0; i < desc->outputs; ++i)
        desc->out[i] = c->model.outputs[i].shape;
    return 0;
}

// The caller sets out->count beforehand, and it must equal the model's number of outputs. A second
// get before outputs_put fails, which keeps the first set of pointers valid.
int outputs_get(platform::channel_id chn, ovra_npu_tensors *out)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    channel *c = find_channel(s, chn);
    if (c == nullptr || out == nullptr || c->outputs_out || out->count != c->model.outputs.size())
        return -1;
    c->out.clear();
    for (uint32_t i = 0; i < out->count; ++i) {
        const uint32_t n = padded_floats(c->model.outputs[i]);
        // The () zeroes the floats. write_padded skips the padding after each row, so this is
        // where the padding gets its value.
        c->out.emplace_back(new float[n]());
        out->tensors[i] = {c->out.back().get(), 0};
    }
    c->outputs_out = true;
    return 0;
}

// Frees the buffers, so the pointers from outputs_get are dead afterwards and invoke refuses them.
// A put without a get fails.
int outputs_put(platform::channel_id chn, ovra_npu_tensors *out)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    channel *c = find_channel(s, chn);
    if (c == nullptr || out == nullptr || !c->outputs_out)
        return -1;
    c->out.clear();
    c->outputs_out = false;
    return 0;
}

// The output tensors handed in must be the channel's own.
bool own_outputs(const channel &c, const ovra_npu_tensors *out)
{
    if (out == nullptr || !c.outputs_out || out->count != c.out.size())
        return false;
    for (uint32_t i = 0; i < out->count; ++i)
        if (out->tensors[i].virt != c.out[i].get())
            return false;
    return true;
}

// Rows are rounded up to a multiple of 8 floats: a row_length of 10 gives (10 + 7) & ~7 = 16, so
// row 1 is read from float 10 and written at float 16, while a length of 8 stays 8. values must
// hold rows * row_length floats.
void write_padded(const host_output &logical, const std::vector<float> &values, float *npu)
{
    const uint32_t padded_row = (logical.row_length + 7) & ~7u;
    for (uint32_t r = 0; r < logical.rows; ++r)
        std::memcpy(npu + static_cast<size_t>(r) * padded_row,
                    values.data() + static_cast<size_t>(r) * logical.row_length,
                    logical.row_length * sizeof(float));
}

bool same_picture(const shared_network &n, const ovra_img &picture)
{
    if (n.width != picture.width || n.height != picture.height)
        return false;
    const size_t row = size_t{picture.width} * 4;
    for (uint32_t y = 0; y < picture.height; ++y)
        if (std::memcmp(n.picture.data() + y * row, picture.data + size_t{y} * picture.stride,
                        row) != 0)
            return false;
    return true;
}

// The network's outputs on the picture: those of the last run when another channel ran the
// shared network on exactly this picture, else a run of its own (kept for the other channels
// when there are any).
bool network_outputs(npu_state &s, const channel &c, const ovra_img &picture,
                     std::vector<std::vector<float>> &outputs, std::string &why)
{
    shared_network &n = *c.onnx->net;
    if (n.by != nullptr && n.by != &c && same_picture(n, picture)) {
        outputs = n.outputs;
        return true;
    }
    n.by = nullptr;
    if (!onnx_run(*n.net, picture, outputs, why))
        return false;
    s.network_runs[n.file]++;
    if (c.onnx->net.use_count() > 1) {
        const size_t row = size_t{picture.width} * 4;
        n.picture.resize(row * picture.height);
        for (uint32_t y = 0; y < picture.height; ++y)
            std::memcpy(n.picture.data() + y * row, picture.data + size_t{y} * picture.stride, row);
        n.width = picture.width;
        n.height = picture.height;
        n.outputs = outputs;
        n.by = &c;
    }
    return true;
}

int invoke(platform::channel_id chn, const ovra_npu_tensors *in, ovra_npu_tensors *out)
{
    auto &s = state();
    // Runs the network, logs and calls the test's invoke callback under the lock.
    const base::no_cancel no_cancel;
    std::lock_guard lock(s.mutex);
    channel *c = find_channel(s, chn);
    if (c == nullptr || in == nullptr || in->count < 1 || !own_outputs(*c, out))
        return -1;
    s.invokes++;
    s.model_invokes[c->model.path]++;
    if (c->model.fail == fail_point::invoke)
        return -1;

    // The NPU reads the input through its physical address, row pitch aligned as the device
    // was told.
    const auto &shape = c->model.input.shape;
    const uint32_t align = s.attr.xrgb_pitch_align;
    const uint32_t stride = (shape[2] * 4 + align - 1) & ~(align - 1);
    const uint32_t rows = shape[0] * shape[1];
    const uint8_t *image = npu_view(in->tensors[0].phys, static_cast<uint64_t>(rows) * stride);
    if (image == nullptr)
        return -1;

    std::vector<std::vector<float>> values;
    std::vector<ovra_host_npu_output> views(c->model.outputs.size());
    for (const auto &o : c->model.outputs)
        values.push_back(o.values);
    for (size_t i = 0; i < views.size(); ++i) {
        const auto &o = c->model.outputs[i];
        views[i].values = values[i].data();
        views[i].count = o.count;
        views[i].dims = o.shape.dims;
        std::memcpy(views[i].shape, o.shape.shape, sizeof views[i].shape);
    }
    const ovra_img input{const_cast<uint8_t *>(image), stride, shape[2], rows};
    if (c->onnx) {
        std::vector<std::vector<float>> network;
        std::string why;
        shared_network &n = *c->onnx->net;
        const turned_run turned = [&](double degrees, std::vector<std::vector<float>> &again,
                                      std::string &reason) {
            if (!onnx_run_turned(*n.net, input, degrees, again, reason))
                return false;
            s.network_runs[n.file]++;
            return true;
        };
        if (!network_outputs(s, *c, input, network, why) ||
            !c->onnx->stage->run(network, values, turned, why)) {
            OVRA_LOG(2, "[libovra]host npu network of %s failed: %s.",
                     c->model.path.substr(c->model.path.rfind('/') + 1).c_str(), why.c_str());
            return -1;
        }
    }
    if (s.callback != nullptr) {
        if (s.callback(c->model.path.c_str(), &input, views.data(),
                       static_cast<uint32_t>(views.size()), s.callback_user) != 0)
            return -1;
    }
    for (size_t i = 0; i < views.size(); ++i)
        write_padded(c->model.outputs[i], values[i], c->out[i].get());
    return 0;
}

// Filled by position, so the order must match the fields of npu_ops. outputs_get and outputs_put
// have the same signature, so swapping them would still compile.
constexpr platform::npu_ops emulator{
    sys_init,        mem_alloc,         mem_free,      mem_map,        mem_unmap,
    cache_flush,     model_static_info, device_create, device_destroy, channel_create,
    channel_destroy, io_describe,       outputs_get,   outputs_put,    invoke,
};

} // namespace

} // namespace ovra::host

namespace ovra::platform {

// The seam is created at the first call and starts out with the emulator's table.
base::seam<npu_ops> &npu()
{
    static base::seam<npu_ops> seam(host::emulator);
    return seam;
}

} // namespace ovra::platform

using ovra::host::state;

// Both fields change under the mutex, so an invoke sees a callback together with its own user
// pointer. A call from another thread waits for a running invoke to end, so once it returns the
// old callback is no longer in use.
extern "C" void ovra_host_npu_set_invoke_cb(ovra_host_npu_invoke_cb cb, void *user)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    s.callback = cb;
    s.callback_user = user;
}

extern "C" void ovra_host_npu_get_counters(ovra_host_npu_counters *counters)
{
    if (counters == nullptr)
        return;
    auto &s = state();
    std::lock_guard lock(s.mutex);
    const auto m = ovra::host::memory_counters_get();
    *counters = {s.invokes, m.flushes, m.allocations, m.live_allocations, m.live_bytes};
}

extern "C" uint32_t ovra_host_npu_model_invokes(const char *model_path)
{
    if (model_path == nullptr)
        return 0;
    auto &s = state();
    std::lock_guard lock(s.mutex);
    // find rather than [], so that asking about an unknown path adds no entry. The path must equal
    // the stored text exactly.
    const auto it = s.model_invokes.find(model_path);
    return it == s.model_invokes.end() ? 0 : it->second;
}

extern "C" uint32_t ovra_host_npu_network_runs(const char *onnx_file)
{
    if (onnx_file == nullptr)
        return 0;
    auto &s = state();
    std::lock_guard lock(s.mutex);
    const auto it = s.network_runs.find(onnx_file);
    return it == s.network_runs.end() ? 0 : it->second;
}

extern "C" void ovra_host_npu_fail_allocations(uint32_t count)
{
    ovra::host::memory_fail_allocations(count);
}

extern "C" void ovra_host_npu_fail_mappings(uint32_t count)
{
    ovra::host::memory_fail_mappings(count);
}

extern "C" void ovra_host_npu_reset(void)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    s.callback = nullptr;
    s.callback_user = nullptr;
    s.invokes = 0;
    s.model_invokes.clear();
    s.network_runs.clear();
    ovra::host::memory_reset();
}
