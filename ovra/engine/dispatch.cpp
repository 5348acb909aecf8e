// The task types of this build and their preparation at engine start. The ring refuses the
// codes that name no task type.
#include "ovra/engine/dispatch.h"
#include "ovra/log.h"

#include <ovra.h>

namespace ovra::engine {

namespace {

const task_type_table real{{{
    // OVRA_TASK_LOAD
    {[](void *p) { return task_load_check(static_cast<const ovra_net_param *>(p)); },
     [](void *p) { return task_load_proc(static_cast<ovra_net_param *>(p)); }, task_network_init,
     task_network_deinit, nullptr},
    // OVRA_TASK_UNLOAD
    {[](void *p) { return task_unload_check(static_cast<const ovra_net_param *>(p)); },
     [](void *p) { return task_unload_proc(static_cast<ovra_net_param *>(p)); }, task_network_init,
     task_network_deinit, nullptr},
    // OVRA_TASK_OD
    {[](void *p) { return task_od_check(static_cast<const ovra_od_param *>(p)); },
     [](void *p) { return task_od_proc(static_cast<ovra_od_param *>(p)); }, task_od_init,
     task_od_deinit,
     [](void *p) {
         auto *r = static_cast<ovra_od_param *>(p);
         r->num = 0;
         r->thumb_num = 0;
     }},
    // code 3: no task type
    {},
    // OVRA_TASK_FLM
    {[](void *p) { return task_flm_check(static_cast<const ovra_flm_param *>(p)); },
     [](void *p) { return task_flm_proc(static_cast<ovra_flm_param *>(p)); }, task_flm_init,
     [] { task_flm_deinit(); }, [](void *p) { static_cast<ovra_flm_param *>(p)->face_num = 0; }},
    // OVRA_TASK_FR
    {[](void *p) { return task_fr_check(static_cast<const ovra_fr_param *>(p)); },
     [](void *p) { return task_fr_proc(static_cast<ovra_fr_param *>(p)); }, task_fr_init,
     task_fr_deinit,
     [](void *p) {
         auto *r = static_cast<ovra_fr_param *>(p);
         r->face_num = 0;
         r->face_mask = 0;
     }},
}}};

// The families of task types prepared at start, in order, with the flags that select each.
struct family {
    uint32_t flags;
    uint32_t code;
    const char *failure;
};

// Object detection is prepared for the landmark and recognition flags too, and ahead of them:
// OVRA_TASK_FLAG_FLM alone runs the od init, then the flm init.
constexpr family families[] = {
    {OVRA_TASK_FLAG_LOAD | OVRA_TASK_FLAG_UNLOAD, OVRA_TASK_LOAD,
     "[libovra]task network init failed."},
    {OVRA_TASK_FLAG_OD | OVRA_TASK_FLAG_FLM | OVRA_TASK_FLAG_FR, OVRA_TASK_OD,
     "[libovra]task od init failed."},
    {OVRA_TASK_FLAG_FLM, OVRA_TASK_FLM, "[libovra]task flm init failed."},
    {OVRA_TASK_FLAG_FR, OVRA_TASK_FR, "[libovra]task fr init failed."},
};

constexpr uint32_t deinit_order[] = {OVRA_TASK_FR, OVRA_TASK_FLM, OVRA_TASK_OD, OVRA_TASK_LOAD};

} // namespace

base::seam<task_type_table> &task_types()
{
    static base::seam<task_type_table> seam(real);
    return seam;
}

int32_t task_type_init(int32_t task_flags)
{
    const auto &types = task_types()->types;
    for (const auto &f : families) {
        // A selected family whose init is null is passed over and does not fail the start.
        if ((static_cast<uint32_t>(task_flags) & f.flags) == 0 || types[f.code].init == nullptr)
            continue;
        if (types[f.code].init() != 0) {
            OVRA_LOG(0, "%s", f.failure);
            // This runs the deinit of families not selected or not yet reached as well, so a
            // deinit must cope with state that was never prepared.
            task_type_deinit();
            return -1;
        }
    }
    return 0;
}

void task_not_run(uint32_t type, void *param)
{
    if (type >= task_codes || param == nullptr)
        return;
    if (const auto not_run = task_types()->types[type].not_run)
        not_run(param);
}

void task_type_deinit()
{
    const auto &types = task_types()->types;
    for (uint32_t code : deinit_order)
        if (types[code].deinit != nullptr)
            types[code].deinit();
}

} // namespace ovra::engine
