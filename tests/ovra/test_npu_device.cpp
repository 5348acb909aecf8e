// The engine tests' NPU in device builds: the stand-in SDK under the vendor's calls.
#include "test_npu.h"

#include <mutex>

namespace test_npu {

namespace {

std::mutex callback_mutex;
invoke_cb callback = nullptr;
void *callback_user = nullptr;

int32_t on_invoke(const char *model_path, const mi_standin_image *input, mi_standin_output *outputs,
                  uint32_t output_count, void *)
{
    invoke_cb cb;
    void *user;
    {
        std::lock_guard lock(callback_mutex);
        cb = callback;
        user = callback_user;
    }
    if (cb == nullptr)
        return 0;
    const ovra_img img{const_cast<uint8_t *>(input->data), input->stride, input->width,
                       input->height};
    return cb(model_path, &img, outputs, output_count, user);
}

} // namespace

void set_invoke_cb(invoke_cb cb, void *user)
{
    {
        std::lock_guard lock(callback_mutex);
        callback = cb;
        callback_user = user;
    }
    mi_standin_set_invoke_hook(cb != nullptr ? on_invoke : nullptr, nullptr);
}

counters get_counters()
{
    mi_standin_memory memory{};
    mi_standin_get_memory(&memory);
    mi_standin_npu npu{};
    mi_standin_get_npu(&npu);
    return {npu.invokes, memory.flushes, memory.allocations, memory.live_allocations,
            memory.live_bytes};
}

uint32_t model_invokes(const std::string &path)
{
    return mi_standin_model_invokes(path.c_str());
}

void fail_allocations(uint32_t count)
{
    mi_standin_fail_next(MI_STANDIN_MMA_ALLOC, count);
}

void fail_mappings(uint32_t count)
{
    mi_standin_fail_next(MI_STANDIN_MMAP, count);
}

void reset()
{
    {
        std::lock_guard lock(callback_mutex);
        callback = nullptr;
        callback_user = nullptr;
    }
    mi_standin_reset();
}

} // namespace test_npu
