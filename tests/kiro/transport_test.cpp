// The netlink transport against a scripted system: what goes into every system call, and
// what comes out of every answer the kernel may give. Real sockets are in the system tests.
#include <kiro.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/le.h"
#include "kiro/diag_text.h"
#include "kiro/transport/sys.h"
#include "support/stdout_capture.h"

namespace {

using kiro::transport::sys_ops;

// What the scripted calls saw and what they answer; one per test.
struct script {
    // Stays -1 until a socket is opened, so a protocol expectation cannot pass without the call.
    int protocol = -1;
    // One entry per call, so a test can also check that the timeout was set exactly once.
    std::vector<timeval> timeouts;
    int nonblock_flags = -1;
    sockaddr_nl bound{};
    std::vector<uint8_t> sent;
    sockaddr_nl sent_to{};
    ssize_t send_result = -2; // -2: the datagram's length
    // Nonzero makes the send fail with this errno, whatever send_result says.
    int send_errno = 0;
    std::vector<uint8_t> datagram; // what recvmsg hands in
    ssize_t recv_result = -2;      // -2: the datagram's (true) length
    // Nonzero makes the receive fail before the buffer, the address or its length is touched.
    int recv_errno = 0;
    // Only the reported length changes with this; the scripted call still writes a whole
    // sockaddr_nl.
    socklen_t recv_namelen = sizeof(sockaddr_nl);
    uint32_t recv_port = 0;
};

// The table's entries are lambdas without captures, so they can reach the running test's script
// only through this pointer. It is set between SetUp and TearDown; a scripted call outside that
// span would dereference null.
script *now = nullptr;

// The entries are positional and must follow the member order of sys_ops. The descriptor is
// ignored throughout, so the tests can pass any non-negative number, such as 3, without opening
// anything.
const sys_ops scripted = {
    [](int, int, int protocol) {
        now->protocol = protocol;
        // An arbitrary descriptor that network_init is expected to hand back unchanged.
        return 42;
    },
    [](int, int, int name, const void *value, socklen_t) {
        // Other options succeed without being recorded, so timeouts holds send timeouts alone.
        if (name == SO_SNDTIMEO)
            now->timeouts.push_back(*static_cast<const timeval *>(value));
        return 0;
    },
    [](int) { return O_RDWR; },
    [](int, int flags) {
        now->nonblock_flags = flags;
        return 0;
    },
    [](int, const sockaddr *addr, socklen_t) {
        // Copied whole, because the caller's address need not outlive the call. The length
        // argument is not looked at, so the caller must pass a full sockaddr_nl.
        std::memcpy(&now->bound, addr, sizeof now->bound);
        return 0;
    },
    [](int, const msghdr *msg, int) -> ssize_t {
        now->sent.clear();
        // The pieces are joined in order, as the kernel would join them, so the tests do not
        // depend on how the sender splits header, frame and pad. The clear above keeps an earlier
        // case's bytes out.
        for (std::size_t i = 0; i < msg->msg_iovlen; ++i) {
            const auto *p = static_cast<const uint8_t *>(msg->msg_iov[i].iov_base);
            now->sent.insert(now->sent.end(), p, p + msg->msg_iov[i].iov_len);
        }
        // Recorded ahead of the failure check, so a refused send still shows its bytes and
        // destination.
        std::memcpy(&now->sent_to, msg->msg_name, sizeof now->sent_to);
        if (now->send_errno != 0) {
            errno = now->send_errno;
            return -1;
        }
        return now->send_result == -2 ? static_cast<ssize_t>(now->sent.size()) : now->send_result;
    },
    [](int, msghdr *msg, int flags) -> ssize_t {
        // Without MSG_TRUNC the kernel returns the number of bytes copied, and a datagram cut to
        // fit would look complete.
        EXPECT_TRUE(flags & MSG_TRUNC);
        if (now->recv_errno != 0) {
            errno = now->recv_errno;
            return -1;
        }
        // Only the first piece is filled, so the receiver has to offer header and frame as one
        // area. The copy stops at its size, while the return value below still gives the
        // datagram's full size, as MSG_TRUNC asks.
        const std::size_t room = msg->msg_iov[0].iov_len;
        std::memcpy(msg->msg_iov[0].iov_base, now->datagram.data(),
                    std::min(room, now->datagram.size()));
        sockaddr_nl from{};
        from.nl_family = AF_NETLINK;
        from.nl_pid = now->recv_port;
        std::memcpy(msg->msg_name, &from, sizeof from);
        msg->msg_namelen = now->recv_namelen;
        return now->recv_result == -2 ? static_cast<ssize_t>(now->datagram.size())
                                      : now->recv_result;
    },
    [](int) { return 0; },
};

// Puts the scripted table in place of the transport's own for the length of one test. Each test
// gets a fresh script, but the cases of a table inside one test share it, so they must reset what
// they check.
class Transport : public ::testing::Test {
protected:
    script s;
    base::scoped_seam<sys_ops> swap{kiro::transport::sys(), scripted};
    void SetUp() override { now = &s; }
    void TearDown() override { now = nullptr; }
};

// A datagram as a sender builds it: header with the stated length, the frame, the pad.
std::vector<uint8_t> datagram(uint32_t stated, std::size_t frame_bytes, std::size_t extra = 0)
{
    // 16 bytes is the netlink header. Everything in it but the length stays zero; the frame counts
    // up from 1, so no early frame byte looks like padding.
    std::vector<uint8_t> d(16 + frame_bytes, 0);
    // The stated length is independent of frame_bytes, which lets a test build a header that lies
    // about its frame.
    base::store_le32(d.data(), stated);
    for (std::size_t i = 0; i < frame_bytes; ++i)
        d[16 + i] = static_cast<uint8_t>(i + 1);
    // Rounds up to a multiple of 4 and then adds extra: a 25-byte frame gives 41, padded to 44,
    // while a 24-byte frame with extra 4 gives 40 + 4, one word too many.
    d.resize(((d.size() + 3) & ~std::size_t{3}) + extra, 0);
    return d;
}

// For 4294968 ms a 32-bit product would be 4294968000 - 4294967296 = 704 microseconds; the
// expected 4294 s and 968000 us need wider arithmetic or a split before multiplying.
TEST_F(Transport, SendTimeoutIsSplitIntoSecondsAndMicroseconds)
{
    struct {
        uint32_t ms;
        long sec, usec;
    } cases[] = {
        {10, 0, 10000},
        {2500, 2, 500000},
        {999, 0, 999000},
        {4294968, 4294, 968000}, // ms * 1000 no longer fits in 32 bits
        {UINT32_MAX, 4294967, 295000},
    };
    for (const auto &c : cases) {
        s.timeouts.clear();
        ASSERT_EQ(network_set_sndtimeo(3, c.ms), 0);
        ASSERT_EQ(s.timeouts.size(), 1u);
        EXPECT_EQ(s.timeouts[0].tv_sec, c.sec) << c.ms;
        EXPECT_EQ(s.timeouts[0].tv_usec, c.usec) << c.ms;
    }
}

// The variable has to be read at every network_init, since the cases change it within one process.
// Values from 0 to 31 are taken; a number outside that range, trailing characters or an empty
// string give the default.
TEST_F(Transport, OpensSocketsOfTheConfiguredProtocol)
{
    const int dflt = kiro::transport::netlink_protocol_default();
    // A value inherited from the shell that runs the tests would otherwise replace the default.
    ASSERT_EQ(unsetenv("KIRO_NETLINK_PROTOCOL"), 0);
    EXPECT_EQ(network_init(), 42);
    EXPECT_EQ(s.protocol, dflt);
    struct {
        const char *value;
        int protocol;
    } cases[] = {
        {"30", 30}, {"0", 0}, {"31", 31}, {"32", dflt}, {"-1", dflt}, {"2x", dflt}, {"", dflt},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(setenv("KIRO_NETLINK_PROTOCOL", c.value, 1), 0);
        network_init();
        EXPECT_EQ(s.protocol, c.protocol) << "\"" << c.value << "\"";
    }
    unsetenv("KIRO_NETLINK_PROTOCOL");
}

// The scripted getter answers O_RDWR, so finding both flags proves that the nonblocking flag is
// added to the existing ones and does not replace them.
TEST_F(Transport, NonblockingAndBindSetWhatTheySay)
{
    ASSERT_EQ(network_set_nonblocking(3), 0);
    EXPECT_EQ(s.nonblock_flags, O_RDWR | O_NONBLOCK);
    ASSERT_EQ(network_bind(3, 7001, 0x7), 0);
    EXPECT_EQ(s.bound.nl_family, AF_NETLINK);
    EXPECT_EQ(s.bound.nl_pid, 7001u);
    EXPECT_EQ(s.bound.nl_groups, 0x7u);
}

// The datagram is 16 header bytes plus the frame, rounded up to 4: 24 gives 40 with no pad, while
// 25, 27 and 28 all give 44.
TEST_F(Transport, SendBuildsOneDatagramOfNlmsgSpaceBytes)
{
    struct {
        uint32_t frame, datagram;
    } cases[] = {{24, 40}, {25, 44}, {27, 44}, {28, 44}, {KIRO_MAX_FRAME, 8232}};
    for (const auto &c : cases) {
        std::vector<uint8_t> frame(c.frame);
        // The high bit keeps every frame byte nonzero, so frame and zero padding cannot be
        // confused.
        for (std::size_t i = 0; i < frame.size(); ++i)
            frame[i] = static_cast<uint8_t>(0x80 | i);
        // The arguments after the size are the destination port, the groups and the sender's own
        // port; the last one ends up at offset 12 of the header.
        ASSERT_EQ(network_send(3, frame.data(), c.frame, 7002, 0, 7001), 0);
        ASSERT_EQ(s.sent.size(), c.datagram) << c.frame;
        EXPECT_EQ(base::load_le32(s.sent.data()), c.frame); // the frame only, not + 16
        EXPECT_EQ(base::load_le16(s.sent.data() + 4), 0);   // type
        EXPECT_EQ(base::load_le16(s.sent.data() + 6), 0);   // flags
        EXPECT_EQ(base::load_le32(s.sent.data() + 8), 0u);  // sequence
        EXPECT_EQ(base::load_le32(s.sent.data() + 12), 7001u);
        EXPECT_TRUE(std::equal(frame.begin(), frame.end(), s.sent.begin() + 16));
        EXPECT_EQ(s.sent_to.nl_family, AF_NETLINK);
        EXPECT_EQ(s.sent_to.nl_pid, 7002u);
        EXPECT_EQ(s.sent_to.nl_groups, 0u);
    }
}

// Each row gives the arguments, the scripted answer and the exact diagnostics. Only the pair of
// port 0 with a group and ECONNREFUSED turns into success; the same send with ENOBUFS fails, and
// so does a refused send to a single port.
TEST_F(Transport, SendFailures)
{
    // 24 bytes make a 40-byte datagram, the buflen in the text of the partly sent case, where the
    // scripted call reports 20.
    const uint8_t frame[24] = {};
    struct {
        const char *name;
        int fd;
        const void *data;
        uint32_t port, groups;
        int err;
        ssize_t result;
        int expected;
        std::vector<std::string> texts;
    } cases[] = {
        {"bad fd",
         -1,
         frame,
         1,
         0,
         0,
         -2,
         -1,
         {"sock_send_netlink(): invalid parameter: Invalid argument\n"}},
        {"null data",
         3,
         nullptr,
         1,
         0,
         0,
         -2,
         -1,
         {"sock_send_netlink(): invalid parameter: Invalid argument\n"}},
        {"refused port",
         3,
         frame,
         9,
         0,
         ECONNREFUSED,
         -2,
         -1,
         {"sendto error: Connection refused\n"}},
        {"queue full",
         3,
         frame,
         9,
         0,
         EAGAIN,
         -2,
         -1,
         {"sendto error: Resource temporarily unavailable\n"}},
        // Without a kernel side, port 0 refuses a group send that the group has received.
        {"group to absent kernel", 3, frame, 0, 0x1, ECONNREFUSED, -2, 0, {}},
        {"group failing otherwise",
         3,
         frame,
         0,
         0x1,
         ENOBUFS,
         -2,
         -1,
         {"sendto error: No buffer space available\n"}},
        {"partly sent",
         3,
         frame,
         9,
         0,
         0,
         20,
         -1,
         {"sendto return 20, buflen:40 \n", "sendto unfinished: Success\n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        s.send_errno = c.err;
        s.send_result = c.result;
        int rc = 0;
        // A short send sets no errno, so the text "Success" in the last case depends on this
        // reset. It also keeps an earlier case's errno from satisfying the check below.
        errno = 0;
        const std::string out = support::capture_stdout(
            [&] { rc = network_send(c.fd, c.data, sizeof frame, c.port, c.groups, 1); });
        EXPECT_EQ(rc, c.expected);
        EXPECT_EQ(bus_test::diag_texts(out), c.texts) << out;
        if (c.err != 0) {
            EXPECT_EQ(errno, c.err); // kept for the caller, across the diagnostic
        }
    }
}

// The 25-byte frame travels in a 44-byte datagram with 3 pad bytes. The length returned is the
// stated one, and the byte after the frame must keep its fill.
TEST_F(Transport, ReceiveTakesOneWellFormedDatagram)
{
    s.datagram = datagram(25, 25);
    s.recv_port = 7002;
    std::vector<uint8_t> buf(KIRO_MAX_FRAME, 0xEE);
    uint32_t len = 0, port = 0;
    ASSERT_EQ(network_receive(3, buf.data(), KIRO_MAX_FRAME, &len, &port), 0);
    EXPECT_EQ(len, 25u);
    EXPECT_EQ(port, 7002u);
    for (std::size_t i = 0; i < 25; ++i)
        ASSERT_EQ(buf[i], i + 1);
    EXPECT_EQ(buf[25], 0xEE); // the pad is not copied
}

TEST_F(Transport, ReceiveRefusesOrReportsEveryOtherAnswer)
{
    struct {
        const char *name;
        std::vector<uint8_t> datagram;
        ssize_t result;
        int err;
        socklen_t namelen;
        int expected;
        uint32_t expected_len;
        std::vector<std::string> texts;
    } cases[] = {
        {"nothing waiting", {}, -2, EAGAIN, 12, -1, 0, {}},
        // The queue overflowed: the caller counts it by errno and receives on.
        {"queue overflowed", {}, -2, ENOBUFS, 12, -1, 0, {}},
        {"receive error", {}, -2, EBADF, 12, -1, 0, {"recv: Bad file descriptor\n"}},
        {"address not netlink", datagram(24, 24), -2, 0, 8, -1, 0, {"recv: Protocol error\n"}},
        {"stray extra word",
         datagram(24, 24, 4),
         -2,
         0,
         12,
         -1,
         24,
         {"recv_len != NLMSG_SPACE(*recv_buflen): Protocol error\n"}},
        {"shorter than a header",
         {1, 2, 3},
         -2,
         0,
         12,
         -1,
         0x030201,
         {"recv_len != NLMSG_SPACE(*recv_buflen): Protocol error\n"}},
        // 0xFFFFFFFD + 19 wraps to 16 in 32 bits, the size of this header-only datagram.
        {"stated length wrapping",
         datagram(0xFFFFFFFDu, 0),
         -2,
         0,
         12,
         -1,
         0xFFFFFFFDu,
         {"recv_len != NLMSG_SPACE(*recv_buflen): Protocol error\n"}},
        // Longer than the caller's buffer: accepted, nothing copied, the caller refuses it.
        {"longer than the buffer", datagram(100, 100), -2, 0, 12, 0, 100, {}},
        // Truncated by the receive area, but MSG_TRUNC reports the true size.
        {"longer than the area", datagram(200, 64), 216, 0, 12, 0, 200, {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        s.datagram = c.datagram;
        s.recv_result = c.result;
        s.recv_errno = c.err;
        s.recv_namelen = c.namelen;
        std::vector<uint8_t> buf(64, 0xEE);
        uint32_t len = 0, port = 0;
        int rc = 0;
        const std::string out = support::capture_stdout([&] {
            rc = network_receive(3, buf.data(), static_cast<uint32_t>(buf.size()), &len, &port);
        });
        EXPECT_EQ(rc, c.expected);
        if (c.err != 0) {
            EXPECT_EQ(errno, c.err);
        }
        EXPECT_EQ(bus_test::diag_texts(out), c.texts) << out;
        EXPECT_EQ(len, c.expected_len);
        EXPECT_EQ(buf, std::vector<uint8_t>(64, 0xEE)); // never written
    }
    uint32_t len = 0, port = 0;
    const std::string out = support::capture_stdout([&] {
        EXPECT_EQ(network_receive(3, nullptr, 10, &len, &port), -1);
        EXPECT_EQ(network_receive(-1, &len, 4, &len, &port), -1);
    });
    EXPECT_EQ(bus_test::diag_texts(out),
              std::vector<std::string>(
                  2, "sock_receive_netlink(): invalid parameter: Invalid argument\n"));
}

TEST_F(Transport, ReceiveNeedsRoomForTheHeaderToo)
{
    if (sizeof(std::size_t) > 4)
        GTEST_SKIP() << "only a 32-bit target cannot add the header to a capacity near 4 GiB";
    // A datagram stated within the capacity, larger than any frame.
    s.datagram = datagram(9000, 9000);
    // Far smaller than the capacity claimed below, so the call must fail before it copies
    // anything. UINT32_MAX - 8 plus the 16 header bytes wraps to 7 in 32 bits, and an allocation
    // of that size would succeed.
    std::vector<uint8_t> buf(16);
    uint32_t len = 0, port = 0;
    int rc = 0;
    const std::string out = support::capture_stdout(
        [&] { rc = network_receive(3, buf.data(), UINT32_MAX - 8, &len, &port); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(
        bus_test::diag_texts(out),
        std::vector<std::string>{
            "sock_receive_netlink(): failed to malloc for rcv_buf: Cannot allocate memory\n"});
}

// A slot is a pointer that init_mutex fills and destroy_mutex sets back to null. Init needs an
// empty slot, and lock and unlock take the mutex itself. No script is needed, as no socket is
// involved.
TEST(TransportLocks, MutexSlotsAreCheckedAndKept)
{
    const network_module &m = g_network_module;
    pthread_mutex_t *slot = nullptr;
    ASSERT_EQ(m.init_mutex(&slot), 0);
    ASSERT_NE(slot, nullptr);
    pthread_mutex_t *const first = slot;
    std::string out = support::capture_stdout([&] {
        EXPECT_EQ(m.init_mutex(&slot), -1);
        EXPECT_EQ(m.init_mutex(nullptr), -1);
        EXPECT_EQ(m.destroy_mutex(nullptr), -1);
        m.send_mutex_lock(nullptr);
        m.send_mutex_unlock(nullptr);
    });
    EXPECT_EQ(slot, first); // the existing mutex stays
    EXPECT_EQ(
        bus_test::diag_texts(out),
        (std::vector<std::string>{"mutex cannot be initialized twice!\n", "mutex is null!\n",
                                  "mutex is null!\n", "mutex is null!\n", "mutex is null!\n"}));
    m.send_mutex_lock(slot);
    // EBUSY shows that the module locked this very mutex and not some other one.
    EXPECT_EQ(pthread_mutex_trylock(slot), EBUSY);
    m.send_mutex_unlock(slot);
    ASSERT_EQ(m.destroy_mutex(&slot), 0);
    EXPECT_EQ(slot, nullptr);
    // The slot's address is valid but the slot is empty, which is reported with another text than
    // a null address.
    out = support::capture_stdout([&] { EXPECT_EQ(m.destroy_mutex(&slot), -1); });
    EXPECT_EQ(bus_test::diag_texts(out),
              std::vector<std::string>{"pthread_mutex_t is null: Invalid argument\n"});
}

// The size check pins the table at twelve pointers, so adding a member breaks the build here. The
// four mutex operations not compared below are exercised in the test above.
TEST(TransportModule, HoldsTheTwelveOperationsInOrder)
{
    const network_module &m = g_network_module;
    EXPECT_EQ(m.network_init, &network_init);
    EXPECT_EQ(m.network_set_nonblocking, &network_set_nonblocking);
    EXPECT_EQ(m.network_set_rcvbuf, &network_set_rcvbuf);
    EXPECT_EQ(m.network_set_sndtimeo, &network_set_sndtimeo);
    EXPECT_EQ(m.network_bind, &network_bind);
    EXPECT_EQ(m.network_send, &network_send);
    EXPECT_EQ(m.network_receive, &network_receive);
    EXPECT_EQ(m.network_release, &network_release);
    static_assert(sizeof(network_module) == 12 * sizeof(void *));
}

} // namespace
