// The model registry: a description record per network id, read from the model's ".dsc"
// file at its first load in an engine run, and the network_* operations the task types
// use. Runs on the engine's worker thread only; nothing is locked.
#include "base/alloc.h"
#include "ovra/log.h"
#include "ovra/registry/jso.h"
#include "ovra/registry/model_files.h"

#include <ovra.h>

#include <array>
#include <cstdlib>
#include <cstring>

namespace ovra::registry {

namespace {

std::array<ovra_net_desc, OVRA_NET_NUM> records{};

constexpr uint32_t max_classes = 6;

void clear_record(ovra_net_desc &rec)
{
    std::free(rec.cls_map);
    rec = {};
}

int32_t type_code(const char *type)
{
    if (std::strncmp(type, "SSD", 3) == 0)
        return OVRA_NET_TYPE_SSD;
    if (std::strncmp(type, "YOLOV2", 6) == 0)
        return OVRA_NET_TYPE_YOLOV2;
    if (std::strncmp(type, "YOLOV3", 6) == 0)
        return OVRA_NET_TYPE_YOLOV3;
    return OVRA_NET_TYPE_UNKNOWN;
}

// The label-id map; false when the description must be refused. A description without
// both arrays simply has no map.
bool read_class_map(jso *obj, const char *path, ovra_net_desc &rec)
{
    jso *labels = jso_obj_get(obj, "class_labels");
    jso *ids = jso_obj_get(obj, "class_ids");
    if (!jso_is_array(labels) || !jso_is_array(ids)) {
        OVRA_LOG_AS("network_load_desc", 0, "[libovra]No class label-id map in desc %p.",
                    static_cast<const void *>(path));
        return true;
    }
    const size_t n = jso_array_length(labels);
    if (n != jso_array_length(ids) || n < 1 || n > max_classes) {
        OVRA_LOG_AS("network_load_desc", 2, "[libovra]Label and id num not match in desc %p.",
                    static_cast<const void *>(path));
        return false;
    }
    rec.cls_num = static_cast<uint32_t>(n);
    rec.cls_map = static_cast<uint8_t(*)[2]>(base::alloc::calloc(n, 2));
    if (rec.cls_map == nullptr) {
        OVRA_LOG_AS("network_load_desc", 2, "[libovra]Malloc cls_map of size(%d, 2) failed.",
                    static_cast<int>(n));
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        // Labels and ids alike must be integers: a label of another type (1.0, "1") would
        // match no detection's class value and drop them all without a word.
        int label = 0, id = 0;
        if (jso_get_int(jso_array_get_idx(labels, i), &label) != 0) {
            OVRA_LOG_AS("network_load_desc", 2,
                        "[libovra]Element %d of desc class_labels is not an integer.",
                        static_cast<int>(i));
            return false;
        }
        if (jso_get_int(jso_array_get_idx(ids, i), &id) != 0) {
            OVRA_LOG_AS("network_load_desc", 2,
                        "[libovra]Element %d of desc class_ids is not an integer.",
                        static_cast<int>(i));
            return false;
        }
        if (static_cast<unsigned>(id) >= max_classes) {
            OVRA_LOG_AS("network_load_desc", 2, "[libovra]Invalid id %d in desc class_ids.", id);
            return false;
        }
        rec.cls_map[i][0] = static_cast<uint8_t>(label);
        rec.cls_map[i][1] = static_cast<uint8_t>(id);
    }
    return true;
}

void log_record(const char *path, const ovra_net_desc &rec)
{
    OVRA_LOG_AS("network_load_desc", 0, "[libovra]Desc %s load success.", path);
    OVRA_LOG_AS("network_load_desc", 0, "[libovra]Width: %d.", rec.input_width);
    OVRA_LOG_AS("network_load_desc", 0, "[libovra]Height: %d.", rec.input_height);
    OVRA_LOG_AS("network_load_desc", 0, "[libovra]version %d.", rec.version);
    OVRA_LOG_AS("network_load_desc", 0, "[libovra]Type: %d.", rec.type);
    OVRA_LOG_AS("network_load_desc", 0, "[libovra]Cls_num: %d.", static_cast<int>(rec.cls_num));
    for (uint32_t i = 0; i < rec.cls_num; ++i)
        OVRA_LOG_AS("network_load_desc", 0, "[libovra](%d, %d)", rec.cls_map[i][0],
                    rec.cls_map[i][1]);
}

// The keys of a parsed description into rec; false when it must be refused.
bool read_keys(jso *obj, const char *path, ovra_net_desc &rec)
{
    int value = -1;
    if (jso_obj_get_int(obj, "input_width", &value) != 0) {
        OVRA_LOG_AS("network_load_desc", 2, "[libovra]No input width in desc %s.", path);
        return false;
    }
    rec.input_width = static_cast<uint16_t>(value);
    value = -1;
    if (jso_obj_get_int(obj, "input_height", &value) != 0) {
        OVRA_LOG_AS("network_load_desc", 2, "[libovra]No input height in desc %s.", path);
        return false;
    }
    rec.input_height = static_cast<uint16_t>(value);
    value = -1;
    if (jso_obj_get_int(obj, "version", &value) != 0) {
        OVRA_LOG_AS("network_load_desc", 1, "[libovra]No version in desc %s.", path);
        value = 0;
    }
    rec.version = static_cast<uint8_t>(value);
    const char *type = jso_obj_get_string_origin(obj, "type");
    if (type == nullptr) {
        OVRA_LOG_AS("network_load_desc", 0, "[libovra]No type in desc %s.", path);
    } else {
        rec.type = type_code(type);
        if (rec.type == OVRA_NET_TYPE_UNKNOWN)
            OVRA_LOG_AS("network_load_desc", 0, "[libovra]Unknown network type %s.", type);
    }
    if (!read_class_map(obj, path, rec))
        return false;
    log_record(path, rec);
    if (hw_network_init_spec_desc(obj, &rec) != 0) {
        OVRA_LOG_AS("network_load_desc", 2, "[libovra]load platform specific desc failed.");
        return false;
    }
    return true;
}

// Reads the description of a network into its record; false when it could not be read, the
// record is then empty.
bool network_load_desc(uint32_t id)
{
    if (id >= OVRA_NET_NUM) {
        OVRA_LOG(2, "[libovra]Invalid args.");
        return false;
    }
    ovra_net_desc &rec = records[id];
    if (rec.input_width != 0) {
        OVRA_LOG(0, "[libovra]Network %d desc already loaded.", static_cast<int>(id));
        return true;
    }
    // A record read with an input width of 0 is read again: drop what it holds first.
    clear_record(rec);
    const char *model = hw_network_model_path(id);
    if (model == nullptr) {
        OVRA_LOG(2, "[libovra]Get network %d path failed.", static_cast<int>(id));
        return false;
    }
    path_buffer path;
    compose_path(path, model, desc_suffix);
    jso *obj = jso_from_file(path.data());
    if (obj == nullptr) {
        OVRA_LOG(2, "[libovra]Load desc json from file %s failed.", path.data());
        return false;
    }
    const bool ok = read_keys(obj, path.data(), rec);
    jso_free_obj(obj);
    if (!ok) {
        if (rec.spec != nullptr)
            hw_network_deinit_spec_desc(&rec);
        clear_record(rec);
    }
    return ok;
}

} // namespace

} // namespace ovra::registry

using ovra::registry::records;

extern "C" int32_t network_ctx_init(void)
{
    for (auto &rec : records)
        ovra::registry::clear_record(rec);
    return hw_network_ctx_init();
}

extern "C" int32_t network_ctx_deinit(void)
{
    for (auto &rec : records)
        ovra::registry::clear_record(rec);
    return hw_network_ctx_deinit();
}

extern "C" int32_t network_load(uint32_t id)
{
    if (network_check(id) != 0) {
        OVRA_LOG(2, "[libovra]model %d check failed.", static_cast<int>(id));
        return -1;
    }
    if (!ovra::registry::network_load_desc(id))
        OVRA_LOG(2, "[libovra]load desc for network %d failed.", static_cast<int>(id));
    return hw_network_load(id);
}

extern "C" int32_t network_unload(uint32_t id)
{
    return hw_network_mark_unload(id);
}

extern "C" ovra_net_desc *network_get_desc(uint32_t id)
{
    if (id >= OVRA_NET_NUM) {
        OVRA_LOG(2, "[libovra]Invalid args.");
        return nullptr;
    }
    if (hw_network_get_load_status(id) == OVRA_NET_STATUS_NONE) {
        OVRA_LOG(2, "[libovra]Network %d not load.", static_cast<int>(id));
        return nullptr;
    }
    return &records[id];
}

extern "C" int32_t network_forward(uint32_t id, const ovra_buffer *in, ovra_buffer *out)
{
    return hw_network_forward(id, in, out);
}

extern "C" int32_t network_get_input(uint32_t id, ovra_buffer *buf)
{
    return hw_network_get_input(id, buf);
}

extern "C" int32_t network_get_input_desc(uint32_t id, ovra_input_desc *desc)
{
    return hw_network_get_input_desc(id, desc);
}

extern "C" int32_t network_get_load_status(uint32_t id)
{
    return hw_network_get_load_status(id);
}
