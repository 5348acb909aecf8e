// Paths composed from a model file's path. Internal: nothing here is exported.
#ifndef OVRA_REGISTRY_MODEL_FILES_H
#define OVRA_REGISTRY_MODEL_FILES_H

#include "ovra/registry/model_dir.h"

#include <array>

namespace ovra::registry {

using path_buffer = std::array<char, max_path + 1>;

inline constexpr char model_check_suffix[] = "_check";
inline constexpr char desc_suffix[] = ".dsc";
inline constexpr char desc_check_suffix[] = ".dsc_check";

// model + suffix into out. Always fits for a path from hw_network_model_path, which leaves
// room for the longest suffix; false (and a cut text) otherwise.
bool compose_path(path_buffer &out, const char *model, const char *suffix);

} // namespace ovra::registry

#endif // OVRA_REGISTRY_MODEL_FILES_H
