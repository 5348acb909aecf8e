// kiro listen ID MID...: endpoint ID asks for the ids MID... and prints every frame:
//   2025-01-05 10:22:03 mid 40 from 7001, 5 bytes: "hello"
// (text in quotes, anything else as hex bytes).
#include <cstring>
#include <ctime>

#include "base/le.h"
#include "tools/kiro/tool.h"

namespace kiro_tool {

namespace {

std::uint32_t remaining = 0; // frames still to print; 0: no limit
bool counted = false;        // --count was given

int on_frame(kiro_handler *h, const void *payload, std::uint32_t len, std::uint32_t sender)
{
    // The id is not passed to a callback; the frame being dispatched is in recv_buf.
    const std::uint32_t mid = base::load_le16(h->recv_buf + offsetof(kiro_msg_hdr, mid));
    std::fprintf(out(), "%s mid %u from %u, %u bytes: %s\n", local_time(std::time(nullptr)).c_str(),
                 mid, sender, len,
                 describe_payload(static_cast<const std::uint8_t *>(payload), len).c_str());
    if (counted)
        --remaining;
    return 0;
}

} // namespace

int listen_main(const arguments &args)
{
    if (const char *count = args.value("--count")) {
        const auto n = number_arg(count, "--count", 1, UINT32_MAX, "a number of frames");
        if (!n)
            return exit_usage;
        remaining = *n;
        counted = true;
    }
    const auto &ops = args.operands();
    const auto id = number_arg(ops[0], "ID", 1, UINT32_MAX, "an endpoint id");
    if (!id)
        return exit_usage;
    std::vector<std::uint32_t> mids;
    for (std::size_t i = 1; i < ops.size(); ++i) {
        const auto mid =
            number_arg(ops[i], "MID", KIRO_MID_CONTROL_MAX + 1, KIRO_MID_MAX, "a message id");
        if (!mid)
            return exit_usage;
        mids.push_back(*mid);
    }
    std::string why;
    auto s = session::open(*id, &why);
    if (!s) {
        std::fprintf(stderr, "kiro listen: %s\n", why.c_str());
        return exit_failed;
    }
    for (std::uint32_t mid : mids) {
        const int rc = kiro_attach_event(s->endpoint(), mid, on_frame);
        if (rc != 0 && rc != KIRO_ERR_REGISTERED) {
            std::fprintf(stderr, "kiro listen: cannot attach id %u (%d)\n", mid, rc);
            return exit_failed;
        }
    }
    std::fprintf(stderr, "kiro listen: endpoint %u listening\n", *id);
    const loop_end end =
        s->run(std::nullopt, [] { return (counted && remaining == 0) || std::ferror(out()) != 0; });
    if (end.failed || std::ferror(out())) {
        std::fprintf(stderr, "kiro listen: stopped: %s\n",
                     end.failed ? "cannot watch the socket" : "cannot write the frames");
        return exit_failed;
    }
    return exit_ok;
}

} // namespace kiro_tool
