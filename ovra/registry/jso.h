// The JSON accessors the registry reads descriptions with, over json-c. Results are those
// the registry relies on and nothing more; a handle taken from an object lives as long as
// the object. Internal: nothing here is exported.
#ifndef OVRA_REGISTRY_JSO_H
#define OVRA_REGISTRY_JSO_H

#include <json-c/json.h>

#include <cstddef>

namespace ovra::registry {

using jso = json_object;

// The parsed file, or null when it cannot be read or parsed.
jso *jso_from_file(const char *path);

// 0 with *value set when obj has key holding an integer that fits an int; nonzero
// otherwise, *value untouched.
int jso_obj_get_int(jso *obj, const char *key, int *value);

// The string held by key inside obj, or null when there is none.
const char *jso_obj_get_string_origin(jso *obj, const char *key);

// The member key of obj, or null.
jso *jso_obj_get(jso *obj, const char *key);

// Nonzero for an array.
int jso_is_array(jso *handle);

size_t jso_array_length(jso *array);

// Element idx, or null past the end.
jso *jso_array_get_idx(jso *array, size_t idx);

// Stores the element's value when it is an integer that fits an int and returns 0; leaves
// *value untouched and returns nonzero otherwise.
int jso_get_int(jso *element, int *value);

// Releases obj with every handle and string taken from it.
void jso_free_obj(jso *obj);

} // namespace ovra::registry

#endif // OVRA_REGISTRY_JSO_H
