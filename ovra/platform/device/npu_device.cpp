// The NPU platform on the camera: each operation passes to the SoC vendor's media SDK,
// system module (libmi_sys) and NPU module (libmi_ipu), whose headers and libraries come from
// the SDK's sysroot (OVRA_SDK_SYSROOT).
//
// The tests build it on the project's stand-in SDK (tests/sdk/), whose mi_sys.h and mi_ipu.h
// are this project's declarations of the calls and records used here; on the vendor's
// sysroot the vendor's headers take their place, and the README says what a device build
// compares against them before it is shipped. Compiled only for OVRA_NPU=device.
#include "ovra/platform/npu.h"

#include <mi_ipu.h>
#include <mi_sys.h>

#include <cstring>

namespace ovra::device {

namespace {

// The layer keeps the platform's tensor vectors; the SDK's are larger, so each channel
// keeps its own beside them.
struct channel_vectors {
    mi_ipu_tensor_vector in;
    mi_ipu_tensor_vector out;
};
constexpr unsigned max_channels = 32;
channel_vectors vectors[max_channels];

channel_vectors *vectors_of(platform::channel_id chn)
{
    return chn < max_channels ? &vectors[chn] : nullptr;
}

void to_sdk(const ovra_npu_tensors &ours, mi_ipu_tensor_vector &sdk)
{
    sdk.count = ours.count;
    for (uint32_t i = 0; i < ours.count; ++i) {
        sdk.tensors[i].virt[0] = ours.tensors[i].virt;
        sdk.tensors[i].phys[0] = ours.tensors[i].phys;
    }
}

void from_sdk(const mi_ipu_tensor_vector &sdk, ovra_npu_tensors &ours)
{
    ours.count = sdk.count < platform::max_tensors ? sdk.count : platform::max_tensors;
    for (uint32_t i = 0; i < ours.count; ++i)
        ours.tensors[i] = {sdk.tensors[i].virt[0], sdk.tensors[i].phys[0]};
}

void sys_init()
{
    MI_SYS_Init();
}

int mem_alloc(const char *heap, uint32_t size, uint64_t *phys)
{
    return MI_SYS_MMA_Alloc(heap, size, phys);
}

int mem_free(uint64_t phys)
{
    return MI_SYS_MMA_Free(phys);
}

int mem_map(uint64_t phys, uint32_t size, void **virt, bool cached)
{
    return MI_SYS_Mmap(phys, size, virt, cached ? 1 : 0);
}

int mem_unmap(void *virt, uint32_t size)
{
    return MI_SYS_Munmap(virt, size);
}

int cache_flush(void *virt, uint32_t len)
{
    return MI_SYS_FlushInvCache(virt, len);
}

int model_static_info(const char *path, platform::model_info *info)
{
    mi_ipu_static_info sdk{};
    if (MI_IPU_GetOfflineModeStaticInfo(nullptr, path, &sdk) != 0)
        return -1;
    info->variable_buffer_size = sdk.variable_buffer_size;
    return 0;
}

int device_create(const platform::device_attr *attr)
{
    mi_ipu_device_attr sdk{attr->max_variable_buffer_size, attr->yuv_width_align,
                           attr->yuv_height_align, attr->xrgb_pitch_align};
    return MI_IPU_CreateDevice(&sdk, nullptr, nullptr, 0);
}

int device_destroy()
{
    return MI_IPU_DestroyDevice();
}

int channel_create(platform::channel_id *chn, const platform::channel_attr *attr, const char *path)
{
    mi_ipu_channel_attr sdk{attr->subnet, attr->out_depth, attr->in_depth};
    if (MI_IPU_CreateCHN(chn, &sdk, nullptr, path) != 0)
        return -1;
    if (vectors_of(*chn) == nullptr) {
        MI_IPU_DestroyCHN(*chn);
        return -1;
    }
    return 0;
}

int channel_destroy(platform::channel_id chn)
{
    return MI_IPU_DestroyCHN(chn);
}

int io_describe(platform::channel_id chn, platform::io_desc *desc)
{
    static mi_ipu_io_desc sdk; // large; the layer calls from one thread
    std::memset(&sdk, 0, sizeof sdk);
    MI_IPU_GetInOutTensorDesc(chn, &sdk);
    if (sdk.inputs > platform::max_tensors || sdk.outputs > platform::max_tensors)
        return -1;
    *desc = {};
    desc->inputs = sdk.inputs;
    desc->outputs = sdk.outputs;
    auto copy = [](const mi_ipu_tensor_desc &from, platform::tensor_shape &to) {
        if (from.dims > platform::max_dims)
            return false;
        to.dims = from.dims;
        for (uint32_t i = 0; i < platform::max_dims; ++i)
            to.shape[i] = i < from.dims ? from.shape[i] : 1;
        return true;
    };
    for (uint32_t i = 0; i < sdk.inputs; ++i)
        if (!copy(sdk.in[i], desc->in[i]))
            return -1;
    for (uint32_t i = 0; i < sdk.outputs; ++i)
        if (!copy(sdk.out[i], desc->out[i]))
            return -1;
    return 0;
}

int outputs_get(platform::channel_id chn, ovra_npu_tensors *out)
{
    channel_vectors *v = vectors_of(chn);
    if (v == nullptr)
        return -1;
    std::memset(&v->out, 0, sizeof v->out);
    v->out.count = out->count;
    MI_IPU_GetOutputTensors(chn, &v->out);
    v->out.count = out->count;
    from_sdk(v->out, *out);
    for (uint32_t i = 0; i < out->count; ++i)
        if (out->tensors[i].virt == nullptr)
            return -1;
    return 0;
}

int outputs_put(platform::channel_id chn, ovra_npu_tensors *out)
{
    channel_vectors *v = vectors_of(chn);
    if (v == nullptr)
        return -1;
    (void)out;
    MI_IPU_PutOutputTensors(chn, &v->out);
    return 0;
}

int invoke(platform::channel_id chn, const ovra_npu_tensors *in, ovra_npu_tensors *out)
{
    channel_vectors *v = vectors_of(chn);
    if (v == nullptr)
        return -1;
    std::memset(&v->in, 0, sizeof v->in);
    to_sdk(*in, v->in);
    (void)out; // the SDK fills the output tensors it gave out at load
    return MI_IPU_Invoke(chn, &v->in, &v->out);
}

constexpr platform::npu_ops vendor{
    sys_init,        mem_alloc,         mem_free,      mem_map,        mem_unmap,
    cache_flush,     model_static_info, device_create, device_destroy, channel_create,
    channel_destroy, io_describe,       outputs_get,   outputs_put,    invoke,
};

} // namespace

} // namespace ovra::device

namespace ovra::platform {

base::seam<npu_ops> &npu()
{
    static base::seam<npu_ops> seam(device::vendor);
    return seam;
}

} // namespace ovra::platform
