// Reading host model files. A malformed file is refused as a whole, so the emulator never
// runs a model whose sizes it has not bounded.
#include "ovra/platform/host/host_model.h"

#include "ovra/platform/host/adapter.h"
#include "ovra/platform/host/json_fields.h"
#include "ovra/registry/model_dir.h"

#include <cmath>
#include <cstring>
#include <memory>

namespace ovra::host {

namespace {

using json::member;

bool read_bounded(json_object *obj, int64_t lo, int64_t hi, uint32_t &out)
{
    return json::bounded(obj, lo, hi, out);
}

// Takes exactly four entries, in the order batch, height, width, channels, each from 1 up to its
// own limit. On false the shape may be partly filled, which does no harm because read_host_model
// fills a local model and drops it.
bool read_input(json_object *arr, platform::tensor_shape &shape)
{
    if (arr == nullptr || !json_object_is_type(arr, json_type_array) ||
        json_object_array_length(arr) != 4)
        return false;
    static constexpr uint32_t limits[4] = {max_batch, max_input_side, max_input_side, 4};
    shape.dims = 4;
    // Set every entry to 1 first, so that those past the fourth hold 1 and not leftovers.
    for (uint32_t i = 0; i < platform::max_dims; ++i)
        shape.shape[i] = 1;
    for (uint32_t i = 0; i < 4; ++i)
        if (!read_bounded(json_object_array_get_idx(arr, i), 1, limits[i], shape.shape[i]))
            return false;
    return true;
}

bool read_output(json_object *obj, host_output &out)
{
    json_object *shape = member(obj, "shape");
    if (shape == nullptr || !json_object_is_type(shape, json_type_array))
        return false;
    const size_t dims = json_object_array_length(shape);
    if (dims == 0 || dims > platform::max_dims)
        return false;
    out.shape.dims = static_cast<uint32_t>(dims);
    // 64 bits, checked after each factor: count and the next dimension are each at most 2^22
    // before the multiplication, so the product stays within 2^44 and cannot wrap before it is
    // refused.
    uint64_t count = 1;
    for (uint32_t i = 0; i < platform::max_dims; ++i) {
        out.shape.shape[i] = 1;
        if (i >= dims)
            continue;
        if (!read_bounded(json_object_array_get_idx(shape, i), 1, max_output_elements,
                          out.shape.shape[i]))
            return false;
        count *= out.shape.shape[i];
        if (count > max_output_elements)
            return false;
    }
    // The last dimension is the row, and the lower bound of 1 above keeps the division from
    // dividing by zero. Shape [1, 10, 4] gives count 40, row_length 4 and rows 10, which
    // padded_floats turns into 10 x 8 = 80 floats.
    out.count = static_cast<uint32_t>(count);
    out.row_length = out.shape.shape[dims - 1];
    out.rows = out.count / out.row_length;
    out.values.assign(out.count, 0.0f);

    json_object *values = member(obj, "values");
    if (values == nullptr)
        return true;
    // The values are one flat list in row order, whatever the shape: [1, 10, 4] needs 40 numbers,
    // not nested arrays.
    if (!json_object_is_type(values, json_type_array) ||
        json_object_array_length(values) != out.count)
        return false;
    for (uint32_t i = 0; i < out.count; ++i) {
        json_object *v = json_object_array_get_idx(values, i);
        // Integers pass too, so a file may write 1 for 1.0. A JSON null or a string refuses the
        // file.
        if (!json_object_is_type(v, json_type_double) && !json_object_is_type(v, json_type_int))
            return false;
        out.values[i] = static_cast<float>(json_object_get_double(v));
    }
    return true;
}

// "backend": "emulated" (also when missing) or "onnx" with its "adapter".
bool read_backend(json_object *root, host_model &m)
{
    json_object *backend = member(root, "backend");
    std::string kind = "emulated";
    if (backend != nullptr && !json::text(backend, kind))
        return false;
    // An adapter on an emulated model refuses the file instead of being ignored.
    if (kind == "emulated")
        return member(root, "adapter") == nullptr;
    // The name must be plain because open_onnx appends it to the host model's directory.
    if (kind != "onnx" || !json::text(member(root, "adapter"), m.adapter) ||
        !plain_file_name(m.adapter))
        return false;
    m.backend = backend_kind::onnx;
    return true;
}

// A missing entry is the only way to say none; an unknown word refuses the file, so a misspelt
// failure cannot pass as a working model.
bool read_fail(json_object *obj, fail_point &fail)
{
    fail = fail_point::none;
    if (obj == nullptr)
        return true;
    const char *text = json_object_get_string(obj);
    if (!json_object_is_type(obj, json_type_string))
        return false;
    if (std::strcmp(text, "static_info") == 0)
        fail = fail_point::static_info;
    else if (std::strcmp(text, "create_channel") == 0)
        fail = fail_point::create_channel;
    else if (std::strcmp(text, "invoke") == 0)
        fail = fail_point::invoke;
    else
        return false;
    return true;
}

} // namespace

// Everything is read into a local model and moved out at the end, so the caller's model is
// untouched on false.
bool read_host_model(const char *path, host_model &model)
{
    const base::unique_fd fd = registry::open_model_file(path);
    if (!fd)
        return false;
    json::ptr root(json_object_from_fd(fd.get()));
    if (!root || !json_object_is_type(root.get(), json_type_object))
        return false;
    // Both limits are 1, so only that value marks a host model and other JSON files are refused.
    uint32_t marker = 0;
    if (!read_bounded(member(root.get(), "host_npu_model"), 1, 1, marker))
        return false;
    host_model m;
    m.path = path;
    // The backend must be read before the outputs: the loop below consults it to refuse "values".
    if (!read_bounded(member(root.get(), "variable_buffer_size"), 0, UINT32_MAX,
                      m.variable_buffer_size) ||
        !read_input(member(root.get(), "input"), m.input) ||
        !read_fail(member(root.get(), "fail"), m.fail) || !read_backend(root.get(), m))
        return false;
    json_object *outputs = member(root.get(), "outputs");
    if (outputs == nullptr || !json_object_is_type(outputs, json_type_array))
        return false;
    const size_t n = json_object_array_length(outputs);
    if (n == 0 || n > platform::max_tensors)
        return false;
    m.outputs.resize(n);
    for (size_t i = 0; i < n; ++i) {
        json_object *out = json_object_array_get_idx(outputs, i);
        if (!json_object_is_type(out, json_type_object) || !read_output(out, m.outputs[i]))
            return false;
        // A network's outputs are its own: fixed values would never be seen.
        if (m.backend == backend_kind::onnx && member(out, "values") != nullptr)
            return false;
    }
    model = std::move(m);
    return true;
}

std::string directory_of(const std::string &path)
{
    // "models/a.json" gives "models", "/a.json" gives "/", and "a.json" gives ".".
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace ovra::host
