// The model directory setting.
#include "ovra/registry/model_dir.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace ovra::registry {

namespace {

const char *real_model_dir()
{
    const char *dir = std::getenv("OVRA_PLUGIN_DIR");
    return dir != nullptr && dir[0] != '\0' ? dir : "/overlay/plugins";
}

constexpr model_dir_ops real{real_model_dir};

} // namespace

base::unique_fd open_model_file(const char *path)
{
    // Looked at before it is opened, so that no device is opened at all; then the opened
    // file is looked at again, in case another took its place meanwhile. O_NONBLOCK keeps
    // that open from waiting for a FIFO's writer.
    struct stat st;
    if (path == nullptr) {
        errno = EINVAL;
        return {};
    }
    if (::stat(path, &st) != 0)
        return {};
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return {};
    }
    base::unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
        fd.reset();
        errno = EINVAL;
    }
    return fd;
}

base::seam<model_dir_ops> &model_dir()
{
    static base::seam<model_dir_ops> seam(real);
    return seam;
}

} // namespace ovra::registry
