// Small readers of json-c members with bounds, shared by the host model and adapter
// readers. Each returns false for a member that is missing or not of its kind.
#ifndef OVRA_PLATFORM_HOST_JSON_FIELDS_H
#define OVRA_PLATFORM_HOST_JSON_FIELDS_H

#include <json-c/json.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

namespace ovra::host::json {

struct put {
    void operator()(json_object *obj) const { json_object_put(obj); }
};
using ptr = std::unique_ptr<json_object, put>;

inline json_object *member(json_object *obj, const char *key)
{
    json_object *m = nullptr;
    return obj != nullptr && json_object_object_get_ex(obj, key, &m) ? m : nullptr;
}

inline bool is_array(json_object *obj)
{
    return obj != nullptr && json_object_is_type(obj, json_type_array);
}

// An integer in [lo, hi].
inline bool bounded(json_object *obj, int64_t lo, int64_t hi, uint32_t &out)
{
    if (obj == nullptr || !json_object_is_type(obj, json_type_int))
        return false;
    const int64_t v = json_object_get_int64(obj);
    if (v < lo || v > hi)
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// A finite number, integer or not, in [lo, hi].
inline bool number(json_object *obj, double lo, double hi, double &out)
{
    if (obj == nullptr ||
        (!json_object_is_type(obj, json_type_double) && !json_object_is_type(obj, json_type_int)))
        return false;
    const double v = json_object_get_double(obj);
    if (!std::isfinite(v) || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

inline bool text(json_object *obj, std::string &out)
{
    if (obj == nullptr || !json_object_is_type(obj, json_type_string))
        return false;
    out.assign(json_object_get_string(obj), static_cast<size_t>(json_object_get_string_len(obj)));
    return true;
}

inline bool boolean(json_object *obj, bool &out)
{
    if (obj == nullptr || !json_object_is_type(obj, json_type_boolean))
        return false;
    out = json_object_get_boolean(obj) != 0;
    return true;
}

} // namespace ovra::host::json

#endif // OVRA_PLATFORM_HOST_JSON_FIELDS_H
