// The model directory setting.
#include "ovra/registry/model_dir.h"

#include <cstdlib>

namespace ovra::registry {

namespace {

const char *real_model_dir()
{
    // Callers get the environment's own text, not a copy, so it must be used before the variable
    // is changed.
    const char *dir = std::getenv("OVRA_PLUGIN_DIR");
    return dir != nullptr && dir[0] != '\0' ? dir : "/overlay/plugins";
}

constexpr model_dir_ops real{real_model_dir};

} // namespace

base::seam<model_dir_ops> &model_dir()
{
    static base::seam<model_dir_ops> seam(real);
    return seam;
}

} // namespace ovra::registry
