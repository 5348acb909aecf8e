// Where the benchmarks on real networks find them: the directory scripts/models prepares
// (CAM_MODELS_DIR of the build, or of the environment), handed to the engine through the
// model directory seam.
#ifndef BENCH_REAL_MODELS_H
#define BENCH_REAL_MODELS_H

#include "ovra/registry/model_dir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace real_models {

inline const std::string &dir()
{
    static const std::string d = [] {
        const char *env = std::getenv("CAM_MODELS_DIR");
        return std::string(env != nullptr && env[0] != '\0' ? env : CAM_MODELS_DIR);
    }();
    return d;
}

inline const char *dir_c_str()
{
    return dir().c_str();
}

inline constexpr ovra::registry::model_dir_ops dir_ops{dir_c_str};

// Empty when scripts/models has prepared the directory, else why the cases cannot run.
inline std::string missing()
{
    struct stat st {};
    if (::stat((dir() + "/manifest.json").c_str(), &st) != 0)
        return "no models in " + dir() + " (run scripts/models)";
    return {};
}

} // namespace real_models

#endif
