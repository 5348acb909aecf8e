// kiro send [--wait MS] [--to DST] [--hex] ID MID TEXT: endpoint ID sends one message. It
// first listens for MS milliseconds (200 by default) while the other endpoints answer its
// probe, then sends MID to every endpoint that handles it, one frame each, and reports the
// endpoints the frame reached; with --to it sends to DST alone, at once.
#include <cerrno>
#include <cstring>

#include "tools/kiro/tool.h"

namespace kiro_tool {

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Pairs of hex digits, with at most one space or colon between two bytes.
std::optional<std::string> from_hex(const char *text)
{
    std::string bytes;
    const std::size_t n = std::strlen(text);
    for (std::size_t i = 0; i < n;) {
        if (i != 0 && (text[i] == ' ' || text[i] == ':'))
            ++i;
        const int high = i < n ? hex_value(text[i]) : -1;
        const int low = i + 1 < n ? hex_value(text[i + 1]) : -1;
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes += static_cast<char>(high << 4 | low);
        i += 2;
    }
    return bytes;
}

// Why a send to one endpoint failed, in the words of this tool.
std::string failure(int err)
{
    return err == ECONNREFUSED ? "it has left the bus" : std::strerror(err);
}

} // namespace

int send_main(const arguments &args)
{
    std::uint32_t wait_ms = 200;
    if (const char *w = args.value("--wait")) {
        const auto v = number_arg(w, "--wait", 0, UINT32_MAX, "a time in milliseconds");
        if (!v)
            return exit_usage;
        wait_ms = *v;
    }
    std::optional<std::uint32_t> to;
    if (const char *t = args.value("--to")) {
        to = number_arg(t, "--to", 1, UINT32_MAX, "an endpoint id");
        if (!to)
            return exit_usage;
    }
    const bool hex = args.has("--hex");
    const auto &ops = args.operands();
    const auto id = number_arg(ops[0], "ID", 1, UINT32_MAX, "an endpoint id");
    if (!id)
        return exit_usage;
    const auto mid =
        number_arg(ops[1], "MID", KIRO_MID_CONTROL_MAX + 1, KIRO_MID_MAX, "a message id");
    if (!mid)
        return exit_usage;
    if (*mid > KIRO_MID_NETWORK_MAX)
        return usage_error("MID %u is a local id (above %u), which never leaves its endpoint", *mid,
                           KIRO_MID_NETWORK_MAX);
    const auto payload = hex ? from_hex(ops[2]) : std::optional<std::string>(ops[2]);
    if (!payload)
        return usage_error("bad TEXT '%s' for --hex: pairs of hex digits, at most one space or "
                           "colon between two bytes",
                           ops[2]);
    if (payload->size() > KIRO_MAX_PAYLOAD)
        return usage_error("TEXT is %zu bytes, more than the %u a message holds", payload->size(),
                           KIRO_MAX_PAYLOAD);

    std::string why;
    auto s = session::open(*id, &why);
    if (!s) {
        std::fprintf(stderr, "kiro send: %s\n", why.c_str());
        return exit_failed;
    }
    kiro_handler *h = s->endpoint();
    const auto len = static_cast<std::uint32_t>(payload->size());
    // One frame to dst; 0 or the errno of the failed send. The tool reports a failure
    // itself, so the library's lines about it are left out.
    auto send_one = [&](std::uint32_t dst) {
        held_diagnostics held;
        errno = 0;
        if (kiro_sendto(h, kiro_get_sockfd(h), *mid, payload->data(), len, dst) == 0)
            return 0;
        const int err = errno != 0 ? errno : EIO;
        held.drop();
        return err;
    };

    if (to) {
        const int err = send_one(*to);
        if (err == ECONNREFUSED) {
            std::fprintf(out(), "no endpoint %u on the bus\n", *to);
            return exit_nobody;
        }
        if (err != 0) {
            std::fprintf(stderr, "kiro send: endpoint %u did not get mid %u: %s\n", *to, *mid,
                         failure(err).c_str());
            return exit_failed;
        }
        std::fprintf(out(), "sent mid %u (%u bytes) to %u\n", *mid, len, *to);
        return exit_ok;
    }

    const loop_end end =
        s->run(std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms));
    if (end.signal != 0) {
        std::fprintf(stderr, "kiro send: interrupted, nothing sent\n");
        return 128 + end.signal;
    }
    if (end.failed) {
        std::fprintf(stderr, "kiro send: cannot watch the socket, nothing sent\n");
        return exit_failed;
    }
    const auto targets = neighbours_for(h, *mid);
    if (targets.empty()) {
        std::fprintf(out(), "no endpoint handles mid %u\n", *mid);
        return exit_nobody;
    }
    std::vector<std::uint32_t> reached;
    std::vector<std::pair<std::uint32_t, int>> missed;
    for (std::uint32_t dst : targets) {
        const int err = send_one(dst);
        if (err == 0)
            reached.push_back(dst);
        else
            missed.emplace_back(dst, err);
    }
    if (!reached.empty())
        std::fprintf(out(), "sent mid %u (%u bytes) to %s: %s\n", *mid, len,
                     count_of(reached.size(), "endpoint").c_str(), joined(reached).c_str());
    for (const auto &[dst, err] : missed)
        std::fprintf(stderr, "kiro send: endpoint %u did not get mid %u: %s\n", dst, *mid,
                     failure(err).c_str());
    return missed.empty() ? exit_ok : exit_failed;
}

} // namespace kiro_tool
