// Captures what the code under test prints on standard output (the libraries' diagnostics
// go there), through a temporary file behind descriptor 1.
#ifndef SUPPORT_STDOUT_CAPTURE_H
#define SUPPORT_STDOUT_CAPTURE_H

#include <string>
#include <utility>

namespace support {

class stdout_capture {
public:
    stdout_capture();
    ~stdout_capture();
    stdout_capture(const stdout_capture &) = delete;
    stdout_capture &operator=(const stdout_capture &) = delete;

    // Everything printed since the capture began (or since the last take), and starts over.
    std::string take();

private:
    void restore();

    int saved_ = -1;
    int file_ = -1;
    long read_ = 0;
};

// Runs fn with standard output captured and returns what it printed.
template <typename Fn> std::string capture_stdout(Fn &&fn)
{
    stdout_capture capture;
    std::forward<Fn>(fn)();
    return capture.take();
}

} // namespace support

#endif // SUPPORT_STDOUT_CAPTURE_H
