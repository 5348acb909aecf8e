// An owned file descriptor: closed exactly once, when its owner goes.
#ifndef BASE_UNIQUE_FD_H
#define BASE_UNIQUE_FD_H

#include <unistd.h>

#include <utility>

namespace base {

class unique_fd {
public:
    using close_fn = int (*)(int);

    unique_fd() = default;
    // close_fn lets a descriptor opened through a seam be closed through the same seam.
    explicit unique_fd(int fd, close_fn close = ::close) : fd_(fd), close_(close) {}
    ~unique_fd() { reset(); }

    unique_fd(unique_fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)), close_(other.close_)
    {
    }
    unique_fd &operator=(unique_fd &&other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
            close_ = other.close_;
        }
        return *this;
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }

    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }

    // Closes the descriptor held (if any) and takes fd instead.
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            close_(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
    close_fn close_ = ::close;
};

} // namespace base

#endif // BASE_UNIQUE_FD_H
