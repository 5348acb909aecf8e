// Where the model files lie: "/overlay/plugins" on the camera, or the directory named by
// the environment variable OVRA_PLUGIN_DIR (when set and not empty), read at every use.
// Tests replace the setting through the seam. Internal: nothing here is exported.
#ifndef OVRA_REGISTRY_MODEL_DIR_H
#define OVRA_REGISTRY_MODEL_DIR_H

#include "base/seam.h"

namespace ovra::registry {

struct model_dir_ops {
    const char *(*model_dir)();
};

base::seam<model_dir_ops> &model_dir();

// Longest path the registry composes, without its terminating NUL.
constexpr unsigned max_path = 127;

} // namespace ovra::registry

#endif // OVRA_REGISTRY_MODEL_DIR_H
