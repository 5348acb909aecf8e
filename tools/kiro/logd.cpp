// kiro logd: the log collector. Endpoint 5000 asks for ids 33 (msg_debug) and 34
// (msg_push_log) and prints every record it gets:
//   2025-01-05 10:22:03 L2 load_model():42 [libovra] model 7 loaded
// (L for a msg_debug record, P for a pushed one, then the level), or with --json one object
// a line: {"time":...,"mid":33,"level":2,"func":"load_model","line":42,"text":"...","sender":...}
#include <cstring>

#include "base/le.h"
#include "kiro/box/log_line.h"
#include "tools/kiro/tool.h"

namespace kiro_tool {

namespace {

// Runs the log collector: logd_main reads its arguments, opens the collector endpoint, attaches
// one callback per log message and then receives until a signal comes. Each callback adds its
// message number and hands the payload to print_record, which checks the size, decodes the fields
// and prints one line on out(). This flag is set while the arguments are read, before the endpoint
// exists, and is only read after that.
bool as_json = false;

std::string field(const std::uint8_t *p, std::size_t size)
{
    // A field filled to its last byte has no NUL, so the search for the end stops at size.
    return std::string(reinterpret_cast<const char *>(p),
                       strnlen(reinterpret_cast<const char *>(p), size));
}

void print_record(std::uint32_t mid, const void *payload, std::uint32_t len, std::uint32_t sender)
{
    if (len != sizeof(kiro_log_record)) {
        std::fprintf(stderr, "kiro logd: a %u-byte message %u from %u is not a log record\n", len,
                     mid, sender);
        return;
    }
    const auto *p = static_cast<const std::uint8_t *>(payload);
    const std::uint32_t level = base::load_le32(p + offsetof(kiro_log_record, level));
    const auto line =
        static_cast<std::int32_t>(base::load_le32(p + offsetof(kiro_log_record, line)));
    // The field holds the low 32 bits of the time (kiro.h): unsigned, it is the true time
    // until 2106, also for records made after 2038.
    const std::uint32_t time = base::load_le32(p + offsetof(kiro_log_record, time));
    if (!as_json) {
        // The same line as the log call's mirror on standard error (OVRA_LOG_STDERR).
        char text_line[kiro::box::log_line_size];
        kiro::box::format_log_line(text_line, sizeof text_line, mid, p);
        std::fputs(text_line, out());
        return;
    }
    const std::string func =
        field(p + offsetof(kiro_log_record, func), sizeof(kiro_log_record::func));
    const std::string text =
        field(p + offsetof(kiro_log_record, text), sizeof(kiro_log_record::text));
    std::fprintf(out(),
                 "{\"time\":%u,\"mid\":%u,\"level\":%u,\"func\":%s,\"line\":%d,\"text\":%s,"
                 "\"sender\":%u}\n",
                 time, mid, level, json_string(func).c_str(), line, json_string(text).c_str(),
                 sender);
}

int on_debug(kiro_handler *, const void *payload, std::uint32_t len, std::uint32_t sender)
{
    // The callback arguments do not include the message id, so each id has its own callback that
    // supplies it.
    print_record(KIRO_MID_LOG_DEBUG, payload, len, sender);
    return 0;
}

int on_push(kiro_handler *, const void *payload, std::uint32_t len, std::uint32_t sender)
{
    print_record(KIRO_MID_LOG_PUSH, payload, len, sender);
    return 0;
}

} // namespace

int logd_main(const arguments &args)
{
    as_json = args.has("--json");
    std::string why;
    auto s = session::open(KIRO_LOG_COLLECTOR_ID, &why);
    if (!s) {
        std::fprintf(stderr, "kiro logd: %s\n", why.c_str());
        return exit_failed;
    }
    if (kiro_attach_event(s->endpoint(), KIRO_MID_LOG_DEBUG, on_debug) != 0 ||
        kiro_attach_event(s->endpoint(), KIRO_MID_LOG_PUSH, on_push) != 0) {
        std::fprintf(stderr, "kiro logd: cannot attach the log ids\n");
        return exit_failed;
    }
    std::fprintf(stderr, "kiro logd: collecting log records as endpoint %u\n",
                 KIRO_LOG_COLLECTOR_ID);
    const loop_end end = s->run(std::nullopt, [] { return std::ferror(out()) != 0; });
    if (end.failed || std::ferror(out())) {
        std::fprintf(stderr, "kiro logd: stopped: %s\n",
                     end.failed ? "cannot watch the socket" : "cannot write the records");
        return exit_failed;
    }
    return exit_ok;
}

} // namespace kiro_tool
