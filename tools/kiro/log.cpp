// kiro log [--wait MS] [--level N] [--push] ID TEXT: writes one log record as a camera
// process does, from endpoint ID: the record msg_debug makes (message 33), or msg_push_log
// (34) with --push, sent through the endpoint's log socket to the log collector, endpoint
// 5000. It first waits MS milliseconds (200 by default) for the collector to answer the
// endpoint's probe. The tool builds the record itself and sends it with kiro_log_sendto,
// as the log call does, so that it learns whether the record left, which the log call
// keeps to itself.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>

#include "base/le.h"
#include "tools/kiro/tool.h"

namespace kiro_tool {

namespace {

constexpr std::size_t func_chars = sizeof(kiro_log_record::func) - 1;
constexpr std::size_t text_chars = sizeof(kiro_log_record::text) - 2; // as msg_debug: 158

// The longest start of text that fits a record and ends at a character boundary.
std::size_t fitting_length(const std::string &text)
{
    if (text.size() <= text_chars)
        return text.size();
    std::size_t n = text_chars;
    // Back to the start of the character that the limit cuts (a UTF-8 continuation byte is
    // 10xxxxxx); a text that is not UTF-8 is cut at the limit.
    std::size_t k = n;
    while (k > 0 && k > n - 3 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80)
        --k;
    if (k != n && (static_cast<unsigned char>(text[k]) & 0xC0) == 0xC0)
        n = k;
    return n;
}

} // namespace

int log_main(const arguments &args)
{
    std::uint32_t wait_ms = 200, level = 2;
    if (const char *w = args.value("--wait")) {
        const auto v = number_arg(w, "--wait", 0, UINT32_MAX, "a time in milliseconds");
        if (!v)
            return exit_usage;
        wait_ms = *v;
    }
    if (const char *l = args.value("--level")) {
        const auto v = number_arg(l, "--level", 0, 2, "a level");
        if (!v)
            return exit_usage;
        level = *v;
    }
    const std::uint32_t mid = args.has("--push") ? KIRO_MID_LOG_PUSH : KIRO_MID_LOG_DEBUG;
    const auto &ops = args.operands();
    const auto id = number_arg(ops[0], "ID", 1, UINT32_MAX, "an endpoint id");
    if (!id)
        return exit_usage;
    const std::string text = ops[1];

    std::string why;
    auto s = session::open(*id, &why);
    if (!s) {
        std::fprintf(stderr, "kiro log: %s\n", why.c_str());
        return exit_failed;
    }
    kiro_handler *h = s->endpoint();
    auto collector_wants = [&] {
        const auto ids = neighbours_for(h, mid);
        return std::find(ids.begin(), ids.end(), KIRO_LOG_COLLECTOR_ID) != ids.end();
    };
    const loop_end end = s->run(
        std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms), collector_wants);
    if (end.signal != 0) {
        std::fprintf(stderr, "kiro log: interrupted, nothing sent\n");
        return 128 + end.signal;
    }
    if (!collector_wants()) {
        std::fprintf(out(), "no log collector (endpoint %u) asks for message %u\n",
                     KIRO_LOG_COLLECTOR_ID, mid);
        return exit_nobody;
    }

    std::uint8_t record[sizeof(kiro_log_record)] = {};
    base::store_le32(record + offsetof(kiro_log_record, level), level);
    base::store_le32(record + offsetof(kiro_log_record, line), 0);
    base::store_le32(record + offsetof(kiro_log_record, time),
                     static_cast<std::uint32_t>(std::time(nullptr)));
    const char func[] = "kiro_log";
    static_assert(sizeof func - 1 <= func_chars);
    std::memcpy(record + offsetof(kiro_log_record, func), func, sizeof func - 1);
    const std::size_t kept = fitting_length(text);
    std::memcpy(record + offsetof(kiro_log_record, text), text.data(), kept);
    if (kept < text.size())
        std::fprintf(stderr,
                     "kiro log: a record holds %zu bytes of text: sent the first %zu of %zu\n",
                     text_chars, kept, text.size());

    held_diagnostics held;
    errno = 0;
    if (kiro_log_sendto(h, kiro_get_log_sockfd(h), mid, record, sizeof record,
                        KIRO_LOG_COLLECTOR_ID) != 0) {
        const int err = errno;
        held.drop();
        if (err == ECONNREFUSED)
            std::fprintf(stderr,
                         "kiro log: the log collector (endpoint %u) left before the "
                         "record reached it\n",
                         KIRO_LOG_COLLECTOR_ID);
        else
            std::fprintf(stderr, "kiro log: the record did not reach the log collector: %s\n",
                         std::strerror(err != 0 ? err : EIO));
        return exit_failed;
    }
    return exit_ok;
}

} // namespace kiro_tool
