/*
 * mi_standin.h - the test interface of the stand-in SDK (tests/sdk/).
 *
 * The stand-in libmi_sys.so and libmi_ipu.so implement the calls of mi_sys.h and mi_ipu.h
 * in user space so that a device build of libovra (OVRA_NPU=device) runs its tests on a PC
 * under qemu-arm or on an ARM Linux system. They are built for the tests only and never
 * installed.
 *
 * What they model:
 *  - contiguous memory from the heap "mma_heap_name0": whole pages with distinct non-zero
 *    physical addresses, one mapping at a time; a cached mapping is the CPU's own copy,
 *    written to the memory only by MI_SYS_FlushInvCache over the range, so the NPU reads
 *    stale data where a flush is missing; an uncached mapping is the memory itself;
 *  - an offline model file is a model description, JSON, the same one the host NPU emulator
 *    reads: {"host_npu_model": 1, "variable_buffer_size": N, "input": [1, H, W, C],
 *    "outputs": [{"shape": [...], "values": [...]}, ...], "fail": "..."}; "values"
 *    (optional) are the output floats of every invoke, "fail" (optional) makes
 *    "static_info", "create_channel" or "invoke" fail for that model;
 *  - the NPU device (after MI_SYS_Init, once, sized for the largest model: a channel whose
 *    model needs more variable buffer is refused), channels from model files, their tensor
 *    descriptions, output tensors (memory of the SDK's own, rows of the innermost dimension
 *    padded to 8 floats, mapped uncached) given out and put back, and invoke, which reads
 *    the input tensor through its physical address with rows as far apart as the device's
 *    XRGB alignment says.
 *
 * Every call is written to a call log. A call out of order (a channel before the device,
 * an invoke on a channel that is not open, an unmap of what is not mapped, a map of what
 * was never allocated, memory freed while mapped), a double release, or anything still
 * held at a destroy returns an error and records a fault, printed to standard error at
 * once. When the process ends, whatever is still allocated, mapped, open or unreported is
 * recorded too, and a process that ends with faults not taken by mi_standin_take_faults
 * exits with status 1.
 *
 * All functions may be called from any thread; the invoke hook runs on the thread that
 * invokes.
 */
#ifndef MI_STANDIN_H
#define MI_STANDIN_H

#include <stddef.h>
#include <stdint.h>

#include <mi_ipu.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The calls, for counts and injected failures. */
typedef enum mi_standin_call {
    MI_STANDIN_SYS_INIT,
    MI_STANDIN_MMA_ALLOC,
    MI_STANDIN_MMA_FREE,
    MI_STANDIN_MMAP,
    MI_STANDIN_MUNMAP,
    MI_STANDIN_FLUSH_INV_CACHE,
    MI_STANDIN_STATIC_INFO,
    MI_STANDIN_CREATE_DEVICE,
    MI_STANDIN_DESTROY_DEVICE,
    MI_STANDIN_CREATE_CHN,
    MI_STANDIN_DESTROY_CHN,
    MI_STANDIN_GET_IO_DESC,
    MI_STANDIN_GET_OUTPUTS,
    MI_STANDIN_PUT_OUTPUTS,
    MI_STANDIN_INVOKE,
    MI_STANDIN_CALL_KINDS
} mi_standin_call;

/* Calls of a kind since the last reset, failed ones included. */
uint32_t mi_standin_calls(mi_standin_call call);

/* The next count calls of a kind fail without changing anything (count 0: none). */
void mi_standin_fail_next(mi_standin_call call, uint32_t count);

typedef struct mi_standin_memory {
    uint32_t sys_inited;       /* MI_SYS_Init has been called in this process */
    uint32_t allocations;      /* contiguous allocations made since the last reset */
    uint32_t live_allocations; /* contiguous allocations not yet freed */
    uint64_t live_bytes;       /* their bytes, in whole pages */
    uint32_t mappings;         /* mappings not yet unmapped */
    uint32_t flushes;          /* flushes over mapped memory since the last reset */
} mi_standin_memory;

void mi_standin_get_memory(mi_standin_memory *memory);

typedef struct mi_standin_npu {
    uint32_t device;         /* 1 while the NPU device exists */
    mi_ipu_device_attr attr; /* its attributes */
    uint32_t channels;       /* channels open */
    uint32_t outputs_out;    /* channels whose output tensors are given out */
    uint32_t invokes;        /* invokes since the last reset, failed ones included */
} mi_standin_npu;

void mi_standin_get_npu(mi_standin_npu *npu);

/* Invokes of channels made from the model file at path since the last reset. */
uint32_t mi_standin_model_invokes(const char *path);

/* The input as the NPU read it: through the physical address, what was last flushed. */
typedef struct mi_standin_image {
    const uint8_t *data; /* the NPU's view of the memory */
    uint64_t phys;
    uint32_t stride; /* bytes from one row to the next */
    uint32_t width;  /* pixels of 4 bytes */
    uint32_t height; /* rows: batch x height */
} mi_standin_image;

/* One output tensor as the hook sees it: logical floats, row-major, no padding. */
#define MI_STANDIN_MAX_DIMS 8
typedef struct mi_standin_output {
    float *values;  /* count floats, holding the model's "values" (or 0) on entry */
    uint32_t count; /* elements of the tensor */
    uint32_t dims;  /* dimensions used in shape */
    uint32_t shape[MI_STANDIN_MAX_DIMS];
} mi_standin_output;

/* Called on every invoke that gets as far as computing outputs, before they are written to
 * the output tensors; it may change them. Nonzero fails the invoke (nothing is written). */
typedef int32_t (*mi_standin_invoke_hook)(const char *model_path, const mi_standin_image *input,
                                          mi_standin_output *outputs, uint32_t output_count,
                                          void *user);

void mi_standin_set_invoke_hook(mi_standin_invoke_hook hook, void *user);

/* Copies up to size bytes of the input the last invoke read; the bytes it read. */
size_t mi_standin_last_input(void *buf, size_t size);

/* The call log since the last reset, one call a line with its arguments and result; the
 * faults recorded since they were last taken, one a line, or null when there are none.
 * Both are allocated with malloc: the caller frees them. */
char *mi_standin_log(void);
char *mi_standin_take_faults(void);

/* Forgets the counts, the log, the hook and pending failures. What is allocated, mapped or
 * open stays, and so do the faults. */
void mi_standin_reset(void);

#ifdef __cplusplus
}
#endif

#endif /* MI_STANDIN_H */
