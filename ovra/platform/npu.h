// The NPU platform: what the network layer needs from the SoC's media SDK, in this
// library's own words and types. Two implementations exist and the build picks one
// (OVRA_NPU): host/ emulates the NPU on a PC, device/ passes the calls to the vendor's
// libraries on the camera. Nothing above this interface knows which one runs.
//
// Every operation returns 0 for success and nonzero for failure. Internal: nothing here is
// exported.
#ifndef OVRA_PLATFORM_NPU_H
#define OVRA_PLATFORM_NPU_H

#include "base/seam.h"

#include <cstdint>

// Output tensors of a channel; the public header names the record without its fields.
struct ovra_npu_tensors;

namespace ovra::platform {

// Dimensions and tensors a model may have; more of either is refused by the platform.
constexpr uint32_t max_dims = 8;
constexpr uint32_t max_tensors = 8;

// The shape of one tensor. Entries from dims on read as 1.
struct tensor_shape {
    uint32_t dims;
    uint32_t shape[max_dims];
};

// A model's tensors: counts and shapes. An input tensor is (batch, height, width,
// channels); the innermost dimension of every output tensor is laid out padded to a
// multiple of 8 floats.
struct io_desc {
    uint32_t inputs;
    uint32_t outputs;
    tensor_shape in[max_tensors];
    tensor_shape out[max_tensors];
};

// Where a tensor's data lies.
struct tensor {
    void *virt;
    uint64_t phys;
};

struct model_info {
    uint32_t variable_buffer_size; // bytes of working memory the model needs on the NPU
};

struct device_attr {
    uint32_t max_variable_buffer_size; // the largest of the models that may be loaded
    uint32_t yuv_width_align;
    uint32_t yuv_height_align;
    uint32_t xrgb_pitch_align; // bytes: input rows start this far apart, rounded up
};

struct channel_attr {
    uint32_t subnet;
    uint32_t out_depth; // output buffers the channel keeps
    uint32_t in_depth;
};

using channel_id = uint32_t;

struct npu_ops {
    void (*sys_init)();
    // Physically contiguous memory from a named heap, mapped into the process.
    int (*mem_alloc)(const char *heap, uint32_t size, uint64_t *phys);
    int (*mem_free)(uint64_t phys);
    int (*mem_map)(uint64_t phys, uint32_t size, void **virt, bool cached);
    int (*mem_unmap)(void *virt, uint32_t size);
    int (*cache_flush)(void *virt, uint32_t len); // write back and invalidate
    // Offline model files.
    int (*model_static_info)(const char *path, model_info *info);
    // The device, one per process, and a channel per loaded model.
    int (*device_create)(const device_attr *attr);
    int (*device_destroy)();
    int (*channel_create)(channel_id *chn, const channel_attr *attr, const char *path);
    int (*channel_destroy)(channel_id chn);
    int (*io_describe)(channel_id chn, io_desc *desc);
    // Output tensors: given out at load (out->count set by the caller), back at unload.
    int (*outputs_get)(channel_id chn, ovra_npu_tensors *out);
    int (*outputs_put)(channel_id chn, ovra_npu_tensors *out);
    // One forward pass: reads the input tensors, fills the output tensors.
    int (*invoke)(channel_id chn, const ovra_npu_tensors *in, ovra_npu_tensors *out);
};

// The platform in use: the build's implementation; tests replace it for a scope.
base::seam<npu_ops> &npu();

} // namespace ovra::platform

// A vector of tensors as the platform takes and gives them.
struct ovra_npu_tensors {
    uint32_t count;
    ovra::platform::tensor tensors[ovra::platform::max_tensors];
};

#endif // OVRA_PLATFORM_NPU_H
