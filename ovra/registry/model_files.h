// Paths composed from a model file's path. Internal: nothing here is exported.
#ifndef OVRA_REGISTRY_MODEL_FILES_H
#define OVRA_REGISTRY_MODEL_FILES_H

#include "ovra/registry/model_dir.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ovra::registry {

using path_buffer = std::array<char, max_path + 1>;

inline constexpr char model_check_suffix[] = "_check";
inline constexpr char desc_suffix[] = ".dsc";
inline constexpr char desc_check_suffix[] = ".dsc_check";

// model + suffix into out. Always fits for a path from hw_network_model_path, which leaves
// room for the longest suffix; false (and a cut text) otherwise.
bool compose_path(path_buffer &out, const char *model, const char *suffix);
bool compose_path(path_buffer &out, std::string_view model, std::string_view suffix);

// The model file path of network id into out, as hw_network_model_path gives it: its
// length, or 0 where hw_network_model_path gives null.
size_t model_path(uint32_t id, path_buffer &out);

} // namespace ovra::registry

#endif // OVRA_REGISTRY_MODEL_FILES_H
