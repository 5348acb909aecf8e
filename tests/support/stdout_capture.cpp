/*
 * Points descriptor 1 at an unnamed temporary file and reads back what was written there.
 */
#include "support/stdout_capture.h"

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace support {

stdout_capture::stdout_capture()
{
    // Text still buffered from before would otherwise end up in the capture.
    std::fflush(stdout);
    char path[] = "/tmp/cam-stdout-XXXXXX";
    file_ = mkstemp(path);
    if (file_ < 0)
        std::abort();
    unlink(path);
    saved_ = dup(STDOUT_FILENO);
    dup2(file_, STDOUT_FILENO);
}

stdout_capture::~stdout_capture()
{
    restore();
}

void stdout_capture::restore()
{
    if (saved_ < 0)
        return;
    // Must come before the switch back, or captured text would reach the real output.
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    close(file_);
    saved_ = file_ = -1;
}

std::string stdout_capture::take()
{
    std::fflush(stdout);
    std::string out;
    char chunk[4096];
    for (;;) {
        // Descriptor 1 shares this file's offset, so pread() leaves the writing position alone.
        const ssize_t n = pread(file_, chunk, sizeof chunk, read_);
        if (n <= 0)
            break;
        out.append(chunk, static_cast<std::size_t>(n));
        read_ += n;
    }
    return out;
}

} // namespace support
