// Endpoints against a scripted system: what creation puts on the wire, that a creation
// failing at any step gives back every descriptor it opened, and what receiving leaves
// behind when the receiving thread is cancelled inside a callback.
#include <kiro.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/netlink.h>
#include <pthread.h>
#include <sched.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/le.h"
#include "kiro/diag_text.h"
#include "kiro/endpoint/endpoint.h"
#include "kiro/raw_netlink.h"
#include "kiro/transport/sys.h"
#include "support/stdout_capture.h"

namespace {

using kiro::transport::sys_ops;

// One frame taken from the scripted sendmsg, with the socket it left by and the address it was
// meant for. The accessors read little-endian fields at fixed offsets: 16 bytes of netlink header,
// then a 20-byte frame header, then the payload at offset 36. They check no bounds, so bytes must
// hold at least both headers.
struct datagram {
    int fd;
    sockaddr_nl to;
    std::vector<uint8_t> bytes;
    uint32_t mid() const { return base::load_le16(bytes.data() + 16 + 16); }
    std::vector<uint32_t> ids() const
    {
        std::vector<uint32_t> v;
        // The payload length in bytes, four for each id: 12 gives i = 0, 4 and 8 and so three ids.
        // A rest shorter than four bytes is left out by the loop's bound.
        const uint32_t len = base::load_le16(bytes.data() + 16 + 18);
        for (uint32_t i = 0; i + 4 <= len; i += 4)
            v.push_back(base::load_le32(bytes.data() + 36 + i));
        return v;
    }
};

// What a receive on the main socket gets: an error, or a datagram from a port.
struct incoming {
    // A nonzero err wins over the other two fields: the receive fails with it and the entry is
    // used up.
    int err = 0;
    std::vector<uint8_t> datagram;
    uint32_t port = 0;
};

// Every call is logged by kind; the call numbered fail_at of kind fail_kind fails. Receives
// take from arriving, then find nothing (EAGAIN).
struct system_log {
    std::deque<incoming> arriving;
    // Descriptors handed out and not yet closed; a test that expects no leak checks that this is
    // empty.
    std::set<int> open;
    // Only ever grows, so a number is not handed out twice and a second close of the same
    // descriptor cannot hit a newer one. Starting at 100, the first three sockets are 100, 101 and
    // 102.
    int next_fd = 100;
    std::vector<std::string> calls;
    std::vector<datagram> sent;
    std::string fail_kind;
    // Counts from 1. Zero means that nothing fails, since the counter is raised before it is
    // compared.
    int fail_at = 0;
    int fail_errno = EPERM;
    std::map<std::string, int> seen;

    // Logs the call, then says whether it is the one to fail. Only calls of fail_kind are counted,
    // because the && stops before the increment for the others: with "sndtimeo" and 2, the first
    // timeout call succeeds, the second fails and the third would succeed again.
    bool fails(const std::string &kind)
    {
        calls.push_back(kind);
        return kind == fail_kind && ++seen[kind] == fail_at;
    }
};

// The scripted functions capture nothing, so they reach the running test's log through this
// pointer. It is set only between the fixture's SetUp and TearDown, and a scripted call outside
// that span would dereference null.
system_log *sys_log = nullptr;

// Gives the scripted call its failure in the form of a system call: errno set and -1 returned.
int fail()
{
    errno = sys_log->fail_errno;
    return -1;
}

// The entries are matched to the members of sys_ops by position, so their order must follow that
// struct. Only socket, the socket options, the flag calls and bind go through fails(); sends are
// kept in sent, and receives and closes leave no entry in calls.
const sys_ops scripted = {
    [](int, int, int) {
        if (sys_log->fails("socket"))
            return fail();
        sys_log->open.insert(sys_log->next_fd);
        return sys_log->next_fd++;
    },
    [](int fd, int, int name, const void *value, socklen_t) {
        // The descriptor is part of the kind, so the expected call list also proves which socket
        // gets the larger buffer. Whatever is not SO_RCVBUF is read below as a send timeout of 10
        // ms.
        if (name == SO_RCVBUF) {
            EXPECT_EQ(*static_cast<const int *>(value), 131072);
            return sys_log->fails("rcvbuf " + std::to_string(fd)) ? fail() : 0;
        }
        const auto *tv = static_cast<const timeval *>(value);
        EXPECT_EQ(tv->tv_sec, 0);
        EXPECT_EQ(tv->tv_usec, 10000);
        return sys_log->fails("sndtimeo") ? fail() : 0;
    },
    [](int) { return sys_log->fails("getfl") ? fail() : O_RDWR; },
    [](int, int flags) {
        EXPECT_TRUE(flags & O_NONBLOCK);
        return sys_log->fails("setfl") ? fail() : 0;
    },
    [](int fd, const sockaddr *addr, socklen_t) {
        // Copied out rather than read through a cast pointer, which keeps clear of aliasing and
        // alignment trouble. Port and groups go into the kind: "bind 100 7001 7" is descriptor
        // 100, port 7001, groups 0x7.
        sockaddr_nl nl;
        std::memcpy(&nl, addr, sizeof nl);
        return sys_log->fails("bind " + std::to_string(fd) + " " + std::to_string(nl.nl_pid) + " " +
                              std::to_string(nl.nl_groups))
                   ? fail()
                   : 0;
    },
    [](int fd, const msghdr *msg, int) -> ssize_t {
        datagram d{fd, {}, {}};
        std::memcpy(&d.to, msg->msg_name, sizeof d.to);
        // Joins the pieces of the gathered send, so that tests see one run of bytes however the
        // sender split it.
        for (std::size_t i = 0; i < msg->msg_iovlen; ++i) {
            const auto *p = static_cast<const uint8_t *>(msg->msg_iov[i].iov_base);
            d.bytes.insert(d.bytes.end(), p, p + msg->msg_iov[i].iov_len);
        }
        sys_log->sent.push_back(d);
        return static_cast<ssize_t>(d.bytes.size());
    },
    [](int, msghdr *msg, int) -> ssize_t {
        if (sys_log->arriving.empty()) {
            errno = EAGAIN;
            return -1;
        }
        // A copy, because pop_front destroys the element that front() refers to.
        const incoming in = sys_log->arriving.front();
        sys_log->arriving.pop_front();
        if (in.err != 0) {
            errno = in.err;
            return -1;
        }
        // Copies no more than the first buffer holds, yet the return value below is the datagram's
        // full size, so the receiver can tell from it that something did not fit.
        const std::size_t n = std::min(in.datagram.size(), msg->msg_iov[0].iov_len);
        std::memcpy(msg->msg_iov[0].iov_base, in.datagram.data(), n);
        sockaddr_nl from{};
        from.nl_family = AF_NETLINK;
        from.nl_pid = in.port;
        std::memcpy(msg->msg_name, &from, sizeof from);
        msg->msg_namelen = sizeof from;
        return static_cast<ssize_t>(in.datagram.size());
    },
    [](int fd) {
        // erase gives 1 only for a descriptor that is open now; closing one twice, or one that was
        // never handed out, gives 0 and fails the test.
        EXPECT_EQ(sys_log->open.erase(fd), 1u) << "closing " << fd;
        return 0;
    },
};

// Puts the scripted system in place for the length of one test. log is declared before swap, so it
// is built first and destroyed last. Whatever a test creates has to be destroyed before TearDown
// clears sys_log.
class EndpointCreate : public ::testing::Test {
protected:
    system_log log;
    base::scoped_seam<sys_ops> swap{kiro::transport::sys(), scripted};
    void SetUp() override { sys_log = &log; }
    void TearDown() override { sys_log = nullptr; }
};

TEST_F(EndpointCreate, AdvertisesTwoOneThreeThenProbesAndLeavesOnDestroy)
{
    kiro_handler *h = nullptr;
    support::capture_stdout([&] { h = kiro_create_handler(7001); });
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->fd, 100);
    EXPECT_EQ(h->ls_fd, 101);
    EXPECT_EQ(h->log_fd, 102);
    EXPECT_EQ(h->groups, 0x7u);
    EXPECT_EQ(h->handler_count, 3);
    // The exact order of the set-up calls. The three timeouts are for the main, local and log
    // sockets in turn, and bind comes last and for the main socket only, so a failure before it
    // leaves nothing bound to port 7001.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"socket", "socket", "socket", "rcvbuf 100",
                                                   "getfl", "setfl", "sndtimeo", "sndtimeo",
                                                   "sndtimeo", "bind 100 7001 7"}));
    ASSERT_EQ(log.sent.size(), 2u);
    const datagram &adv = log.sent[0], &probe = log.sent[1];
    EXPECT_EQ(adv.fd, 100);
    EXPECT_EQ(adv.to.nl_pid, 0u);
    EXPECT_EQ(adv.to.nl_groups, 0x1u);
    EXPECT_EQ(adv.mid(), 1u);
    // The handler list runs from the newest to the oldest, so 2, 1, 3 means that creation attached
    // 3 first and 2 last.
    EXPECT_EQ(adv.ids(), (std::vector<uint32_t>{2, 1, 3}));
    EXPECT_EQ(base::load_le32(adv.bytes.data() + 12), 7001u);     // nlmsg_pid
    EXPECT_EQ(base::load_le32(adv.bytes.data() + 16 + 8), 7001u); // src_id
    EXPECT_EQ(base::load_le32(adv.bytes.data() + 16 + 12), 0u);   // dst_id
    EXPECT_EQ(probe.to.nl_groups, 0x4u);
    EXPECT_EQ(probe.mid(), 3u);
    // 16 bytes of netlink header, 20 of frame header, no payload, and the 4 bytes that follow the
    // payload in a frame.
    EXPECT_EQ(probe.bytes.size(), 40u); // an empty frame

    // Drops the advertise and the probe, so that what is counted next comes from the destruction
    // alone.
    log.sent.clear();
    kiro_destroy_handler(h);
    ASSERT_EQ(log.sent.size(), 1u);
    EXPECT_EQ(log.sent[0].mid(), 2u);
    EXPECT_EQ(log.sent[0].to.nl_groups, 0x2u);
    EXPECT_TRUE(log.open.empty());
}

TEST_F(EndpointCreate, AFailingStepReleasesEverythingObtainedBeforeIt)
{
    // Each row names the call to fail and the texts expected for it: first the failing system call
    // with its errno text, then, except for bind, the step of the creation that gave up.
    struct {
        const char *kind;
        int at;
        std::vector<std::string> texts;
    } cases[] = {
        {"socket", 1, {"socket: Operation not permitted\n", "sock_create_netlink fail.\n"}},
        {"socket", 2, {"socket: Operation not permitted\n", "create local send sock fail.\n"}},
        {"socket", 3, {"socket: Operation not permitted\n", "create log send sock fail.\n"}},
        {"rcvbuf 100",
         1,
         {"setsockopt SO_RCVBUF: Operation not permitted\n", "fd sock_set_rcvbuf fail.\n"}},
        {"getfl",
         1,
         {"fcntl F_GETFL: Operation not permitted\n", "fd sock set_non_blocking fail.\n"}},
        {"setfl",
         1,
         {"fcntl F_SETFL O_NONBLOCK: Operation not permitted\n",
          "fd sock set_non_blocking fail.\n"}},
        {"sndtimeo",
         1,
         {"setsockopt SO_SNDTIMEO: Operation not permitted\n", "fd sock_set_sndtimeo fail.\n"}},
        {"sndtimeo",
         2,
         {"setsockopt SO_SNDTIMEO: Operation not permitted\n", "ls_fd sock_set_sndtimeo fail.\n"}},
        {"sndtimeo",
         3,
         {"setsockopt SO_SNDTIMEO: Operation not permitted\n", "log_fd sock_set_sndtimeo fail.\n"}},
        {"bind 100 7001 7", 1, {"bind: Operation not permitted\n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " #" + std::to_string(c.at));
        // A fresh log also sets next_fd back to 100, without which the kinds "rcvbuf 100" and
        // "bind 100 7001 7" would match only in the first round. The assignment keeps the object
        // in place, so sys_log stays valid.
        log = system_log{};
        log.fail_kind = c.kind;
        log.fail_at = c.at;
        // Starts as a non-null value that is never dereferenced, so that the null checked below
        // must come from kiro_create_handler.
        kiro_handler *h = reinterpret_cast<kiro_handler *>(1);
        const std::string out = support::capture_stdout([&] { h = kiro_create_handler(7001); });
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(bus_test::diag_texts(out), c.texts) << out;
        EXPECT_TRUE(log.open.empty()) << log.open.size() << " descriptors left open";
        EXPECT_TRUE(log.sent.empty()); // nothing was announced, so no leave either
    }
}

TEST_F(EndpointCreate, RefusesPortZero)
{
    kiro_handler *h = reinterpret_cast<kiro_handler *>(1);
    const std::string out = support::capture_stdout([&] { h = kiro_create_handler(0); });
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(bus_test::diag_texts(out), std::vector<std::string>{"params sanity check failed.\n"});
    // The port is checked before the first system call, so there is nothing to release.
    EXPECT_TRUE(log.calls.empty());
}

// A callback that never returns by itself: it goes round a cancellation point. (One of the
// C library's blocking calls would do as well; ThreadSanitizer, though, loses track of the
// locks a thread releases after it was cancelled inside one of those.)
std::atomic<bool> callback_entered{false};
int waits_for_ever(kiro_handler *, const void *, uint32_t, uint32_t)
{
    // Tells the test that the receive has got as far as the callback; a cancel sent earlier could
    // take effect before the call was counted as running.
    callback_entered = true;
    for (;;) {
        pthread_testcancel();
        sched_yield();
    }
}

// Thread entry for one receive. A normal return gives null, which the test can tell from
// PTHREAD_CANCELED.
void *receive_once(void *handler)
{
    kiro_receive(static_cast<kiro_handler *>(handler));
    return nullptr;
}

// An endpoint made against the scripted system, for the tests past creation.
class EndpointScripted : public EndpointCreate {
protected:
    void SetUp() override
    {
        // The base goes first, since creating the endpoint already needs sys_log.
        EndpointCreate::SetUp();
        support::capture_stdout([&] { h = kiro_create_handler(7001); });
        ASSERT_NE(h, nullptr);
    }
    void TearDown() override
    {
        // The reverse order of SetUp: destroying the endpoint sends a leave and closes three
        // sockets, all through sys_log. If creation failed, h is null, which the call accepts.
        kiro_destroy_handler(h);
        EndpointCreate::TearDown();
    }

    std::vector<uint32_t> neighbor_ids() const
    {
        std::vector<uint32_t> ids;
        // The list is circular and ends at its own head. The cast from link to neighbour holds
        // only while the link is the first member of kiro_neighbor. The result runs from the
        // neighbour heard last to the one heard longest ago.
        for (list_head *n = h->neighbors.next; n != &h->neighbors; n = n->next)
            ids.push_back(reinterpret_cast<const kiro_neighbor *>(n)->id);
        return ids;
    }

    kiro_handler *h = nullptr;
};

TEST_F(EndpointScripted, AThreadCancelledInACallbackLeavesNoCallRunning)
{
    ASSERT_EQ(kiro_attach_event(h, 40, waits_for_ever), 0);
    // A new handler goes to the front of the list, so next is the one just attached; the check of
    // mid confirms it. The pointer stays usable until the detach at the end of the test.
    const auto *ev = reinterpret_cast<const kiro_event *>(h->handlers.next);
    ASSERT_EQ(ev->mid, 40u);
    log.arriving.push_back(
        {0, bus_test::make_datagram(bus_test::make_frame(9001, 7001, 40, "x"), 9001), 9001});

    callback_entered = false;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, receive_once, h), 0);
    while (!callback_entered)
        usleep(1000);
    ASSERT_EQ(pthread_cancel(thread), 0);
    void *result = nullptr;
    ASSERT_EQ(pthread_join(thread, &result), 0);
    EXPECT_EQ(result, PTHREAD_CANCELED);

    // The call is over: nothing counts it as running, and the locks are free.
    EXPECT_EQ(ev->busy, 0);
    // trylock reports a mutex still held by the dead thread as an error, where a plain lock would
    // hang the test. Both are given back at once, because the detach and the destruction come
    // after.
    for (pthread_mutex_t *m : {h->mutex, kiro::endpoint::record_of(h).receive_mutex}) {
        ASSERT_EQ(pthread_mutex_trylock(m), 0);
        pthread_mutex_unlock(m);
    }
    if (ev->busy == 0) { // else the detach would wait for ever
        support::capture_stdout([&] { EXPECT_EQ(kiro_detach_event(h, 40, waits_for_ever), 0); });
        EXPECT_EQ(h->handler_count, 3);
    }
}

TEST_F(EndpointScripted, AFullNeighbourTableForgetsTheNeighbourHeardFromLeastRecently)
{
    uint8_t ids[4];
    base::store_le32(ids, 40);
    // Calls the advertise handler directly, without a frame. The assertion leaves only this lambda
    // when it fails, so the loops around it go on.
    auto advertise = [&](uint32_t sender) {
        ASSERT_EQ(kiro::endpoint::kiro_advertise_cb(h, ids, sizeof ids, sender), 0);
    };
    const uint32_t max = KIRO_MAX_NEIGHBORS;
    // 10000 is heard first, then enough others to fill the table: nobody is dropped.
    std::string out = support::capture_stdout([&] {
        for (uint32_t id = 10000; id < 10000 + max; ++id)
            advertise(id);
    });
    EXPECT_EQ(out, "");
    ASSERT_EQ(neighbor_ids().size(), max);

    // 10000 is heard again, so a newcomer takes the place of 10001.
    advertise(10000);
    out = support::capture_stdout([&] { advertise(20000); });
    EXPECT_EQ(bus_test::diag_texts(out),
              std::vector<std::string>{"handler->id[7001] neighbor table is full (128), forgot "
                                       "neighbor[10001] heard least recently; more are "
                                       "forgotten without a word.\n"});
    // With a limit of 128 the table held 10000 to 10127. Now 20000 is in front, 10000 next, then
    // 10127 down to 10002: 2 + 126 = 128 entries, with only 10001 gone.
    std::vector<uint32_t> expected{20000, 10000};
    for (uint32_t id = 10000 + max - 1; id > 10001; --id)
        expected.push_back(id);
    EXPECT_EQ(neighbor_ids(), expected);

    // A flood of made-up endpoints keeps the table at its size, the latest ones in it.
    out = support::capture_stdout([&] {
        for (uint32_t id = 30000; id < 50000; ++id)
            advertise(id);
    });
    // The flood pushes out a neighbour for each newcomer, but the notice was already given for
    // 10001 and is not repeated for this endpoint.
    EXPECT_EQ(out, "");
    expected.clear();
    // The last 128 senders, newest first: 49999 down to 49872.
    for (uint32_t id = 49999; id >= 50000 - max; --id)
        expected.push_back(id);
    EXPECT_EQ(neighbor_ids(), expected);
    // A known neighbour that advertises again takes nobody's place.
    advertise(49000);
    EXPECT_EQ(neighbor_ids().size(), max);
    EXPECT_EQ(neighbor_ids().front(), 49000u);
}

// Needs no fixture, as there is no endpoint and the calls are expected to return before they use
// one. The six calls in the first group each print one line, which is why the expected list holds
// six equal texts.
TEST(EndpointNull, EveryCallRefusesANullEndpoint)
{
    const auto cb = [](kiro_handler *, const void *, uint32_t, uint32_t) { return 0; };
    const std::string out = support::capture_stdout([&] {
        EXPECT_EQ(kiro_attach_event(nullptr, 40, cb), KIRO_ERR_INVALID);
        EXPECT_EQ(kiro_detach_event(nullptr, 40, cb), KIRO_ERR_INVALID);
        EXPECT_EQ(kiro_receive(nullptr), KIRO_ERR_INVALID);
        EXPECT_EQ(kiro_get_uid(nullptr), KIRO_ERR_INVALID);
        EXPECT_EQ(kiro_get_sockfd(nullptr), KIRO_ERR_INVALID);
        EXPECT_EQ(kiro_get_log_sockfd(nullptr), KIRO_ERR_INVALID);
    });
    EXPECT_EQ(bus_test::diag_texts(out),
              std::vector<std::string>(6, "params sanity check failed.\n"));
    // The send calls refuse it silently.
    const std::string quiet = support::capture_stdout([&] {
        EXPECT_EQ(kiro_send(nullptr, 40, "x", 1), KIRO_ERR_INVALID);
        EXPECT_EQ(kiro_sendto(nullptr, 3, 40, "x", 1, 2), KIRO_ERR_INVALID);
        EXPECT_EQ(kiro_log_sendto(nullptr, 3, 40, "x", 1, 2), KIRO_ERR_INVALID);
        // Destroying null does nothing and prints nothing, which the TearDown of EndpointScripted
        // relies on.
        kiro_destroy_handler(nullptr);
    });
    EXPECT_EQ(quiet, "");
}

} // namespace
