// The bus's diagnostics on standard output: "[function()]:[line]: text", and a failed system
// call as "[function()]:[line]: what: error". Printing never changes errno, so a caller can
// still tell why the call under a diagnostic failed (a send to a port that is gone).
#ifndef KIRO_DIAG_H
#define KIRO_DIAG_H

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kiro::diag {

// The system's text for err, without the thread-unsafe strerror.
inline const char *error_text(int err, char *buf, std::size_t size)
{
    return strerror_r(err, buf, size);
}

} // namespace kiro::diag

#define KIRO_DIAG(fmt, ...)                                                                        \
    do {                                                                                           \
        const int kiro_saved_errno_ = errno;                                                       \
        std::printf("[%s()]:[%d]: " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__);           \
        errno = kiro_saved_errno_;                                                                 \
    } while (0)

#define KIRO_DIAG_ERRNO(what)                                                                      \
    do {                                                                                           \
        const int kiro_saved_errno_ = errno;                                                       \
        char kiro_errbuf_[128];                                                                    \
        std::printf("[%s()]:[%d]: %s: %s\n", __func__, __LINE__, (what),                           \
                    kiro::diag::error_text(kiro_saved_errno_, kiro_errbuf_, sizeof kiro_errbuf_)); \
        errno = kiro_saved_errno_;                                                                 \
    } while (0)

#endif // KIRO_DIAG_H
