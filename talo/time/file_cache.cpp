// Page-cache control for files: flush, and drop the cached pages of a range or a file.
#include <talo/clock.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

namespace {

// Both public entry points end here; the length is 64-bit so that a whole file larger than
// 2 GiB is one range. posix_fadvise64 and fstat64 keep 64-bit offsets on 32-bit builds
// whatever their off_t is.
int drop_range(int fd, int64_t offset, int64_t length, int sync)
{
    if (fd < 0 || length <= 0)
        return 0;
    if (sync && sync_file_cache(fd) != 0)
        return -1;
    // posix_fadvise reports failure as its result, an error number, not as -1 and errno.
    return posix_fadvise64(fd, offset, length, POSIX_FADV_DONTNEED) == 0 ? 0 : -1;
}

} // namespace

extern "C" {

int sync_file_cache(int fd)
{
    return fdatasync(fd);
}

int drop_file_cache_range(int fd, int64_t offset, int32_t length, int sync)
{
    return drop_range(fd, offset, length, sync);
}

int drop_file_cache(int fd, int sync)
{
    if (fd < 0)
        return -1;
    struct stat64 st {};
    if (fstat64(fd, &st) != 0)
        return -1;
    return drop_range(fd, 0, st.st_size, sync);
}

} // extern "C"
