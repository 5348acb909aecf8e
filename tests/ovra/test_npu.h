// The NPU under the engine as the engine tests drive it: the host NPU emulator's test
// interface (ovra_host_npu.h) in host builds, the stand-in SDK's (mi_standin.h) in device
// builds, so that one suite runs on both platforms. The build links the implementation
// that fits (test_npu_host.cpp or test_npu_device.cpp).
#ifndef TESTS_OVRA_TEST_NPU_H
#define TESTS_OVRA_TEST_NPU_H

#include <ovra.h>

#if OVRA_TEST_DEVICE_NPU
#include <mi_standin.h>
#else
#include <ovra_host_npu.h>
#endif

#include <cstdint>
#include <string>

namespace test_npu {

// One output tensor as an invoke callback sees it: logical floats (values, count), row-major,
// without the NPU's padding, and its shape (dims, shape).
#if OVRA_TEST_DEVICE_NPU
using output = mi_standin_output;
#else
using output = ovra_host_npu_output;
#endif

// Called on every invoke that gets as far as its outputs, with the model file's path, the
// input exactly as the NPU reads it and the outputs, which it may change; nonzero fails the
// invoke.
using invoke_cb = int32_t (*)(const char *model_path, const ovra_img *input, output *outputs,
                              uint32_t output_count, void *user);
void set_invoke_cb(invoke_cb cb, void *user);

struct counters {
    uint32_t invokes;          // invokes of every model, failed ones included
    uint32_t flushes;          // cache flushes over mapped memory
    uint32_t allocations;      // contiguous allocations made
    uint32_t live_allocations; // contiguous allocations not yet freed
    uint64_t live_bytes;       // their bytes, in whole pages
};
counters get_counters();

// Invokes of channels made from the model file at path.
uint32_t model_invokes(const std::string &path);

// The next count contiguous allocations (or mappings) fail.
void fail_allocations(uint32_t count);
void fail_mappings(uint32_t count);

// Forgets the callback, the counters (except the live allocations) and pending failures.
void reset();

} // namespace test_npu

#endif // TESTS_OVRA_TEST_NPU_H
