// kiro watch [--count N] [--wait MS] [--json]: the traffic of the bus's control groups, one
// event a line:
//   2025-01-05 10:22:03 advertise from 7002: 41 40 2 1 3
//   2025-01-05 10:22:03 probe from 7010
//   2025-01-05 10:22:04 leave from 7002
// The watcher is a bare netlink socket in groups 1 to 3, not an endpoint: an endpoint would
// advertise itself when created and answer every probe, and so appear in the tables of the
// endpoints it watches. It never sends, so it stays out of them; the answers to a probe,
// sent to the prober's port alone, never reach it.
#include <linux/netlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/le.h"
#include "tools/kiro/tool.h"

namespace kiro_tool {

namespace {

struct watch_state {
    bool json = false;
    std::uint32_t events = 0;
    std::uint8_t frame[KIRO_MAX_FRAME];
};

void print_event(const watch_state &w, std::uint32_t len, std::uint32_t sender)
{
    const std::uint8_t *f = w.frame;
    const std::uint32_t src = base::load_le32(f + offsetof(kiro_msg_hdr, src_id));
    const std::uint32_t dst = base::load_le32(f + offsetof(kiro_msg_hdr, dst_id));
    const std::uint32_t mid = base::load_le16(f + offsetof(kiro_msg_hdr, mid));
    const std::uint32_t size = len - KIRO_MSG_LEN(0);
    const char *event = mid == KIRO_MID_ADVERTISE ? "advertise"
                        : mid == KIRO_MID_LEAVE   ? "leave"
                        : mid == KIRO_MID_PROBE   ? "probe"
                                                  : "frame";
    // An advertise as the endpoints read it: four bytes an id, a partial one ignored; one
    // without a whole id or with an id 0 they refuse.
    std::vector<std::uint32_t> ids;
    bool malformed = false;
    if (mid == KIRO_MID_ADVERTISE) {
        for (std::uint32_t i = 0; i + 4 <= size; i += 4)
            ids.push_back(base::load_le32(f + sizeof(kiro_msg_hdr) + i));
        malformed = ids.empty() || std::find(ids.begin(), ids.end(), 0u) != ids.end();
    }
    const std::time_t now = std::time(nullptr);
    if (w.json) {
        std::string s = "{\"time\":" + std::to_string(now) + ",\"event\":\"" + event +
                        "\",\"from\":" + std::to_string(sender) +
                        ",\"src_id\":" + std::to_string(src) + ",\"dst_id\":" + std::to_string(dst);
        if (mid == KIRO_MID_ADVERTISE)
            s += ",\"ids\":[" + joined(ids, ",") + "]" + (malformed ? ",\"malformed\":true" : "");
        else if (std::strcmp(event, "frame") == 0)
            s += ",\"mid\":" + std::to_string(mid) + ",\"bytes\":" + std::to_string(size);
        std::fprintf(out(), "%s}\n", s.c_str());
        return;
    }
    std::string who = "from " + std::to_string(sender);
    if (src != sender)
        who += " (frame says " + std::to_string(src) + ")";
    if (dst != 0)
        who += " to " + std::to_string(dst);
    std::string what;
    if (mid == KIRO_MID_ADVERTISE)
        what = ": " + (ids.empty() ? std::string("no ids") : joined(ids)) +
               (malformed ? " (malformed: endpoints refuse it)" : "");
    else if (std::strcmp(event, "frame") == 0)
        what = ", mid " + std::to_string(mid) + ", " + count_of(size, "byte");
    std::fprintf(out(), "%s %s %s%s\n", local_time(now).c_str(), event, who.c_str(), what.c_str());
}

// Receives one datagram on fd and prints it; false once nothing is waiting.
bool receive_event(int fd, watch_state &w)
{
    std::uint32_t len = 0, sender = 0;
    held_diagnostics held;
    errno = 0;
    if (network_receive(fd, w.frame, sizeof w.frame, &len, &sender) != 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK)
            return false;
        if (err == ENOBUFS) {
            held.drop();
            std::fprintf(stderr, "kiro watch: traffic was lost: the watcher's receive queue "
                                 "overflowed\n");
            return true;
        }
        return false;
    }
    if (len > sizeof w.frame) {
        std::fprintf(stderr,
                     "kiro watch: dropped a datagram from %u stating %u bytes, more "
                     "than a frame holds\n",
                     sender, len);
        return true;
    }
    if (kiro_msg_sanity_check(reinterpret_cast<const kiro_msg_hdr *>(w.frame),
                              static_cast<std::int32_t>(len)) != 0) {
        std::fprintf(stderr, "kiro watch: dropped a broken frame from %u\n", sender);
        return true;
    }
    print_event(w, len, sender);
    ++w.events;
    return true;
}

} // namespace

int watch_main(const arguments &args)
{
    static watch_state w;
    w.json = args.has("--json");
    std::optional<std::uint32_t> count, wait_ms;
    if (const char *c = args.value("--count")) {
        count = number_arg(c, "--count", 1, UINT32_MAX, "a number of events");
        if (!count)
            return exit_usage;
    }
    if (const char *t = args.value("--wait")) {
        wait_ms = number_arg(t, "--wait", 0, UINT32_MAX, "a time in milliseconds");
        if (!wait_ms)
            return exit_usage;
    }

    // Port 0: the kernel gives the socket a port of its own; nobody learns it.
    const std::uint32_t groups =
        1u << (KIRO_MID_ADVERTISE - 1) | 1u << (KIRO_MID_LEAVE - 1) | 1u << (KIRO_MID_PROBE - 1);
    const int fd = network_init();
    sockaddr_nl addr{};
    socklen_t size = sizeof addr;
    if (fd < 0 || network_set_nonblocking(fd) != 0 || network_set_rcvbuf(fd, 262144) != 0 ||
        network_bind(fd, 0, groups) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &size) != 0) {
        std::fprintf(stderr, "kiro watch: cannot join the bus's control groups: %s\n",
                     std::strerror(errno));
        if (fd >= 0)
            network_release(fd);
        return exit_failed;
    }
    std::fprintf(stderr,
                 "kiro watch: watching advertise, probe and leave as port %u, which "
                 "sends nothing and answers no probe\n",
                 addr.nl_pid);
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (wait_ms)
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(*wait_ms);
    const loop_end end = receive_loop(
        fd, [fd] { return receive_event(fd, w); },
        [&] { return (count && w.events >= *count) || std::ferror(out()) != 0; }, deadline);
    network_release(fd);
    if (end.failed || std::ferror(out())) {
        std::fprintf(stderr, "kiro watch: stopped: %s\n",
                     end.failed ? "cannot watch the socket" : "cannot write the events");
        return exit_failed;
    }
    return exit_ok;
}

} // namespace kiro_tool
