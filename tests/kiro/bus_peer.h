// The peer process of the multi-process bus tests: an endpoint in a child_process that the
// test drives through its channel.
#ifndef TESTS_KIRO_BUS_PEER_H
#define TESTS_KIRO_BUS_PEER_H

#include <kiro.h>

#include <poll.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/le.h"
#include "kiro/child_process.h"
#include "support/kiro_bus.h"

namespace bus_test {

// Reports every message as "got MID SENDER PAYLOAD".
inline const channel *peer_channel = nullptr;
inline int report(kiro_handler *h, const void *payload, uint32_t len, uint32_t sender)
{
    const uint32_t mid = base::load_le16(h->recv_buf + 16);
    peer_channel->say("got " + std::to_string(mid) + " " + std::to_string(sender) + " " +
                      std::string(static_cast<const char *>(payload), len));
    return 0;
}

// Serves endpoint h, whose callbacks report through ch: says "ready", then obeys "send MID
// TEXT" (answers "sent RESULT"), "attach MID" (answers "attached RESULT"), "knows ID MID"
// (answers "yes" once it knows, or "no"), "forgets ID" (the same for a neighbour that goes)
// and "quit", which destroys h (so the others hear it leave). The child's exit status.
inline int serve(const channel &ch, kiro_handler *h)
{
    peer_channel = &ch;
    ch.say("ready");
    for (;;) {
        pollfd fds[2] = {{h->fd, POLLIN, 0}, {ch.fd(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[0].revents != 0)
            support::pump_waiting(h);
        if (fds[1].revents == 0)
            continue;
        const auto cmd = ch.hear(0);
        if (!cmd || *cmd == "quit")
            break;
        std::istringstream in(*cmd);
        std::string verb;
        uint32_t a = 0, b = 0;
        in >> verb >> a;
        if (verb == "send") {
            std::string text;
            std::getline(in >> std::ws, text);
            ch.say("sent " + std::to_string(
                                 kiro_send(h, a, text.data(), static_cast<uint32_t>(text.size()))));
        } else if (verb == "attach") {
            ch.say("attached " + std::to_string(kiro_attach_event(h, a, report)));
        } else if (verb == "knows") {
            in >> b;
            ch.say(support::pump_until(h, [&] { return support::knows(h, a, b); }) ? "yes" : "no");
        } else if (verb == "forgets") {
            ch.say(support::pump_until(h, [&] { return !support::neighbor_mids(h, a); }) ? "yes"
                                                                                         : "no");
        }
    }
    kiro_destroy_handler(h);
    return 0;
}

// An endpoint id in a child that handles mids and is served as above.
inline int peer(const channel &ch, uint32_t id, std::vector<uint32_t> mids)
{
    peer_channel = &ch;
    kiro_handler *h = kiro_create_handler(id);
    if (h == nullptr)
        return 2;
    for (uint32_t mid : mids)
        if (kiro_attach_event(h, mid, report) != 0)
            return 3;
    return serve(ch, h);
}

} // namespace bus_test

// Starts a peer and waits for its "ready".
#define START_PEER(name, id, ...)                                                                  \
    bus_test::child_process name(                                                                  \
        [](const bus_test::channel &ch) { return bus_test::peer(ch, id, {__VA_ARGS__}); });        \
    ASSERT_TRUE(name.ok());                                                                        \
    ASSERT_EQ(name.hear(), "ready")

#endif // TESTS_KIRO_BUS_PEER_H
