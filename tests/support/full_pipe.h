// A pipe whose buffer is full, so that the next write into it blocks (at a cancellation
// point) until the test lets the bytes through. For tests of code that must not leave a lock
// behind when the thread that holds it is cancelled while it writes.
#ifndef SUPPORT_FULL_PIPE_H
#define SUPPORT_FULL_PIPE_H

#include <atomic>
#include <thread>

namespace support {

class full_pipe {
public:
    full_pipe();
    ~full_pipe();
    full_pipe(const full_pipe &) = delete;
    full_pipe &operator=(const full_pipe &) = delete;

    bool ok() const { return fds_[0] >= 0; }
    // The blocking end to write into.
    int write_end() const { return fds_[1]; }

    // From now on a thread of its own reads whatever is written, until destruction.
    void drain();

private:
    int fds_[2] = {-1, -1};
    std::thread drainer_;
    std::atomic<bool> stop_{false};
};

// Standard output on another descriptor for the object's lifetime and unbuffered, so that
// every print of the code under test is a write of its own. It stays unbuffered after.
class stdout_to {
public:
    explicit stdout_to(int fd);
    ~stdout_to();
    stdout_to(const stdout_to &) = delete;
    stdout_to &operator=(const stdout_to &) = delete;

private:
    int saved_ = -1;
};

} // namespace support

#endif // SUPPORT_FULL_PIPE_H
