// kiro: the bus tools a developer reaches for on the camera. One program, six commands:
//   kiro logd [--json]                      the log collector, endpoint 5000
//   kiro listen [--count N] ID MID...       an endpoint that prints every frame of the ids
//   kiro send [options] ID MID TEXT         one message from endpoint ID
//   kiro log [options] ID TEXT              one log record from a message box opened as ID
//   kiro list [--wait MS] [--json] [ID]     the endpoints that answer a probe, with their ids
//   kiro watch [options]                    advertise, probe and leave traffic as it happens
// Standard output holds what a command was asked for (records, frames, results); the tool's
// own diagnostics and the library's go to standard error.
#ifndef TOOLS_KIRO_TOOL_H
#define TOOLS_KIRO_TOOL_H

#include <kiro.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kiro_tool {

// Exit statuses.
constexpr int exit_ok = 0;
constexpr int exit_nobody = 1; // nobody handles the id, answered or was there
constexpr int exit_failed = 2; // the bus refused or failed, or a message was not delivered
constexpr int exit_usage = 64;
// A command stopped by SIGINT or SIGTERM before it had done its work exits with 128 + the
// signal's number, as a shell reports it.

// ---- command line -------------------------------------------------------------------------

struct option_spec {
    const char *name;  // "--wait"
    const char *value; // "MS", or nullptr for a flag
};

// The options and operands of one command line, checked against the command's table.
class arguments {
public:
    // The value of option name, or nullptr when it was not given (the last one wins).
    const char *value(const char *name) const;
    bool has(const char *name) const;
    const std::vector<const char *> &operands() const { return operands_; }

private:
    friend int run_command(int argc, char **argv);
    std::vector<std::pair<const char *, const char *>> options_;
    std::vector<const char *> operands_;
};

// Prints "kiro CMD: <message>" and the command's usage line on standard error; exit_usage.
int usage_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

// A decimal number from lo to hi for the argument called name ("--wait", "ID"); on anything
// else a usage error naming the value, and nothing.
std::optional<std::uint32_t> number_arg(const char *text, const char *name, std::uint32_t lo,
                                        std::uint32_t hi, const char *what);

// Runs the command named by argv[1]; the exit status.
int run_command(int argc, char **argv);

// ---- output -------------------------------------------------------------------------------

// Where the commands print what they were asked for: the process's standard output.
std::FILE *out();

// Sends what the library prints on standard output to standard error instead, leaving out
// the one report that is no error of this program: a send refused because its destination
// has left the bus (ECONNREFUSED), which a peer that ends just after its probe causes at
// every endpoint that answers it. Call once, first.
void route_library_diagnostics();

// Flushes the library's diagnostics (at exit).
void flush_library_diagnostics();

// Keeps back the library's diagnostics for its lifetime: a command that reports a failed
// send itself calls drop(), and what was kept is forgotten; otherwise it is printed when the
// object goes.
class held_diagnostics {
public:
    held_diagnostics();
    ~held_diagnostics();
    held_diagnostics(const held_diagnostics &) = delete;
    held_diagnostics &operator=(const held_diagnostics &) = delete;
    void drop();
};

// ---- the bus ------------------------------------------------------------------------------

// Blocks SIGINT and SIGTERM for the whole program and opens the descriptor through which
// they are read, so that none is lost; call first. False when that fails.
bool watch_stop_signals();

// Why a receive loop ended.
struct loop_end {
    int signal = 0;        // SIGINT or SIGTERM ended it
    bool deadline = false; // the deadline passed
    bool failed = false;   // the socket could not be watched
};

// Watches fd and the stop signals until done() holds, a signal arrives or the deadline
// passes. When fd is readable it calls receive_one() (one datagram; false once nothing is
// waiting) at most a bounded number of times before it looks at the signals again, and it
// checks done() and the deadline after every datagram, so a steady stream of frames delays
// neither a signal nor the deadline.
loop_end receive_loop(int fd, const std::function<bool()> &receive_one,
                      const std::function<bool()> &done,
                      std::optional<std::chrono::steady_clock::time_point> deadline);

// A bus endpoint that says goodbye (leave) when it goes.
class session {
public:
    // Creates endpoint id; on failure *why says what went wrong.
    static std::optional<session> open(std::uint32_t id, std::string *why);
    session(session &&other) noexcept : handler_(std::exchange(other.handler_, nullptr)) {}
    ~session();
    session(const session &) = delete;
    session &operator=(const session &) = delete;
    session &operator=(session &&) = delete;

    kiro_handler *endpoint() const { return handler_; }

    // Receives and dispatches until done(), a signal or the deadline.
    loop_end run(
        std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
        const std::function<bool()> &done = [] { return false; });

private:
    explicit session(kiro_handler *handler) : handler_(handler) {}
    kiro_handler *handler_ = nullptr;
};

// A netlink port that no socket holds right now, chosen by the kernel as for any socket it
// binds itself: the process id when that is free, else one from the kernel's own range
// (2^31 and above), which applications do not pick. The tool's own endpoints take it, so
// they meet neither an application's endpoint nor another run of the tool.
std::optional<std::uint32_t> free_port(std::string *why);

// The neighbours of h that advertised mid, read under h's lock, in ascending order.
std::vector<std::uint32_t> neighbours_for(kiro_handler *h, std::uint32_t mid);

// Every neighbour of h with the ids it advertised, read under h's lock.
std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> neighbour_table(kiro_handler *h);

bool is_network_id(std::uint32_t mid);

// ---- text ---------------------------------------------------------------------------------

// "2025-01-05 10:22:03" in local time.
std::string local_time(std::int64_t seconds);

// A text made safe for one terminal line: C0 and C1 control characters, the bidirectional
// controls and the line and paragraph separators become escapes (\n, \t, \xHH for a byte
// that is not UTF-8, \uHHHH for a character), so a record can neither break its line nor
// drive the terminal.
std::string printable(const std::string &text);

// A JSON string literal, quotes included; bytes that are not UTF-8 become U+FFFD, and the
// characters printable() escapes are written as \u escapes.
std::string json_string(const std::string &text);

// The payload as text when it is text, else as hex bytes.
std::string describe_payload(const std::uint8_t *data, std::uint32_t len);

// "1 endpoint", "2 endpoints".
std::string count_of(std::size_t n, const char *thing);

// "40 41 42".
std::string joined(const std::vector<std::uint32_t> &ids, const char *separator = " ");

// ---- the commands -------------------------------------------------------------------------

int logd_main(const arguments &args);
int listen_main(const arguments &args);
int send_main(const arguments &args);
int log_main(const arguments &args);
int list_main(const arguments &args);
int watch_main(const arguments &args);

} // namespace kiro_tool

#endif // TOOLS_KIRO_TOOL_H
