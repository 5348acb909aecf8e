// The model-management task types: load a network, and mark one for unloading.
#include "ovra/log.h"

#include <ovra.h>

namespace {

// Both checks share this test of the record, passing their own name so that the log shows which
// task was refused. The run functions take the network id from a record that passed it, and test
// only for null again. Loading also reports the network's input size back through the record.
int32_t check_net_param(const ovra_net_param *param, const char *name)
{
    if (param == nullptr) {
        OVRA_LOG_AS(name, 0, "[libovra]invalid param.");
        return -1;
    }
    if (param->net_id >= OVRA_NET_NUM) {
        OVRA_LOG_AS(name, 0, "[libovra]invalid network id.");
        return -1;
    }
    return 0;
}

} // namespace

extern "C" int32_t task_load_check(const ovra_net_param *param)
{
    return check_net_param(param, __func__);
}

extern "C" int32_t task_unload_check(const ovra_net_param *param)
{
    return check_net_param(param, __func__);
}

extern "C" int32_t task_load_proc(ovra_net_param *param)
{
    if (param == nullptr) {
        OVRA_LOG(0, "[libovra]invalid param.");
        return -1;
    }
    if (network_load(param->net_id) != 0) {
        OVRA_LOG(2, "[libovra]Load model %d failed.", static_cast<int>(param->net_id));
        return -1;
    }
    ovra_input_desc desc{};
    if (network_get_input_desc(param->net_id, &desc) != 0)
        return -1;
    // Written only once the load and the query have both succeeded; on failure the submitter's
    // width and height stay as they were.
    param->width = static_cast<uint16_t>(desc.width);
    param->height = static_cast<uint16_t>(desc.height);
    return 0;
}

extern "C" int32_t task_unload_proc(ovra_net_param *param)
{
    if (param == nullptr) {
        OVRA_LOG(0, "[libovra]invalid param.");
        return -1;
    }
    return network_unload(param->net_id);
}

extern "C" int32_t task_network_init(void)
{
    return 0;
}

extern "C" void task_network_deinit(void) {}
