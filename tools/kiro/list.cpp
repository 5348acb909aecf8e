// kiro list [--wait MS] [--json] [ID]: the endpoints that answer a probe, with the ids they
// handle:
//   5000: 33 34
//   7002: 40 41
// A fresh endpoint, whose creation probes the bus, learns them from their answers (and from
// any advertise that arrives meanwhile) for MS milliseconds; its table holds only endpoints
// that are there now, so one that died without a leave is not listed, though older
// endpoints still have it in their tables. With ID, a probe goes to that endpoint alone too,
// and the wait ends once it has answered.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "tools/kiro/tool.h"

namespace kiro_tool {

namespace {

// The network ids of ids, sorted, each once: ids up to 32 are the bus's control ids, and a
// group advertise also carries local ids, which never leave their endpoint.
std::vector<std::uint32_t> shown_ids(std::vector<std::uint32_t> ids)
{
    std::erase_if(ids, [](std::uint32_t mid) { return !is_network_id(mid); });
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

std::map<std::uint32_t, std::vector<std::uint32_t>> answers(kiro_handler *h)
{
    std::map<std::uint32_t, std::vector<std::uint32_t>> found;
    for (auto &[id, mids] : neighbour_table(h)) {
        auto shown = shown_ids(std::move(mids));
        if (!shown.empty())
            found[id] = std::move(shown);
    }
    return found;
}

} // namespace

int list_main(const arguments &args)
{
    std::uint32_t wait_ms = 200;
    if (const char *w = args.value("--wait")) {
        const auto v = number_arg(w, "--wait", 0, UINT32_MAX, "a time in milliseconds");
        if (!v)
            return exit_usage;
        wait_ms = *v;
    }
    const bool json = args.has("--json");
    std::optional<std::uint32_t> target;
    if (!args.operands().empty()) {
        target = number_arg(args.operands()[0], "ID", 1, UINT32_MAX, "an endpoint id");
        if (!target)
            return exit_usage;
    }

    std::string why;
    const auto port = free_port(&why);
    auto s = port ? session::open(*port, &why) : std::nullopt;
    if (!s) {
        std::fprintf(stderr, "kiro list: %s\n", why.c_str());
        return exit_failed;
    }
    kiro_handler *h = s->endpoint();
    if (target) {
        held_diagnostics held;
        errno = 0;
        if (kiro_sendto(h, kiro_get_sockfd(h), KIRO_MID_PROBE, nullptr, 0, *target) != 0) {
            const int err = errno;
            held.drop();
            if (err == ECONNREFUSED) {
                std::fprintf(out(), "no endpoint %u on the bus\n", *target);
                return exit_nobody;
            }
            std::fprintf(stderr, "kiro list: cannot probe endpoint %u: %s\n", *target,
                         std::strerror(err != 0 ? err : EIO));
            return exit_failed;
        }
    }
    auto answered = [&] { return target && answers(h).contains(*target); };
    const loop_end end =
        s->run(std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms), answered);
    if (end.signal != 0) {
        std::fprintf(stderr, "kiro list: interrupted\n");
        return 128 + end.signal;
    }
    if (end.failed) {
        std::fprintf(stderr, "kiro list: cannot watch the socket\n");
        return exit_failed;
    }

    auto found = answers(h);
    if (target) {
        const auto it = found.find(*target);
        if (it == found.end()) {
            std::fprintf(out(), "endpoint %u did not answer within %u ms\n", *target, wait_ms);
            return exit_nobody;
        }
        found = {*it};
    }
    if (found.empty())
        std::fprintf(stderr, "kiro list: no endpoint answered within %u ms\n", wait_ms);
    if (json) {
        std::string all = "[";
        for (const auto &[id, mids] : found)
            all += (all.size() > 1 ? ",{\"id\":" : "{\"id\":") + std::to_string(id) +
                   ",\"mids\":[" + joined(mids, ",") + "]}";
        std::fprintf(out(), "%s]\n", all.c_str());
    } else {
        for (const auto &[id, mids] : found)
            std::fprintf(out(), "%u: %s\n", id, joined(mids).c_str());
    }
    return exit_ok;
}

} // namespace kiro_tool
