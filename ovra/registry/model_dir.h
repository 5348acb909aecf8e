// Where the model files lie: "/overlay/plugins" on the camera, or the directory named by
// the environment variable OVRA_PLUGIN_DIR (when set and not empty), read at every use.
// Tests replace the setting through the seam. Internal: nothing here is exported.
#ifndef OVRA_REGISTRY_MODEL_DIR_H
#define OVRA_REGISTRY_MODEL_DIR_H

#include "base/seam.h"
#include "base/unique_fd.h"

namespace ovra::registry {

struct model_dir_ops {
    const char *(*model_dir)();
};

base::seam<model_dir_ops> &model_dir();

// Longest path the registry composes, without its terminating NUL.
constexpr unsigned max_path = 127;

// Opens a file of the model directory for reading, never blocking: only a regular file is
// opened and kept. A FIFO or device in its place (which could hold the opener, or the
// reader, until a writer comes) gives no descriptor with errno EINVAL; a file that cannot be
// opened, none with open's errno. Every reader of model-directory files (check files,
// descriptions, host models, adapters, networks) opens them through this.
base::unique_fd open_model_file(const char *path);

} // namespace ovra::registry

#endif // OVRA_REGISTRY_MODEL_DIR_H
