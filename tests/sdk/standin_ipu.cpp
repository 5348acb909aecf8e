// The stand-in NPU module (libmi_ipu): offline model files (model descriptions), the NPU
// device, channels, tensor descriptions, output tensors and invoke.
#include "standin_internal.h"

#include <mi_ipu.h>
#include <mi_sys.h>

#include <json-c/json.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Sets the length of the channel table, which is fixed at start. Channel numbers run from 0 to 63,
// and a 65th channel open at once is refused.
constexpr uint32_t max_channels = 64;
constexpr uint32_t max_outputs = 8;
// Largest sizes a model may have, so that every size derived from one fits 32 bits.
constexpr int64_t max_input_side = 8192;
constexpr int64_t max_batch = 16;
// 1 << 22 is 4194304 elements. Even with rows of one element, each padded to eight floats, an
// output then takes at most 134217728 bytes, which fits the signed 32-bit buffer size in the
// tensor description.
constexpr uint64_t max_output_elements = 1u << 22;

// The step at which a model file asks to fail. Unlike an injected failure, which is used up, it
// applies to every such call for that model.
enum class fail_point { none, static_info, create_channel, invoke };

// One output as the model file describes it. The values are packed row after row, while the tensor
// given to the caller has padded rows, so count sizes the first and padded_floats() the second.
struct output_desc {
    uint32_t dims;
    uint32_t shape[MI_STANDIN_MAX_DIMS];
    uint32_t count;      // logical elements
    uint32_t row_length; // innermost dimension
    std::vector<float> values;

    // Rounds the row up to a multiple of eight floats: a row of 10 gives (10 + 7) & ~7 = 16, and a
    // row of 8 stays 8.
    uint32_t padded_row() const { return (row_length + 7) & ~7u; }
    // Pads each innermost row, not the total. Shape 2x3x10 has 60 elements in 6 rows, so 6 * 16 =
    // 96 floats. The reader refuses dimensions below 1, so row_length is never zero here.
    uint32_t padded_floats() const { return count / row_length * padded_row(); }
};

// What read_model takes from a file. A channel keeps its own copy, so a later change of the file
// does not reach channels that are already open.
struct model {
    std::string path;
    uint32_t variable_buffer_size = 0;
    uint32_t file_size = 0;
    uint32_t input[4] = {}; // batch, height, width, channels
    std::vector<output_desc> outputs;
    fail_point fail = fail_point::none;
};

// Memory from mi_standin_sdk_alloc. The physical address is the key that frees it, and the virtual
// one is where invoke writes the results.
struct output_tensor {
    uint64_t phys;
    void *virt;
};

// One slot of the channel table. A slot that is not open holds default values, because destroying
// a channel assigns a fresh one over it.
struct channel {
    bool open = false;
    model m;
    mi_ipu_channel_attr attr{};
    // True from a successful MI_IPU_GetOutputTensors until the tensors are put back. While it is
    // set, out holds one entry per model output, in model order.
    bool outputs_out = false;
    std::vector<output_tensor> out;
};

// All state of the NPU module, guarded by one mutex that the exported functions take before they
// call the helpers above them. The helpers call into libmi_sys with that mutex held, so the lock
// order is this one first and the system module's second. A call from libmi_sys back into this
// module would turn the order round.
struct ipu_state {
    // Recursive: the invoke hook may call the test interface or allocate memory.
    std::recursive_mutex mutex;
    bool device = false;
    mi_ipu_device_attr attr{};
    // Filled once and never resized, so a pointer from open_channel stays valid. The channel
    // number is the index.
    std::vector<channel> channels = std::vector<channel>(max_channels);
    // Keyed by the path text given to MI_IPU_CreateCHN. Counts therefore outlive a channel and add
    // up over several channels of one model.
    std::map<std::string, uint32_t> model_invokes;
    uint32_t invokes = 0;
    mi_standin_invoke_hook hook = nullptr;
    void *hook_user = nullptr;
    // A copy of the input bytes as the NPU read them in the latest invoke whose input tensor was
    // accepted. It stays readable after the caller frees its buffer.
    std::vector<uint8_t> last_input;
};

// Never destroyed: the check at the end of the process reads it.
ipu_state &state()
{
    static auto *s = new ipu_state;
    return *s;
}

// Lets unique_ptr drop the reference to the parsed tree. Pointers obtained from the tree with
// member() are borrowed and end with it, so they must not be put themselves.
struct json_put {
    void operator()(json_object *o) const { json_object_put(o); }
};

// Gives null for a missing key as well as for a null object, so callers can pass the result on and
// test once.
json_object *member(json_object *obj, const char *key)
{
    json_object *m = nullptr;
    return obj != nullptr && json_object_object_get_ex(obj, key, &m) ? m : nullptr;
}

// Takes JSON integers only, so 4.0 or "4" is refused. The bounds are inclusive and must lie within
// 0 to UINT32_MAX, or the cast would change the value. On false, out keeps what it had.
bool integer(json_object *obj, int64_t lo, int64_t hi, uint32_t &out)
{
    if (obj == nullptr || !json_object_is_type(obj, json_type_int))
        return false;
    const int64_t v = json_object_get_int64(obj);
    if (v < lo || v > hi)
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// Fills one output from its shape and optional values. A false return can leave out partly filled,
// which is harmless to callers because read_model then refuses the whole model.
bool read_output(json_object *obj, output_desc &out)
{
    json_object *shape = member(obj, "shape");
    if (shape == nullptr || !json_object_is_type(shape, json_type_array))
        return false;
    const size_t dims = json_object_array_length(shape);
    if (dims == 0 || dims > MI_STANDIN_MAX_DIMS)
        return false;
    out.dims = static_cast<uint32_t>(dims);
    uint64_t count = 1;
    // Runs over all the dimensions, not just the given ones: those past dims become 1, so shape
    // [2, 3] is stored as 2, 3, 1 and so on. The invoke hook gets this filled-up shape.
    for (uint32_t i = 0; i < MI_STANDIN_MAX_DIMS; ++i) {
        out.shape[i] = 1;
        if (i >= dims)
            continue;
        if (!integer(json_object_array_get_idx(shape, i), 1, max_output_elements, out.shape[i]))
            return false;
        count *= out.shape[i];
        // Tested after every factor, not at the end. Both factors are then at most 2^22, so the
        // product stays below 2^45 and cannot wrap round before the test.
        if (count > max_output_elements)
            return false;
    }
    out.count = static_cast<uint32_t>(count);
    out.row_length = out.shape[dims - 1];
    // Without a "values" member the output is all zeros, and that is a valid model.
    out.values.assign(out.count, 0.0f);
    json_object *values = member(obj, "values");
    if (values == nullptr)
        return true;
    // The list must be flat and have exactly one number per logical element, without row padding:
    // 60 numbers for shape [2, 3, 10].
    if (!json_object_is_type(values, json_type_array) ||
        json_object_array_length(values) != out.count)
        return false;
    for (uint32_t i = 0; i < out.count; ++i) {
        json_object *v = json_object_array_get_idx(values, i);
        // Whole numbers parse as the integer type, so 1 has to be accepted beside 1.0.
        if (!json_object_is_type(v, json_type_double) && !json_object_is_type(v, json_type_int))
            return false;
        out.values[i] = static_cast<float>(json_object_get_double(v));
    }
    return true;
}

// The member may be absent, which means no failure. If it is there it must name one of the three
// points: other text leaves fail at none and makes the last line return false, so a misspelt name
// refuses the model instead of being ignored.
bool read_fail(json_object *obj, fail_point &fail)
{
    fail = fail_point::none;
    if (obj == nullptr)
        return true;
    if (!json_object_is_type(obj, json_type_string))
        return false;
    const std::string text = json_object_get_string(obj);
    if (text == "static_info")
        fail = fail_point::static_info;
    else if (text == "create_channel")
        fail = fail_point::create_channel;
    else if (text == "invoke")
        fail = fail_point::invoke;
    return fail != fail_point::none;
}

// The model file at path: false for a file that is missing or not a model description
// this NPU can run (it runs no real networks).
bool read_model(const char *path, model &m)
{
    struct stat st;
    // The size limit keeps file_size within what its 32-bit field can hold. Directories and
    // devices are refused before the parser opens them.
    if (path == nullptr || ::stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > INT32_MAX)
        return false;
    std::unique_ptr<json_object, json_put> root(json_object_from_file(path));
    uint32_t marker = 0;
    // The file must be an object whose "host_npu_model" is the integer 1. A missing member arrives
    // as null, which integer() refuses, so no separate test is needed.
    if (!root || !json_object_is_type(root.get(), json_type_object) ||
        !integer(member(root.get(), "host_npu_model"), 1, 1, marker))
        return false;
    json_object *backend = member(root.get(), "backend");
    // A missing backend is accepted, but a given one must be the string "emulated".
    if (backend != nullptr && (!json_object_is_type(backend, json_type_string) ||
                               std::strcmp(json_object_get_string(backend), "emulated") != 0))
        return false;
    // Clears whatever the caller's model held. From here on a false return leaves m partly filled,
    // so callers must not use it then.
    m = model{};
    m.path = path;
    m.file_size = static_cast<uint32_t>(st.st_size);
    // The buffer size is required, as integer() refuses null, while "fail" may be left out.
    if (!integer(member(root.get(), "variable_buffer_size"), 0, UINT32_MAX,
                 m.variable_buffer_size) ||
        !read_fail(member(root.get(), "fail"), m.fail))
        return false;
    json_object *input = member(root.get(), "input");
    if (input == nullptr || !json_object_is_type(input, json_type_array) ||
        json_object_array_length(input) != 4)
        return false;
    // Limits in the file's order: batch, height, width, channels. Every entry must also be at
    // least 1.
    const int64_t limits[4] = {max_batch, max_input_side, max_input_side, 4};
    for (uint32_t i = 0; i < 4; ++i)
        if (!integer(json_object_array_get_idx(input, i), 1, limits[i], m.input[i]))
            return false;
    json_object *outputs = member(root.get(), "outputs");
    if (outputs == nullptr || !json_object_is_type(outputs, json_type_array))
        return false;
    const size_t n = json_object_array_length(outputs);
    if (n == 0 || n > max_outputs)
        return false;
    m.outputs.resize(n);
    for (size_t i = 0; i < n; ++i) {
        json_object *out = json_object_array_get_idx(outputs, i);
        if (!json_object_is_type(out, json_type_object) || !read_output(out, m.outputs[i]))
            return false;
    }
    return true;
}

// The range test comes before the index, so numbers of 64 and above give null just like a closed
// channel. The callers turn that null into a fault that names the SDK function.
channel *open_channel(ipu_state &s, uint32_t chn)
{
    return chn < max_channels && s.channels[chn].open ? &s.channels[chn] : nullptr;
}

// Bytes from one input row to the next: four bytes a pixel, rounded up to the device's XRGB
// alignment. Width 5 with alignment 16 gives 20 bytes, then (20 + 15) / 16 * 16 = 32. It needs a
// device's attributes, since the alignment divides: a channel opens only with a device, and the
// device cannot go while a channel is open.
uint32_t input_stride(const ipu_state &s, const model &m)
{
    const uint32_t align = s.attr.xrgb_width_align;
    return (m.input[2] * 4 + align - 1) / align * align;
}

// The vector holds exactly the output tensors given out for the channel.
bool own_outputs(const channel &c, const mi_ipu_tensor_vector *out)
{
    if (out == nullptr || out->count != c.out.size())
        return false;
    // Compared index by index, so the right tensors in another order are refused too.
    for (uint32_t i = 0; i < out->count; ++i)
        if (out->tensors[i].virt[0] != c.out[i].virt || out->tensors[i].phys[0] != c.out[i].phys)
            return false;
    return true;
}

// Also serves a list that is only partly built, as get_outputs leaves it when an allocation fails
// midway.
void release_outputs(channel &c)
{
    for (const auto &t : c.out)
        mi_standin_sdk_free(t.phys);
    c.out.clear();
    c.outputs_out = false;
}

// Turns an opaque pointer into a word for the log, which keeps log lines the same from run to run.
const char *or_null(const void *p)
{
    return p == nullptr ? "null" : "given";
}

// Reads the file afresh and needs neither a device nor a channel. A reader callback is refused, as
// models come from a path here. The injected failure is asked for last, so a call that fails for
// another reason does not use it up.
int static_info(void *reader, const char *path, mi_ipu_static_info *info)
{
    model m;
    if (reader != nullptr || info == nullptr || !read_model(path, m) ||
        m.fail == fail_point::static_info || mi_standin_failure_due(MI_STANDIN_STATIC_INFO))
        return -1;
    std::memset(info, 0, sizeof *info);
    info->variable_buffer_size = m.variable_buffer_size;
    info->offline_model_size = m.file_size;
    return 0;
}

// Calls out of order (before the system module is up, or with a device already there) are faults.
// Bad arguments just return -1.
int create_device(ipu_state &s, mi_ipu_device_attr *attr, void *reader, const char *model_data,
                  uint32_t len)
{
    if (!mi_standin_sys_is_inited()) {
        mi_standin_note_fault("MI_IPU_CreateDevice before MI_SYS_Init");
        return -1;
    }
    if (s.device) {
        mi_standin_note_fault("MI_IPU_CreateDevice while the device exists");
        return -1;
    }
    // The input row pitch must be a power of two, as the NPU's alignment rules are; a
    // model to prepare with the device is not supported here.
    if (attr == nullptr || attr->xrgb_width_align == 0 ||
        (attr->xrgb_width_align & (attr->xrgb_width_align - 1)) != 0 || reader != nullptr ||
        model_data != nullptr || len != 0 || mi_standin_failure_due(MI_STANDIN_CREATE_DEVICE))
        return -1;
    s.device = true;
    // Copied, so the caller's structure need not live on. Channels created later take their input
    // alignment and buffer limit from it.
    s.attr = *attr;
    return 0;
}

// Records one fault for each open channel, not just the first, and then leaves the device in
// place. The caller can destroy the channels and try again. s.attr is not cleared on success.
int destroy_device(ipu_state &s)
{
    if (!s.device) {
        mi_standin_note_fault("MI_IPU_DestroyDevice without a device");
        return -1;
    }
    int open = 0;
    for (uint32_t i = 0; i < max_channels; ++i) {
        if (s.channels[i].open) {
            mi_standin_note_fault("MI_IPU_DestroyDevice while channel %" PRIu32 " (%s) is open", i,
                                  s.channels[i].m.path.c_str());
            open++;
        }
    }
    // With channels open the right side is not evaluated, so a pending injected failure is kept
    // for a later call.
    if (open > 0 || mi_standin_failure_due(MI_STANDIN_DESTROY_DEVICE))
        return -1;
    s.device = false;
    return 0;
}

// Creating without a device is a fault, while a refused argument or model is a plain -1. The
// model's variable buffer must fit what the device was created with: a model that needs 2000 bytes
// fails on a device made for 1000.
int create_channel(ipu_state &s, uint32_t *chn, mi_ipu_channel_attr *attr, void *reader,
                   const char *path)
{
    if (!s.device) {
        mi_standin_note_fault("MI_IPU_CreateCHN for %s without a device", path ? path : "(null)");
        return -1;
    }
    model m;
    // One sub-network per model here; a channel needs at least one output buffer.
    if (chn == nullptr || attr == nullptr || reader != nullptr || attr->subnet != 0 ||
        attr->out_depth == 0 || !read_model(path, m) || m.fail == fail_point::create_channel ||
        m.variable_buffer_size > s.attr.max_variable_buffer_size ||
        mi_standin_failure_due(MI_STANDIN_CREATE_CHN))
        return -1;
    // Takes the lowest free slot, so a number is given out again after its channel is destroyed.
    // With 0 and 2 open, the next channel is 1.
    for (uint32_t i = 0; i < max_channels; ++i) {
        if (!s.channels[i].open) {
            s.channels[i] = channel{};
            s.channels[i].open = true;
            // The local model is moved, not copied, as it can hold millions of output values. It
            // must not be read after this.
            s.channels[i].m = std::move(m);
            s.channels[i].attr = *attr;
            *chn = i;
            return 0;
        }
    }
    return -1;
}

// Output tensors must be put back first. Resetting the slot while they are out would lose the
// records needed to free their memory.
int destroy_channel(ipu_state &s, uint32_t chn)
{
    channel *c = open_channel(s, chn);
    if (c == nullptr) {
        mi_standin_note_fault("MI_IPU_DestroyCHN of channel %" PRIu32
                              ", which is not open (never created, or destroyed before)",
                              chn);
        return -1;
    }
    if (c->outputs_out) {
        mi_standin_note_fault(
            "MI_IPU_DestroyCHN of channel %" PRIu32 " while its output tensors are given out", chn);
        return -1;
    }
    if (mi_standin_failure_due(MI_STANDIN_DESTROY_CHN))
        return -1;
    *c = channel{};
    return 0;
}

// Relies on the caller having zeroed d, as the shape entries past dims are not written. Scale 1
// and zero point 0 say that the values need no conversion. A name too long for the field is cut
// short.
void describe_tensor(mi_ipu_tensor_desc &d, uint32_t dims, const uint32_t *shape, const char *name,
                     uint32_t row_bytes, uint32_t bytes)
{
    d.dims = dims;
    for (uint32_t i = 0; i < dims; ++i)
        d.shape[i] = shape[i];
    std::snprintf(d.name, sizeof d.name, "%s", name);
    d.inner_most_stride = row_bytes;
    d.scalar = 1.0f;
    d.zero_point = 0;
    d.aligned_bufsize = static_cast<int32_t>(bytes);
}

// Describes one input and all the model's outputs. The strides come from the same helpers that
// invoke uses, so a caller that follows the description lays out its input as the NPU reads it.
int io_desc(ipu_state &s, uint32_t chn, mi_ipu_io_desc *desc)
{
    channel *c = open_channel(s, chn);
    if (c == nullptr) {
        mi_standin_note_fault("MI_IPU_GetInOutTensorDesc of channel %" PRIu32 ", which is not open",
                              chn);
        return -1;
    }
    if (desc == nullptr || mi_standin_failure_due(MI_STANDIN_GET_IO_DESC))
        return -1;
    // Clears the tensor entries beyond the counts set below, so a reused structure carries nothing
    // over.
    std::memset(desc, 0, sizeof *desc);
    const model &m = c->m;
    desc->inputs = 1;
    desc->outputs = static_cast<uint32_t>(m.outputs.size());
    const uint32_t stride = input_stride(s, m);
    describe_tensor(desc->in[0], 4, m.input, "input", stride, m.input[0] * m.input[1] * stride);
    for (uint32_t i = 0; i < desc->outputs; ++i) {
        const output_desc &o = m.outputs[i];
        char name[16];
        std::snprintf(name, sizeof name, "output%" PRIu32, i);
        // Sizes are in bytes, with row padding: shape 2x3x10 gives a stride of 16 * 4 = 64 and a
        // buffer of 96 * 4 = 384.
        describe_tensor(desc->out[i], o.dims, o.shape, name, o.padded_row() * 4,
                        o.padded_floats() * 4);
    }
    return 0;
}

// The caller sets out->count beforehand, and it must equal the model's number of outputs. One set
// of tensors can be out at a time, and it has to be put back before the next is asked for.
int get_outputs(ipu_state &s, uint32_t chn, mi_ipu_tensor_vector *out)
{
    channel *c = open_channel(s, chn);
    if (c == nullptr) {
        mi_standin_note_fault("MI_IPU_GetOutputTensors of channel %" PRIu32 ", which is not open",
                              chn);
        return -1;
    }
    if (c->outputs_out) {
        mi_standin_note_fault("MI_IPU_GetOutputTensors of channel %" PRIu32
                              ", whose output tensors are given out already",
                              chn);
        return -1;
    }
    if (out == nullptr || out->count != c->m.outputs.size()) {
        mi_standin_note_fault("MI_IPU_GetOutputTensors of channel %" PRIu32
                              " for %u tensors, where its model has %zu",
                              chn, out != nullptr ? out->count : 0u, c->m.outputs.size());
        return -1;
    }
    if (mi_standin_failure_due(MI_STANDIN_GET_OUTPUTS))
        return -1;
    for (uint32_t i = 0; i < out->count; ++i) {
        output_tensor t{};
        if (!mi_standin_sdk_alloc(c->m.outputs[i].padded_floats() * 4, &t.phys, &t.virt)) {
            // Frees the tensors already made in this call. outputs_out is still false, so the
            // channel is as it was and the call can be repeated.
            release_outputs(*c);
            return -1;
        }
        c->out.push_back(t);
        // Only the first address of each pair is used, and own_outputs compares just that one.
        out->tensors[i] = {{t.virt, nullptr}, {t.phys, 0}};
    }
    c->outputs_out = true;
    return 0;
}

// Ends the loan begun by get_outputs and frees the memory, so the caller's addresses are dead
// after a 0. A refused call changes nothing: the tensors stay out and can be put back later.
int put_outputs(ipu_state &s, uint32_t chn, mi_ipu_tensor_vector *out)
{
    channel *c = open_channel(s, chn);
    if (c == nullptr) {
        mi_standin_note_fault("MI_IPU_PutOutputTensors of channel %" PRIu32 ", which is not open",
                              chn);
        return -1;
    }
    if (!c->outputs_out) {
        mi_standin_note_fault("MI_IPU_PutOutputTensors of channel %" PRIu32
                              ", whose output tensors are not given out (never, or put back "
                              "before)",
                              chn);
        return -1;
    }
    if (!own_outputs(*c, out)) {
        mi_standin_note_fault(
            "MI_IPU_PutOutputTensors of channel %" PRIu32 " with tensors it did not give out", chn);
        return -1;
    }
    if (mi_standin_failure_due(MI_STANDIN_PUT_OUTPUTS))
        return -1;
    release_outputs(*c);
    return 0;
}

// Copies packed values into the padded tensor row by row. With rows of 10, row 1 comes from
// element 10 and goes to float 16. The padding floats, 10 to 15 of each row, are not written.
void write_padded(const output_desc &o, const std::vector<float> &values, void *tensor)
{
    auto *dst = static_cast<float *>(tensor);
    const uint32_t rows = o.count / o.row_length;
    for (uint32_t r = 0; r < rows; ++r)
        std::memcpy(dst + size_t{r} * o.padded_row(), values.data() + size_t{r} * o.row_length,
                    o.row_length * sizeof(float));
}

// Runs one inference without a network: it checks the channel and both tensor lists, reads the
// input, starts from the values in the model file, lets the hook change them and writes them to
// the output tensors. The tensors are written at the very end, so a failed call leaves the earlier
// results in them.
int invoke(ipu_state &s, uint32_t chn, mi_ipu_tensor_vector *in, mi_ipu_tensor_vector *out)
{
    channel *c = open_channel(s, chn);
    if (c == nullptr) {
        mi_standin_note_fault("MI_IPU_Invoke on channel %" PRIu32
                              ", which is not open (never created, or destroyed)",
                              chn);
        return -1;
    }
    if (!c->outputs_out || !own_outputs(*c, out)) {
        mi_standin_note_fault(
            "MI_IPU_Invoke on channel %" PRIu32 " without the output tensors it gave out", chn);
        return -1;
    }
    // Counted before the failures below, so an invoke that fails on purpose still counts. Calls on
    // a closed channel or with foreign output tensors return earlier and do not.
    s.invokes++;
    s.model_invokes[c->m.path]++;
    if (c->m.fail == fail_point::invoke || mi_standin_failure_due(MI_STANDIN_INVOKE))
        return -1;
    if (in == nullptr || in->count < 1) {
        mi_standin_note_fault("MI_IPU_Invoke on channel %" PRIu32 " without an input tensor", chn);
        return -1;
    }

    // The NPU reads the input through its physical address, rows as far apart as the
    // device's XRGB alignment makes them.
    const model &m = c->m;
    const uint32_t stride = input_stride(s, m);
    const uint32_t rows = m.input[0] * m.input[1];
    // Widened to 64 bits before the multiplication. Batch 2, height 4 and a stride of 32 make 8
    // rows and 256 bytes.
    const uint64_t bytes = uint64_t{rows} * stride;
    const mi_ipu_tensor &t = in->tensors[0];
    // This is the memory itself, not the CPU's view of it. Writes through a cached mapping that
    // were not flushed are missing here, just as the NPU would miss them.
    const uint8_t *image = mi_standin_npu_memory(t.phys[0], bytes);
    if (image == nullptr) {
        mi_standin_note_fault("MI_IPU_Invoke on channel %" PRIu32 ": input tensor 0 at 0x%" PRIx64
                              " does not hold the model's %" PRIu64 " bytes of contiguous memory",
                              chn, t.phys[0], bytes);
        return -1;
    }
    // The virtual address is not needed to read the image, but it has to belong to the same bytes.
    // This finds a tensor whose two addresses come from different buffers.
    if (!mi_standin_maps(t.virt[0], t.phys[0], bytes)) {
        mi_standin_note_fault("MI_IPU_Invoke on channel %" PRIu32 ": input tensor 0 gives %p, "
                              "which is not where 0x%" PRIx64 " is mapped",
                              chn, t.virt[0], t.phys[0]);
        return -1;
    }
    // Taken before the hook runs, so the hook can already ask for it, and it is kept even if the
    // hook makes the invoke fail.
    s.last_input.assign(image, image + bytes);

    // Fresh copies for every invoke. The hook writes into these, so its changes do not reach the
    // model's own values or the next invoke.
    std::vector<std::vector<float>> values;
    std::vector<mi_standin_output> views(m.outputs.size());
    for (const auto &o : m.outputs)
        values.push_back(o.values);
    for (size_t i = 0; i < views.size(); ++i) {
        // The views point into the copies above, so values must not be changed in size from here
        // on.
        views[i] = {values[i].data(), m.outputs[i].count, m.outputs[i].dims, {}};
        std::memcpy(views[i].shape, m.outputs[i].shape, sizeof views[i].shape);
    }
    if (s.hook != nullptr) {
        // The last number is batch times height: the images of a batch lie one after another, so
        // the hook sees one tall image, 8 rows for batch 2 and height 4.
        const mi_standin_image input{image, t.phys[0], stride, m.input[2], rows};
        // Runs with the module's mutex held. Other threads that call the NPU wait until it
        // returns. A result other than 0 makes the invoke fail with the output tensors untouched.
        if (s.hook(m.path.c_str(), &input, views.data(), static_cast<uint32_t>(views.size()),
                   s.hook_user) != 0)
            return -1;
    }
    for (size_t i = 0; i < views.size(); ++i)
        write_padded(m.outputs[i], values[i], c->out[i].virt);
    return 0;
}

// The end of the process, before libmi_sys makes its own check: a device or channel still
// there is a fault.
__attribute__((destructor)) void check_at_exit()
{
    auto &s = state();
    // Does not wait for the lock, as a thread stuck in an NPU call would hang the exit. The state
    // may be half changed then, so the channels are not looked at.
    if (!s.mutex.try_lock()) {
        mi_standin_note_fault("at exit: the process ends during an NPU call");
        return;
    }
    // Faults noted here reach libmi_sys before its own check, which then ends the process with a
    // failure.
    for (uint32_t i = 0; i < max_channels; ++i)
        if (s.channels[i].open)
            mi_standin_note_fault("at exit: channel %" PRIu32 " (%s) is still open%s", i,
                                  s.channels[i].m.path.c_str(),
                                  s.channels[i].outputs_out ? ", its output tensors given out"
                                                            : "");
    if (s.device)
        mi_standin_note_fault("at exit: the NPU device still exists");
    s.mutex.unlock();
}

} // namespace

extern "C" {

// Like the other exported functions, it holds the mutex over both the work and the log line, so
// the log shows the calls in the order in which they took effect.
int MI_IPU_GetOfflineModeStaticInfo(void *reader, const char *path, mi_ipu_static_info *info)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    const int result = static_info(reader, path, info);
    mi_standin_note_call(MI_STANDIN_STATIC_INFO, result,
                         "MI_IPU_GetOfflineModeStaticInfo(reader=%s, path=%s) "
                         "variable_buffer_size=%" PRIu32,
                         or_null(reader), path ? path : "(null)",
                         result == 0 ? info->variable_buffer_size : 0);
    return result;
}

int MI_IPU_CreateDevice(mi_ipu_device_attr *attr, void *reader, const char *model, uint32_t len)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    const int result = create_device(s, attr, reader, model, len);
    // A null attr is logged as all zeros, so the log line can be written for a refused call too.
    const mi_ipu_device_attr a = attr != nullptr ? *attr : mi_ipu_device_attr{};
    mi_standin_note_call(MI_STANDIN_CREATE_DEVICE, result,
                         "MI_IPU_CreateDevice(max_variable_buffer_size=%" PRIu32
                         ", yuv_width_align=%" PRIu32 ", yuv_height_align=%" PRIu32
                         ", xrgb_width_align=%" PRIu32 ", reader=%s, model=%s, len=%" PRIu32 ")",
                         a.max_variable_buffer_size, a.yuv_width_align, a.yuv_height_align,
                         a.xrgb_width_align, or_null(reader), or_null(model), len);
    return result;
}

int MI_IPU_DestroyDevice(void)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    const int result = destroy_device(s);
    mi_standin_note_call(MI_STANDIN_DESTROY_DEVICE, result, "MI_IPU_DestroyDevice()");
    return result;
}

int MI_IPU_CreateCHN(uint32_t *chn, mi_ipu_channel_attr *attr, void *reader, const char *path)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    const int result = create_channel(s, chn, attr, reader, path);
    const mi_ipu_channel_attr a = attr != nullptr ? *attr : mi_ipu_channel_attr{};
    mi_standin_note_call(MI_STANDIN_CREATE_CHN, result,
                         "MI_IPU_CreateCHN(subnet=%" PRIu32 ", out_depth=%" PRIu32
                         ", in_depth=%" PRIu32 ", reader=%s, path=%s) chn=%" PRIu32,
                         a.subnet, a.out_depth, a.in_depth, or_null(reader), path ? path : "(null)",
                         result == 0 ? *chn : 0);
    return result;
}

int MI_IPU_DestroyCHN(uint32_t chn)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    const int result = destroy_channel(s, chn);
    mi_standin_note_call(MI_STANDIN_DESTROY_CHN, result, "MI_IPU_DestroyCHN(chn=%" PRIu32 ")", chn);
    return result;
}

int MI_IPU_GetInOutTensorDesc(uint32_t chn, mi_ipu_io_desc *desc)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    const int result = io_desc(s, chn, desc);
    mi_standin_note_call(MI_STANDIN_GET_IO_DESC, result,
                         "MI_IPU_GetInOutTensorDesc(chn=%" PRIu32 ") inputs=%" PRIu32
                         " outputs=%" PRIu32,
                         chn, result == 0 ? desc->inputs : 0, result == 0 ? desc->outputs : 0);
    return result;
}

int MI_IPU_GetOutputTensors(uint32_t chn, mi_ipu_tensor_vector *out)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    // The count is logged even for a refused call, and a null vector shows as 0.
    const uint32_t count = out != nullptr ? out->count : 0;
    const int result = get_outputs(s, chn, out);
    mi_standin_note_call(MI_STANDIN_GET_OUTPUTS, result,
                         "MI_IPU_GetOutputTensors(chn=%" PRIu32 ", count=%" PRIu32 ")", chn, count);
    return result;
}

int MI_IPU_PutOutputTensors(uint32_t chn, mi_ipu_tensor_vector *out)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    const uint32_t count = out != nullptr ? out->count : 0;
    const int result = put_outputs(s, chn, out);
    mi_standin_note_call(MI_STANDIN_PUT_OUTPUTS, result,
                         "MI_IPU_PutOutputTensors(chn=%" PRIu32 ", count=%" PRIu32 ")", chn, count);
    return result;
}

int MI_IPU_Invoke(uint32_t chn, mi_ipu_tensor_vector *in, mi_ipu_tensor_vector *out)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    const int result = invoke(s, chn, in, out);
    // Guards the reads of tensors[0] below: invoke also returns for a null or empty input, and
    // those calls are logged as well.
    const bool has_input = in != nullptr && in->count > 0;
    mi_standin_note_call(MI_STANDIN_INVOKE, result,
                         "MI_IPU_Invoke(chn=%" PRIu32 ", in.count=%" PRIu32
                         ", in[0].virt=%p, in[0].phys=0x%" PRIx64 ", out.count=%" PRIu32 ")",
                         chn, in != nullptr ? in->count : 0u,
                         has_input ? in->tensors[0].virt[0] : nullptr,
                         has_input ? in->tensors[0].phys[0] : 0, out != nullptr ? out->count : 0u);
    return result;
}

// ------------------------------------------------------------------- test interface

void mi_standin_get_npu(mi_standin_npu *npu)
{
    // Gives a snapshot under the lock. The channel counts are made by walking the table, so there
    // is no second counter to keep in step. The attributes are those of the last device created,
    // even after it is destroyed.
    if (npu == nullptr)
        return;
    auto &s = state();
    std::lock_guard lock(s.mutex);
    *npu = {s.device ? 1u : 0u, s.attr, 0, 0, s.invokes};
    for (const auto &c : s.channels) {
        npu->channels += c.open ? 1 : 0;
        npu->outputs_out += c.open && c.outputs_out ? 1 : 0;
    }
}

// The path must be spelled as it was for MI_IPU_CreateCHN, since the text is compared and not the
// file. A path never invoked gives 0 and is not added to the map.
uint32_t mi_standin_model_invokes(const char *path)
{
    if (path == nullptr)
        return 0;
    auto &s = state();
    std::lock_guard lock(s.mutex);
    const auto it = s.model_invokes.find(path);
    return it == s.model_invokes.end() ? 0 : it->second;
}

// A null hook removes the current one. The user pointer is handed to the hook unchanged, so what
// it points to must live until the hook is replaced or reset.
void mi_standin_set_invoke_hook(mi_standin_invoke_hook hook, void *user)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    s.hook = hook;
    s.hook_user = user;
}

// Returns the full size whatever was copied, so a call with a null buf tells how much room is
// needed. With 256 bytes held and a size of 100, it copies 100 and returns 256.
size_t mi_standin_last_input(void *buf, size_t size)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    if (buf != nullptr)
        std::memcpy(buf, s.last_input.data(), std::min(size, s.last_input.size()));
    return s.last_input.size();
}

// Clears counters, hook and last input, then the system module's part. The device, open channels
// and tensors given out stay, so a test still has to tear those down itself.
void mi_standin_reset(void)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    s.invokes = 0;
    s.model_invokes.clear();
    s.hook = nullptr;
    s.hook_user = nullptr;
    s.last_input.clear();
    mi_standin_sys_reset();
}

} // extern "C"
