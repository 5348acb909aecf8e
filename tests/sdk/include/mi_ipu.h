/*
 * mi_ipu.h - the NPU module of the SoC vendor's media SDK (libmi_ipu), as libovra's device
 * platform calls it: offline model information, the NPU device, channels, tensor
 * descriptions, output tensors and invoke.
 *
 * Written by this project from what the engine's NPU layer passes and relies on; it is not
 * the vendor's header. The record names are ours; their fields, order and sizes are the
 * layouts the device platform assumes. The stand-in SDK under tests/sdk/ is built on this
 * header, and a device build on the vendor's sysroot takes the vendor's own mi_ipu.h in its
 * place: the README says what to compare. Every call returns 0 for success and nonzero for
 * failure.
 */
#ifndef MI_IPU_H
#define MI_IPU_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MI_IPU_MAX_DIMS 10
#define MI_IPU_MAX_TENSORS 61
#define MI_IPU_NAME_LENGTH 256

/* One tensor of a model: its shape (entries from dims on are not part of it) and how its
 * data is laid out. */
typedef struct mi_ipu_tensor_desc {
    uint32_t dims;
    uint32_t format;
    uint32_t shape[MI_IPU_MAX_DIMS];
    char name[MI_IPU_NAME_LENGTH];
    uint32_t inner_most_stride; /* bytes of one row of the innermost dimension, padded */
    float scalar;
    int64_t zero_point;
    int32_t aligned_bufsize; /* bytes of the tensor's data, padded */
} mi_ipu_tensor_desc;

/* The input and output tensors of a channel's model. */
typedef struct mi_ipu_io_desc {
    uint32_t inputs;
    uint32_t outputs;
    uint32_t input_formats;
    uint32_t output_formats;
    mi_ipu_tensor_desc in[MI_IPU_MAX_TENSORS];
    mi_ipu_tensor_desc out[MI_IPU_MAX_TENSORS];
} mi_ipu_io_desc;

/* Where one tensor's data lies: entry 0 of each pair is the one the engine uses. */
typedef struct mi_ipu_tensor {
    void *virt[2];
    uint64_t phys[2];
} mi_ipu_tensor;

typedef struct mi_ipu_tensor_vector {
    uint32_t count;
    mi_ipu_tensor tensors[MI_IPU_MAX_TENSORS];
} mi_ipu_tensor_vector;

/* What an offline model file says about itself. */
typedef struct mi_ipu_static_info {
    uint32_t variable_buffer_size; /* bytes of working memory the model needs on the NPU */
    uint32_t offline_model_size;
    uint32_t reserved[16];
} mi_ipu_static_info;

typedef struct mi_ipu_device_attr {
    uint32_t max_variable_buffer_size; /* the largest of the models that channels will run */
    uint32_t yuv_width_align;
    uint32_t yuv_height_align;
    uint32_t xrgb_width_align; /* bytes: XRGB input rows start this far apart, rounded up */
} mi_ipu_device_attr;

typedef struct mi_ipu_channel_attr {
    uint32_t subnet;
    uint32_t out_depth; /* output buffers the channel keeps */
    uint32_t in_depth;
} mi_ipu_channel_attr;

/* reader: a function that reads the model file, or null to read it from path. */
int MI_IPU_GetOfflineModeStaticInfo(void *reader, const char *path, mi_ipu_static_info *info);

/* The one NPU device of the process; model and len give a model to prepare with it (the
 * engine gives none: null and 0). */
int MI_IPU_CreateDevice(mi_ipu_device_attr *attr, void *reader, const char *model, uint32_t len);
int MI_IPU_DestroyDevice(void);

/* A channel running the offline model at path; *chn is its id. */
int MI_IPU_CreateCHN(uint32_t *chn, mi_ipu_channel_attr *attr, void *reader, const char *path);
int MI_IPU_DestroyCHN(uint32_t chn);

int MI_IPU_GetInOutTensorDesc(uint32_t chn, mi_ipu_io_desc *desc);

/* The channel's output tensors (out->count set by the caller), valid until they are put
 * back. */
int MI_IPU_GetOutputTensors(uint32_t chn, mi_ipu_tensor_vector *out);
int MI_IPU_PutOutputTensors(uint32_t chn, mi_ipu_tensor_vector *out);

/* One forward pass: reads the input tensors, fills the output tensors. */
int MI_IPU_Invoke(uint32_t chn, mi_ipu_tensor_vector *in, mi_ipu_tensor_vector *out);

#ifdef __cplusplus
}
#endif

#endif /* MI_IPU_H */
