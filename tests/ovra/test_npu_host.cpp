// The engine tests' NPU in host builds: the host NPU emulator.
#include "test_npu.h"

namespace test_npu {

void set_invoke_cb(invoke_cb cb, void *user)
{
    ovra_host_npu_set_invoke_cb(cb, user);
}

counters get_counters()
{
    ovra_host_npu_counters c{};
    ovra_host_npu_get_counters(&c);
    return {c.invokes, c.flushes, c.allocations, c.live_allocations, c.live_bytes};
}

uint32_t model_invokes(const std::string &path)
{
    return ovra_host_npu_model_invokes(path.c_str());
}

void fail_allocations(uint32_t count)
{
    ovra_host_npu_fail_allocations(count);
}

void fail_mappings(uint32_t count)
{
    ovra_host_npu_fail_mappings(count);
}

void reset()
{
    ovra_host_npu_reset();
}

} // namespace test_npu
