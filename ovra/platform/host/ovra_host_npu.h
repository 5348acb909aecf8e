/**
 * @file
 * ovra_host_npu.h - the host NPU emulator's test interface.
 *
 * Host builds of libovra (OVRA_NPU=host) run models on an emulated NPU. A model file there
 * is a host model description, a JSON object:
 *
 *   {"host_npu_model": 1, "variable_buffer_size": N, "input": [1, H, W, C],
 *    "outputs": [{"shape": [...], "values": [...]}, ...], "fail": "..."}
 *
 * "values" (optional) are the logical output floats written on every invoke, as many as the
 * shape has elements; "fail" (optional) injects a failure: "static_info", "create_channel"
 * or "invoke". Output memory pads the innermost dimension to a multiple of 8 floats, as the
 * NPU does.
 *
 * A host model may instead run a real network: "backend": "onnx" with "adapter": the file
 * name of its adapter, beside the host model, which names the ONNX file and says how the
 * input picture becomes the network's input and how its outputs become the host model's
 * (see docs/host-models.md); such outputs have no "values". The network is loaded and
 * checked when the channel is created; a model that cannot run (a faulty adapter, a network
 * that does not give what it declares, a libovra built without the ONNX backend) fails the
 * channel's creation with the reason logged. "backend": "emulated" is the default. The emulator's
 * contiguous memory has distinct non-zero fake physical addresses, and a cached mapping models a
 * non-coherent cache: the NPU reads what was last flushed.
 *
 * Tests and demos drive models through an invoke callback and read counters. All functions
 * may be called from any thread; the callback runs on the thread that invokes (the engine's
 * worker).
 */
#ifndef OVRA_HOST_NPU_H
#define OVRA_HOST_NPU_H

#include <stdint.h>

#include <ovra.h>

OVRA_BEGIN_DECLS

#define OVRA_HOST_NPU_MAX_DIMS 8

/** One output tensor as the callback sees it: logical floats, row-major, no padding. */
typedef struct ovra_host_npu_output {
    float *values;  /**< count floats, holding the model's "values" (or 0) on entry */
    uint32_t count; /**< elements of the tensor */
    uint32_t dims;  /**< dimensions used in shape */
    uint32_t shape[OVRA_HOST_NPU_MAX_DIMS];
} ovra_host_npu_output;

/**
 * Called on every invoke of a model that does not fail by its "fail" key, after the
 * outputs were filled from "values" (or by the model's network) and before they are written
 * to the NPU's output memory. input is the input image exactly as the NPU reads it: for memory
 * mapped cached, what was last flushed. Returning nonzero fails the invoke (no output is written).
 * It runs under the emulator's lock with thread cancellation off, and must not call the
 * functions of this header.
 */
typedef int32_t (*ovra_host_npu_invoke_cb)(const char *model_path, const ovra_img *input,
                                           ovra_host_npu_output *outputs, uint32_t output_count,
                                           void *user);

/** Sets the invoke callback (null: none). */
OVRA_API void ovra_host_npu_set_invoke_cb(ovra_host_npu_invoke_cb cb, void *user);

typedef struct ovra_host_npu_counters {
    uint32_t invokes;          /**< invokes of every model, failed ones included */
    uint32_t flushes;          /**< cache flushes over mapped memory */
    uint32_t allocations;      /**< contiguous allocations made */
    uint32_t live_allocations; /**< contiguous allocations not yet freed */
    uint64_t live_bytes;       /**< their bytes, in whole pages */
} ovra_host_npu_counters;

OVRA_API void ovra_host_npu_get_counters(ovra_host_npu_counters *counters);

/** Invokes of channels created from the model file at model_path, failed ones included. */
OVRA_API uint32_t ovra_host_npu_model_invokes(const char *model_path);

/**
 * Forward passes of the real networks in the ONNX file of that name ("facemesh.onnx"), failed
 * ones excluded. Channels that run one network (the same file, input and outputs) share a
 * pass: an invoke whose input is byte for byte the one another of them just ran takes that
 * run's outputs. Further passes of an output stage (the angles' turned pictures) count too.
 */
OVRA_API uint32_t ovra_host_npu_network_runs(const char *onnx_file);

/** The next count contiguous allocations (or mappings) fail. */
OVRA_API void ovra_host_npu_fail_allocations(uint32_t count);
OVRA_API void ovra_host_npu_fail_mappings(uint32_t count);

/**
 * Forgets the callback, the counters (except the live allocations, with the network runs)
 * and pending failures.
 */
OVRA_API void ovra_host_npu_reset(void);

OVRA_END_DECLS

#endif /* OVRA_HOST_NPU_H */
