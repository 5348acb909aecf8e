// kiro: the bus tools a developer reaches for on the camera. One program, four commands:
//   kiro logd [--json]            the log collector, endpoint 5000
//   kiro listen ID MID...         an endpoint that prints every frame of the given ids
//   kiro send [options] ID MID TEXT   one message from endpoint ID
//   kiro log [options] ID TEXT    one log record from a message box opened as endpoint ID
#ifndef TOOLS_KIRO_TOOL_H
#define TOOLS_KIRO_TOOL_H

#include <kiro.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace kiro_tool {

// Exit statuses.
constexpr int exit_ok = 0;
constexpr int exit_nobody = 1; // send: no endpoint handles the id
constexpr int exit_failed = 2; // the bus refused or failed
constexpr int exit_usage = 64;

int logd_main(int argc, char **argv);
int listen_main(int argc, char **argv);
int send_main(int argc, char **argv);
int log_main(int argc, char **argv);

// Where the commands print what they were asked for. The library's own diagnostics go to
// standard error instead (see main), so that this stream holds records and frames only.
std::FILE *out();
void set_out(std::FILE *f);

// Parses a decimal number in [lo, hi].
std::optional<std::uint32_t> parse_number(const char *text, std::uint32_t lo, std::uint32_t hi);

// An endpoint and a loop that receives on it until SIGINT or SIGTERM arrives (both are
// blocked from the start and read through a signalfd, so none is lost).
class session {
public:
    // Creates endpoint id; on failure *why says what went wrong.
    static std::optional<session> open(std::uint32_t id, std::string *why);
    session(session &&other) noexcept;
    ~session();
    session(const session &) = delete;
    session &operator=(const session &) = delete;
    session &operator=(session &&) = delete;

    kiro_handler *endpoint() const { return handler_; }

    // Receives and dispatches until a signal, stop(), or the deadline (if any). False when
    // a signal ended it.
    bool run(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
    void stop() { stopped_ = true; }

private:
    session(kiro_handler *handler, int signal_fd) : handler_(handler), signal_fd_(signal_fd) {}

    kiro_handler *handler_ = nullptr;
    int signal_fd_ = -1;
    bool stopped_ = false;
};

// Blocks SIGINT and SIGTERM for the whole program; call first.
void block_stop_signals();

// "2025-01-05 10:22:03" in local time.
std::string local_time(std::int64_t seconds);

// A text made safe for one terminal line: control characters and bytes that are not UTF-8
// become escapes (\n, \t, \xHH), so a record can neither break the line nor drive the terminal.
std::string printable(const std::string &text);

// A JSON string literal, quotes included; bytes that are not UTF-8 become U+FFFD.
std::string json_string(const std::string &text);

// The payload as text when it is text, else as hex bytes.
std::string describe_payload(const std::uint8_t *data, std::uint32_t len);

// The neighbours of h that advertised mid, read under h's lock.
std::vector<std::uint32_t> neighbours_for(kiro_handler *h, std::uint32_t mid);

} // namespace kiro_tool

#endif // TOOLS_KIRO_TOOL_H
