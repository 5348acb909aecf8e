// kiro send [--wait MS] [--to DST] [--hex] ID MID TEXT: endpoint ID sends one message. It
// first listens for MS milliseconds (200 by default) while the other endpoints answer its
// probe, then sends MID to every endpoint that handles it, or with --to to DST alone.
#include <cstring>

#include "tools/kiro/tool.h"

namespace kiro_tool {

namespace {

// Sends one message and reports which endpoints it was for. send_main checks its arguments and
// builds the payload, through from_hex if asked, before it opens a session, so a wrong call never
// creates an endpoint. With --to the message goes out at once; otherwise the session first runs
// until the deadline so that the answers of other endpoints can be received, and the neighbours
// known by then decide the report.
std::optional<std::string> from_hex(const char *text)
{
    std::string bytes;
    int high = -1;
    for (const char *p = text; *p != '\0'; ++p) {
        // Separators are skipped even between the two digits of a byte, so "4f 4b", "4f:4b" and
        // "4f4b" give the same two bytes.
        if (*p == ' ' || *p == ':')
            continue;
        int v;
        if (*p >= '0' && *p <= '9')
            v = *p - '0';
        else if (*p >= 'a' && *p <= 'f')
            v = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F')
            v = *p - 'A' + 10;
        else
            return std::nullopt;
        if (high < 0) {
            high = v;
        } else {
            // For "4f", high is 4 and v is 15, so 4 << 4 | 15 gives 0x4f.
            bytes += static_cast<char>(high << 4 | v);
            high = -1;
        }
    }
    // A digit is left without its partner, as in "4f4".
    if (high >= 0)
        return std::nullopt;
    return bytes;
}

} // namespace

int send_main(int argc, char **argv)
{
    std::uint32_t wait_ms = 200;
    std::optional<std::uint32_t> to;
    bool hex = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
        if (std::strcmp(argv[i], "--hex") == 0) {
            hex = true;
            continue;
        }
        const bool takes_value =
            std::strcmp(argv[i], "--wait") == 0 || std::strcmp(argv[i], "--to") == 0;
        const auto value =
            takes_value && i + 1 < argc ? parse_number(argv[i + 1], 0, UINT32_MAX) : std::nullopt;
        // An unknown option, a missing value and a value that is not a number in range all end up
        // here.
        if (!value) {
            std::fprintf(stderr, "kiro send: bad option '%s'\n", argv[i]);
            return exit_usage;
        }
        (std::strcmp(argv[i], "--wait") == 0 ? wait_ms : to.emplace()) = *value;
        ++i;
    }
    // Options end at the first argument without "--", so TEXT itself may start with dashes.
    if (argc - i != 3)
        return exit_usage;
    const auto id = parse_number(argv[i], 1, UINT32_MAX);
    const auto mid = parse_number(argv[i + 1], KIRO_MID_CONTROL_MAX + 1, KIRO_MID_MAX);
    if (!id || !mid) {
        std::fprintf(stderr, "kiro send: need an endpoint id and a message id from 33 to 65535\n");
        return exit_usage;
    }
    if (*mid > KIRO_MID_NETWORK_MAX && !to) {
        std::fprintf(stderr, "kiro send: %u is a local id, which never leaves its endpoint\n",
                     *mid);
        return exit_usage;
    }
    const auto payload = hex ? from_hex(argv[i + 2]) : std::optional<std::string>(argv[i + 2]);
    // The limit applies to the decoded bytes: with --hex, two digits count as one.
    if (!payload || payload->size() > KIRO_MAX_PAYLOAD) {
        std::fprintf(stderr, "kiro send: the payload must be %s of at most %u bytes\n",
                     hex ? "hex bytes" : "text", KIRO_MAX_PAYLOAD);
        return exit_usage;
    }
    std::string why;
    auto s = session::open(*id, &why);
    if (!s) {
        std::fprintf(stderr, "kiro send: %s\n", why.c_str());
        return exit_failed;
    }
    kiro_handler *h = s->endpoint();
    const auto len = static_cast<std::uint32_t>(payload->size());
    if (to) {
        if (kiro_sendto(h, kiro_get_sockfd(h), *mid, payload->data(), len, *to) != 0)
            return exit_failed;
        std::fprintf(out(), "sent mid %u (%u bytes) to %u\n", *mid, len, *to);
        return exit_ok;
    }
    if (!s->run(std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms)))
        return exit_failed; // interrupted
    // Taken before the send, so the report names the endpoints known at that moment; with none
    // known, the result is exit_nobody whatever kiro_send returned.
    const auto reached = neighbours_for(h, *mid);
    const int rc = kiro_send(h, *mid, payload->data(), len);
    if (reached.empty()) {
        std::fprintf(out(), "no endpoint handles mid %u\n", *mid);
        return exit_nobody;
    }
    std::string list;
    for (std::uint32_t n : reached)
        list += " " + std::to_string(n);
    std::fprintf(out(), "sent mid %u (%u bytes) to %zu endpoint%s:%s\n", *mid, len, reached.size(),
                 reached.size() == 1 ? "" : "s", list.c_str());
    return rc == 0 ? exit_ok : exit_failed;
}

} // namespace kiro_tool
