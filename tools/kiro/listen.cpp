// kiro listen ID MID...: endpoint ID asks for the ids MID... and prints every frame:
//   2025-01-05 10:22:03 mid 40 from 7001, 5 bytes: "hello"
// (text in quotes, anything else as hex bytes).
#include <cstring>
#include <ctime>

#include "base/le.h"
#include "tools/kiro/tool.h"

namespace kiro_tool {

namespace {

session *current = nullptr;
std::uint32_t remaining = 0; // frames still to print; 0: no limit

int on_frame(kiro_handler *h, const void *payload, std::uint32_t len, std::uint32_t sender)
{
    // The id is not passed to a callback; the frame being dispatched is in recv_buf.
    const std::uint32_t mid = base::load_le16(h->recv_buf + offsetof(kiro_msg_hdr, mid));
    std::fprintf(out(), "%s mid %u from %u, %u bytes: %s\n", local_time(std::time(nullptr)).c_str(),
                 mid, sender, len,
                 describe_payload(static_cast<const std::uint8_t *>(payload), len).c_str());
    if (remaining != 0 && --remaining == 0)
        current->stop();
    return 0;
}

} // namespace

int listen_main(int argc, char **argv)
{
    int i = 1;
    if (i + 1 < argc && std::strcmp(argv[i], "--count") == 0) {
        const auto n = parse_number(argv[i + 1], 1, UINT32_MAX);
        if (!n) {
            std::fprintf(stderr, "kiro listen: --count takes a number of frames\n");
            return exit_usage;
        }
        remaining = *n;
        i += 2;
    }
    if (argc - i < 2)
        return exit_usage;
    const auto id = parse_number(argv[i], 1, UINT32_MAX);
    if (!id) {
        std::fprintf(stderr, "kiro listen: '%s' is not an endpoint id\n", argv[i]);
        return exit_usage;
    }
    std::vector<std::uint32_t> mids;
    for (++i; i < argc; ++i) {
        const auto mid = parse_number(argv[i], KIRO_MID_CONTROL_MAX + 1, KIRO_MID_MAX);
        if (!mid) {
            std::fprintf(stderr, "kiro listen: '%s' is not a message id from 33 to 65535\n",
                         argv[i]);
            return exit_usage;
        }
        mids.push_back(*mid);
    }
    std::string why;
    auto s = session::open(*id, &why);
    if (!s) {
        std::fprintf(stderr, "kiro listen: %s\n", why.c_str());
        return exit_failed;
    }
    current = &*s;
    for (std::uint32_t mid : mids) {
        const int rc = kiro_attach_event(s->endpoint(), mid, on_frame);
        if (rc != 0 && rc != KIRO_ERR_REGISTERED) {
            std::fprintf(stderr, "kiro listen: cannot attach id %u (%d)\n", mid, rc);
            return exit_failed;
        }
    }
    std::fprintf(stderr, "kiro listen: endpoint %u listening\n", *id);
    s->run();
    return exit_ok;
}

} // namespace kiro_tool
