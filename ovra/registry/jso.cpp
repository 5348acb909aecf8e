// The JSON accessors over json-c.
#include "ovra/registry/jso.h"
#include "ovra/registry/model_dir.h"

#include <climits>

namespace ovra::registry {

jso *jso_from_file(const char *path)
{
    // Opened as every model-directory file is, so that a FIFO in its place cannot hold the
    // worker; json-c reports failure with a null handle.
    const base::unique_fd fd = open_model_file(path);
    // The caller owns the returned object and releases it with jso_free_obj; the descriptor closes
    // itself on return.
    return fd ? json_object_from_fd(fd.get()) : nullptr;
}

int jso_get_int(jso *element, int *value)
{
    if (element == nullptr || !json_object_is_type(element, json_type_int))
        return -1;
    // Read as 64 bits because json-c's int getter clamps: 3000000000 would come back as INT_MAX
    // instead of being refused below.
    const int64_t v = json_object_get_int64(element);
    if (v < INT_MIN || v > INT_MAX)
        return -1;
    *value = static_cast<int>(v);
    return 0;
}

int jso_obj_get_int(jso *obj, const char *key, int *value)
{
    return jso_get_int(jso_obj_get(obj, key), value);
}

const char *jso_obj_get_string_origin(jso *obj, const char *key)
{
    jso *member = jso_obj_get(obj, key);
    // Without the type check json-c would serialise other types, so the number 5 would come back
    // as the text "5".
    if (member == nullptr || !json_object_is_type(member, json_type_string))
        return nullptr;
    return json_object_get_string(member);
}

jso *jso_obj_get(jso *obj, const char *key)
{
    jso *member = nullptr;
    if (obj == nullptr || !json_object_is_type(obj, json_type_object) ||
        !json_object_object_get_ex(obj, key, &member))
        return nullptr;
    // Borrowed, with no reference added. A key holding JSON null also gives null here, just like
    // an absent key.
    return member;
}

int jso_is_array(jso *handle)
{
    return handle != nullptr && json_object_is_type(handle, json_type_array);
}

size_t jso_array_length(jso *array)
{
    return jso_is_array(array) ? json_object_array_length(array) : 0;
}

jso *jso_array_get_idx(jso *array, size_t idx)
{
    // The length is 0 for null or a non-array, so this one comparison refuses those too.
    return idx < jso_array_length(array) ? json_object_array_get_idx(array, idx) : nullptr;
}

void jso_free_obj(jso *obj)
{
    json_object_put(obj);
}

} // namespace ovra::registry
