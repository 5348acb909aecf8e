// A program run as a child process, with its standard output and error on pipes read line by
// line with a time-out. The child is killed and reaped when the object goes.
#ifndef SUPPORT_CHILD_PROGRAM_H
#define SUPPORT_CHILD_PROGRAM_H

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace support {

class child_program {
public:
    // Starts path with the arguments args (argv[0] is path); ok() tells whether it started.
    child_program(const std::string &path, const std::vector<std::string> &args);
    ~child_program();
    child_program(const child_program &) = delete;
    child_program &operator=(const child_program &) = delete;

    bool ok() const { return pid_ > 0; }

    // The next line of standard output or error, without its line feed, if one comes in time.
    std::optional<std::string>
    out_line(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    std::optional<std::string>
    err_line(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // The exit status, or -1 when the program was killed by a signal or did not end in time.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::string out_buf_, err_buf_;
};

} // namespace support

#endif // SUPPORT_CHILD_PROGRAM_H
