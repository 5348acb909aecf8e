// The model directory setting.
#include "ovra/registry/model_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>

namespace ovra::registry {

namespace {

constexpr char variable[] = "OVRA_PLUGIN_DIR=";

// Whether entry is "OVRA_PLUGIN_DIR=..."; reads no further than entry's first difference.
// Unrolled, each character is a load and a compare with a constant.
template <std::size_t... I> bool names_the_variable(const char *entry, std::index_sequence<I...>)
{
    return ((entry[I] == variable[I]) && ...);
}

bool names_the_variable(const char *entry)
{
    return names_the_variable(entry, std::make_index_sequence<sizeof variable - 1>());
}

// getenv("OVRA_PLUGIN_DIR"), looked up at every load. The C library measures the name and
// compares it with a generic strncmp, which on the camera's CPU costs more than the rest of
// a load's look-up of its model files; a comparison with the name and its '=' does the
// same.
const char *real_model_dir()
{
    for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (names_the_variable(*entry)) {
            const char *dir = *entry + sizeof variable - 1;
            return dir[0] != '\0' ? dir : "/overlay/plugins";
        }
    }
    return "/overlay/plugins";
}

constexpr model_dir_ops real{real_model_dir};

// The type bits of what path names relative to dir (flags: AT_EMPTY_PATH for dir itself),
// or -1 with errno set. Only the type is asked for: a 32-bit C library's stat and fstat
// convert every field, times included, to the program's 64-bit forms, and the engine looks
// at two files twice at every load; statx fills what it is asked (and the C library falls
// back to the older calls on a kernel without it).
int file_type(int dir, const char *path, int flags)
{
#ifdef STATX_TYPE
    struct statx st;
    if (::statx(dir, path, flags | AT_NO_AUTOMOUNT, STATX_TYPE, &st) != 0)
        return -1;
    return (st.stx_mask & STATX_TYPE) != 0 ? (st.stx_mode & S_IFMT) : 0;
#else
    struct stat st;
    if (::fstatat(dir, path, &st, flags) != 0)
        return -1;
    return static_cast<int>(st.st_mode & S_IFMT);
#endif
}

} // namespace

base::unique_fd open_model_file(const char *path)
{
    // Looked at before it is opened, so that no device is opened at all; then the opened
    // file is looked at again, in case another took its place meanwhile. O_NONBLOCK keeps
    // that open from waiting for a FIFO's writer.
    if (path == nullptr) {
        errno = EINVAL;
        return {};
    }
    if (const int type = file_type(AT_FDCWD, path, 0); type != S_IFREG) {
        if (type >= 0)
            errno = EINVAL;
        return {};
    }
    base::unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd && file_type(fd.get(), "", AT_EMPTY_PATH) != S_IFREG) {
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
