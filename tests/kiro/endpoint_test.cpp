// Creating and destroying an endpoint against a scripted system: what creation puts on the
// wire, and that a creation failing at any step gives back every descriptor it opened.
#include <kiro.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/le.h"
#include "kiro/diag_text.h"
#include "kiro/transport/sys.h"
#include "support/stdout_capture.h"

namespace {

using kiro::transport::sys_ops;

// One captured sendmsg call. The bytes are a 16-byte netlink header followed by the frame, whose
// own header takes 20 bytes, so the payload starts at byte 36.
struct datagram {
    int fd;
    sockaddr_nl to;
    std::vector<uint8_t> bytes;
    // The id is 16 bytes into the frame, that is at bytes 32 and 33 of the datagram.
    uint32_t mid() const { return base::load_le16(bytes.data() + 16 + 16); }
    std::vector<uint32_t> ids() const
    {
        std::vector<uint32_t> v;
        // The payload length follows the id, at bytes 34 and 35. A length of 12 yields three ids;
        // a trailing piece shorter than four bytes is dropped. The length is not compared with
        // bytes.size(), so call it only on a complete datagram.
        const uint32_t len = base::load_le16(bytes.data() + 16 + 18);
        for (uint32_t i = 0; i + 4 <= len; i += 4)
            v.push_back(base::load_le32(bytes.data() + 36 + i));
        return v;
    }
};

// Every call is logged by kind; the call numbered fail_at of kind fail_kind fails.
struct system_log {
    // Descriptors handed out and not yet closed. A test that ends with an empty set has leaked
    // none.
    std::set<int> open;
    // Numbers are handed out upwards and not reused within one log, so the three sockets of a
    // creation are 100, 101 and 102, and a second close of one of them is noticed.
    int next_fd = 100;
    std::vector<std::string> calls;
    std::vector<datagram> sent;
    std::string fail_kind;
    // Counted from 1, because seen is raised before the comparison; the default 0 therefore lets
    // every call succeed.
    int fail_at = 0;
    int fail_errno = EPERM;
    std::map<std::string, int> seen;

    // The call is logged before its fate is decided, so a failing call appears in calls too. Only
    // calls of fail_kind are counted: with "sndtimeo" and fail_at 2, the first timeout call
    // succeeds, the second fails and a third would succeed again.
    bool fails(const std::string &kind)
    {
        calls.push_back(kind);
        return kind == fail_kind && ++seen[kind] == fail_at;
    }
};

// The lambdas in scripted capture nothing, so they reach the running test's log through this
// pointer. It is null outside an EndpointCreate test.
system_log *sys_log = nullptr;

int fail()
{
    errno = sys_log->fail_errno;
    return -1;
}

// The entries are matched to the members of sys_ops by position, so their order must follow that
// struct.
const sys_ops scripted = {
    [](int, int, int) {
        if (sys_log->fails("socket"))
            return fail();
        sys_log->open.insert(sys_log->next_fd);
        return sys_log->next_fd++;
    },
    [](int fd, int, int name, const void *value, socklen_t) {
        // The option name decides the type behind value, so it has to be tested before the cast.
        // The descriptor goes into the logged kind to show which socket gets the larger buffer.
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
        // Port and groups become part of the logged kind, so "bind 100 7001 7" checks the whole
        // address in a single string.
        sockaddr_nl nl;
        std::memcpy(&nl, addr, sizeof nl);
        return sys_log->fails("bind " + std::to_string(fd) + " " + std::to_string(nl.nl_pid) + " " +
                              std::to_string(nl.nl_groups))
                   ? fail()
                   : 0;
    },
    [](int fd, const msghdr *msg, int) -> ssize_t {
        // The pieces of the message are joined into one run of bytes, so the offsets in datagram
        // hold however the sender splits header and frame.
        datagram d{fd, {}, {}};
        std::memcpy(&d.to, msg->msg_name, sizeof d.to);
        for (std::size_t i = 0; i < msg->msg_iovlen; ++i) {
            const auto *p = static_cast<const uint8_t *>(msg->msg_iov[i].iov_base);
            d.bytes.insert(d.bytes.end(), p, p + msg->msg_iov[i].iov_len);
        }
        sys_log->sent.push_back(d);
        return static_cast<ssize_t>(d.bytes.size());
    },
    [](int, msghdr *, int) -> ssize_t {
        // Answers like a non-blocking socket with nothing queued.
        errno = EAGAIN;
        return -1;
    },
    [](int fd) {
        // erase returns 1 only for a descriptor that is still open, so closing one twice, or one
        // never handed out, fails the test.
        EXPECT_EQ(sys_log->open.erase(fd), 1u) << "closing " << fd;
        return 0;
    },
};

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
    // All three sockets exist before any option is set. Only the first gets the receive buffer,
    // non-blocking mode and the bind; the send timeout goes to each of them.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"socket", "socket", "socket", "rcvbuf 100",
                                                   "getfl", "setfl", "sndtimeo", "sndtimeo",
                                                   "sndtimeo", "bind 100 7001 7"}));
    ASSERT_EQ(log.sent.size(), 2u);
    const datagram &adv = log.sent[0], &probe = log.sent[1];
    EXPECT_EQ(adv.fd, 100);
    EXPECT_EQ(adv.to.nl_pid, 0u);
    EXPECT_EQ(adv.to.nl_groups, 0x1u);
    EXPECT_EQ(adv.mid(), 1u);
    EXPECT_EQ(adv.ids(), (std::vector<uint32_t>{2, 1, 3}));
    EXPECT_EQ(base::load_le32(adv.bytes.data() + 12), 7001u);     // nlmsg_pid
    EXPECT_EQ(base::load_le32(adv.bytes.data() + 16 + 8), 7001u); // src_id
    EXPECT_EQ(base::load_le32(adv.bytes.data() + 16 + 12), 0u);   // dst_id
    // In the three datagrams of this test the group is 1 << (id - 1): id 1 goes to 0x1, id 3 to
    // 0x4 and id 2 to 0x2.
    EXPECT_EQ(probe.to.nl_groups, 0x4u);
    EXPECT_EQ(probe.mid(), 3u);
    // 16 bytes of netlink header, 20 of frame header and 4 of CRC.
    EXPECT_EQ(probe.bytes.size(), 40u); // an empty frame

    // adv and probe refer to elements of this vector and must not be used after the clear.
    log.sent.clear();
    kiro_destroy_handler(h);
    ASSERT_EQ(log.sent.size(), 1u);
    EXPECT_EQ(log.sent[0].mid(), 2u);
    EXPECT_EQ(log.sent[0].to.nl_groups, 0x2u);
    EXPECT_TRUE(log.open.empty());
}

TEST_F(EndpointCreate, AFailingStepReleasesEverythingObtainedBeforeIt)
{
    // Each row fails call number at of its kind. The texts are the complete expected output, in
    // order; a failed bind prints one line where the other steps print two.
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
        // A new log also restarts the descriptors at 100, which the kinds "rcvbuf 100" and "bind
        // 100 7001 7" rely on. sys_log still points to the same object.
        log = system_log{};
        log.fail_kind = c.kind;
        log.fail_at = c.at;
        // A non-null start value, so that the null seen below must come from the call.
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
    // The port is refused before the first system call, so there is nothing to release.
    EXPECT_TRUE(log.calls.empty());
}

// Runs without the fixture, so sys_log is null here.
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
        kiro_destroy_handler(nullptr);
    });
    EXPECT_EQ(quiet, "");
}

} // namespace
