// Host model files: the JSON description that stands for an offline-compiled model on the
// emulated NPU. Its outputs are either fixed values (the emulated backend) or those of a real
// network that an adapter file describes (the onnx backend).
#ifndef OVRA_PLATFORM_HOST_HOST_MODEL_H
#define OVRA_PLATFORM_HOST_HOST_MODEL_H

#include "ovra/platform/npu.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ovra::host {

enum class fail_point { none, static_info, create_channel, invoke };

enum class backend_kind { emulated, onnx };

struct host_output {
    platform::tensor_shape shape; // entries from dims on are 1
    uint32_t count;               // logical elements
    uint32_t row_length;          // innermost dimension
    uint32_t rows;                // count / row_length
    std::vector<float> values;    // count floats: "values", or zeros
};

struct host_model {
    std::string path;
    uint32_t variable_buffer_size = 0;
    platform::tensor_shape input{}; // (batch, height, width, channels)
    std::vector<host_output> outputs;
    fail_point fail = fail_point::none;
    backend_kind backend = backend_kind::emulated;
    std::string adapter; // onnx: the adapter's file name, beside the host model
};

// Largest sizes a host model may have, so that every size derived from one fits 32 bits.
constexpr uint32_t max_input_side = 8192;
constexpr uint32_t max_batch = 16;
constexpr uint32_t max_output_elements = 1u << 22;

// Reads and validates the host model file at path: true and model filled, or false for a
// file that is missing, not JSON, or not a valid host model. An onnx host model names its
// adapter and has no "values"; its adapter is read when a channel is created.
bool read_host_model(const char *path, host_model &model);

// Floats the output occupies in NPU memory: its rows, each padded to a multiple of 8.
// The directory part of a path ("." for a bare name), where a host model's companions lie.
std::string directory_of(const std::string &path);

inline uint32_t padded_floats(const host_output &out)
{
    return out.rows * ((out.row_length + 7) & ~7u);
}

} // namespace ovra::host

#endif // OVRA_PLATFORM_HOST_HOST_MODEL_H
