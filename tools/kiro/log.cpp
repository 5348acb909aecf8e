// kiro log [--wait MS] [--level N] [--push] ID TEXT: writes one log record as a camera
// process would, from a message box opened as endpoint ID: through msg_debug (message 33),
// or msg_push_log (34) with --push. It first waits MS milliseconds (200 by default) for the
// log collector to answer the box's probe.
#include <poll.h>

#include <chrono>
#include <cstring>

#include "tools/kiro/tool.h"

namespace kiro_tool {

namespace {

bool collector_wants(std::uint32_t mid)
{
    const auto ids = neighbours_for(g_msg_box_handler, mid);
    for (std::uint32_t id : ids)
        if (id == KIRO_LOG_COLLECTOR_ID)
            return true;
    return false;
}

} // namespace

int log_main(int argc, char **argv)
{
    std::uint32_t wait_ms = 200, level = 2;
    bool push = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
        if (std::strcmp(argv[i], "--push") == 0) {
            push = true;
            continue;
        }
        const bool is_wait = std::strcmp(argv[i], "--wait") == 0;
        const bool is_level = std::strcmp(argv[i], "--level") == 0;
        const auto value = (is_wait || is_level) && i + 1 < argc
                               ? parse_number(argv[i + 1], 0, is_level ? 2 : UINT32_MAX)
                               : std::nullopt;
        if (!value) {
            std::fprintf(stderr, "kiro log: bad option '%s'\n", argv[i]);
            return exit_usage;
        }
        (is_wait ? wait_ms : level) = *value;
        ++i;
    }
    if (argc - i != 2)
        return exit_usage;
    const auto id = parse_number(argv[i], 1, UINT32_MAX);
    if (!id) {
        std::fprintf(stderr, "kiro log: '%s' is not an endpoint id\n", argv[i]);
        return exit_usage;
    }
    if (msg_box_init(*id) != 0) {
        std::fprintf(stderr, "kiro log: cannot open the message box as endpoint %u\n", *id);
        return exit_failed;
    }
    const std::uint32_t mid = push ? KIRO_MID_LOG_PUSH : KIRO_MID_LOG_DEBUG;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (!collector_wants(mid)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{msg_get_fd(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) > 0)
            msg_recv_handler(msg_get_fd());
    }
    if (!collector_wants(mid)) {
        std::fprintf(out(), "no log collector (endpoint %u) asks for message %u\n",
                     KIRO_LOG_COLLECTOR_ID, mid);
        return exit_nobody;
    }
    msg_set_debug_level(0);
    if (push)
        msg_push_log(level, "kiro_log", 0, "%s", argv[i + 1]);
    else
        msg_debug(level, "kiro_log", 0, "%s", argv[i + 1]);
    return exit_ok;
}

} // namespace kiro_tool
