// Address validators, and the socket helpers on loopback. Multicast stays on this host:
// the sender's time-to-live is 0 and its interface is loopback.
#include <talo/net.h>

#include "support/netns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace {

// Dotted text to a network-order value.
uint32_t ip(const char *dotted)
{
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
    return a.s_addr;
}

// ---------------------------------------------------------------- validators

TEST(Validators, AddressClassesAndRanges)
{
    struct {
        const char *addr;
        char cls;
        int valid;
        int multicast;
    } cases[] = {
        {"10.0.0.1", 'A', 1, 0},        {"172.16.0.1", 'B', 1, 0},
        {"192.168.1.1", 'C', 1, 0},     {"224.0.0.1", 'D', 1, 1},
        {"250.0.0.1", 'E', 0, 0},       {"0.1.2.3", 'A', 0, 0},
        {"127.0.0.1", 'A', 0, 0},       {"240.0.0.1", 'E', 0, 0},
        {"239.255.255.255", 'D', 1, 1}, {"223.255.255.255", 'C', 1, 0},
        {"127.255.255.255", 'A', 0, 0}, {"128.0.0.0", 'B', 1, 0},
        {"1.0.0.0", 'A', 1, 0},         {"255.255.255.255", 'E', 0, 0},
        {"191.255.255.255", 'B', 1, 0}, {"126.1.1.1", 'A', 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.addr);
        EXPECT_EQ(ip_network_id(ip(c.addr)), c.cls);
        EXPECT_EQ(valid_ip_addr(ip(c.addr)), c.valid);
        EXPECT_EQ(is_multi_ip(ip(c.addr)), c.multicast);
    }
}

TEST(Validators, Masks)
{
    for (const char *good : {"255.255.255.255", "128.0.0.0", "255.255.255.0", "255.255.254.0",
                             "255.255.255.252", "255.0.0.0"})
        EXPECT_EQ(valid_mask(ip(good)), 1) << good;
    for (const char *bad : {"0.0.0.0", "255.0.255.0", "0.255.255.255", "255.255.255.253",
                            "127.0.0.0", "254.255.255.255", "0.0.0.1"})
        EXPECT_EQ(valid_mask(ip(bad)), 0) << bad;
}

TEST(Validators, AddressAndMaskPairs)
{
    struct {
        const char *addr;
        const char *mask;
        int ok;
    } cases[] = {
        {"192.168.1.10", "255.255.255.0", 1},
        {"192.168.1.0", "255.255.255.0", 0},   // network address
        {"192.168.1.255", "255.255.255.0", 0}, // broadcast address
        {"192.168.1.10", "128.0.0.0", 0},      // the one network bit is set: all ones
        {"10.1.2.3", "255.255.0.0", 1},
        {"10.1.2.3", "128.0.0.0", 0},         // network part zero
        {"198.18.0.1", "255.255.255.254", 0}, // a /31 has no host addresses here
        {"224.0.0.5", "255.255.255.0", 0},    // multicast
        {"127.0.0.5", "255.0.0.0", 0},
        {"0.0.0.5", "255.255.255.0", 0},
        {"198.18.0.1", "255.254.0.0", 1},
        {"198.19.255.254", "255.254.0.0", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(valid_ip_mask_pair(ip(c.addr), ip(c.mask)), c.ok) << c.addr << "/" << c.mask;
}

TEST(Validators, InterfaceSettings)
{
    const uint32_t addr = ip("192.168.1.10"), mask = ip("255.255.255.0");
    const uint32_t gw = ip("192.168.1.1");
    // Rows start from one good setting and change one field, so a -1 points at that field. The MTU
    // range is 576 to 1500 inclusive; 0xFFFFFFFF must fail as a huge unsigned value and not slip
    // through as -1.
    struct {
        uint32_t mtu, addr, mask, gateway;
        int result;
    } cases[] = {
        {1500, addr, mask, gw, 0},
        {576, addr, mask, gw, 0},
        {575, addr, mask, gw, -1},
        {1501, addr, mask, gw, -1},
        {0xFFFFFFFF, addr, mask, gw, -1},
        {1500, addr, mask, 0, 0},                // no gateway
        {1500, addr, mask, ip("10.0.0.1"), 0},   // not compared with the subnet
        {1500, addr, mask, ip("224.0.0.1"), -1}, // multicast gateway
        {1500, addr, mask, ip("127.0.0.1"), -1},
        {1500, ip("224.0.0.1"), mask, gw, -1},
        {1500, ip("250.0.0.1"), mask, gw, -1},
        {1500, addr, ip("255.0.255.0"), gw, -1},
        {1500, ip("192.168.1.0"), mask, gw, -1},
        {1500, ip("192.168.1.255"), mask, gw, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(check_valid_param(c.mtu, c.addr, c.mask, c.gateway), c.result)
            << c.mtu << " " << c.addr << " " << c.mask << " " << c.gateway;
}

TEST(Validators, DomainNames)
{
    const std::string label63(63, 'a');
    // 254 characters: three labels of 63, a dot after each, and one of 62.
    const std::string longest =
        label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b');
    // The length rows below depend on this exact size. Adding "c" makes the last label 63, still
    // legal, so only the total of 255 can cause the refusal. One space gives 255 characters
    // overall and passes, two give 256 and fail.
    ASSERT_EQ(longest.size(), 254u);
    struct {
        std::string name;
        int ok;
    } cases[] = {
        {"example.com", 1},
        {"a", 1},
        {"my_host-1.Example.ORG", 1},
        {longest, 1},
        {longest + "c", 0},  // 255 allowed characters
        {longest + " ", 1},  // trailing white space is skipped
        {longest + "  ", 0}, // but the whole name is over 255
        {"host.example.com \t\n", 1},
        {label63 + ".com", 1},
        {label63 + "a.com", 0}, // a label of 64
        {"com." + label63 + "a", 0},
        {"example.com.", 0}, // trailing dot
        {".example.com", 0}, // leading dot
        {"example..com", 0}, // empty label
        {".", 0},
        {"", 0},
        {"exa mple.com", 0}, // a space inside
        {" example.com", 0}, // leading white space
        {"example.com/path", 0},
        {"ex@mple.com", 0},
        {"bücher.de", 0},
        {"example.com .x", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(valid_domain(c.name.c_str()), c.ok) << "\"" << c.name << "\"";
    // Kept out of the table because a std::string cannot be built from a null pointer.
    EXPECT_EQ(valid_domain(nullptr), 0);
    const std::string huge(100000, 'a');
    EXPECT_EQ(valid_domain(huge.c_str()), 0);
}

// ---------------------------------------------------------------- sockets

int open_descriptors()
{
    // The count includes the "." and ".." entries and the descriptor that opendir itself holds. It
    // therefore means nothing alone and is only good for comparing two calls.
    int n = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dir != nullptr && readdir(dir) != nullptr)
        ++n;
    if (dir != nullptr)
        closedir(dir);
    return n;
}

int socket_type(int fd)
{
    // If getsockopt fails, -1 stays in place and matches neither socket type the tests compare
    // with.
    int type = -1;
    socklen_t len = sizeof type;
    getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len);
    return type;
}

TEST(Sockets, CreateUnboundAndBound)
{
    // Port 0 tells the helper to skip the bind. Had it bound anyway, the kernel would have picked
    // a port and the zero expected below would not hold.
    const int unbound = sock_create_udp(INADDR_LOOPBACK, 0);
    ASSERT_GE(unbound, 0);
    EXPECT_EQ(socket_type(unbound), SOCK_DGRAM);
    EXPECT_EQ(sock_port_get(unbound), 0); // readable, and not bound
    EXPECT_EQ(sock_addr_get(unbound), INADDR_ANY);

    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        SCOPED_TRACE(type);
        const auto create = type == SOCK_DGRAM ? sock_create_udp : sock_create_tcp;
        // Any free port: bind one, then hand its number to the helper.
        const int probe = create(INADDR_LOOPBACK, 0);
        // sin_port stays 0, which makes the kernel choose a free port at bind.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        // The number must be read while the probe is open, and the probe must be closed before the
        // helper binds the same port. The probe never connects, so a TCP port is not held in
        // TIME_WAIT afterwards.
        const uint16_t port = sock_port_get(probe);
        close(probe);

        const int fd = create(INADDR_LOOPBACK, port);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(socket_type(fd), type);
        EXPECT_EQ(sock_port_get(fd), port);
        // Compared without htonl: these helpers take and return addresses in host order, unlike
        // the multicast helpers, which are given network order.
        EXPECT_EQ(sock_addr_get(fd), INADDR_LOOPBACK);

        // The port is taken now: the bind fails and the helper closes its socket.
        const int before = open_descriptors();
        // fd still holds the port here, which is what makes this second bind fail.
        EXPECT_EQ(create(INADDR_LOOPBACK, port), -1);
        EXPECT_EQ(open_descriptors(), before);
        close(fd);
    }
    close(unbound);
}

TEST(Sockets, LocalAddressOfWhatIsNoIpv4Socket)
{
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    int unix_pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, unix_pair), 0);
    // In turn: a descriptor that is no socket, a socket of another family, a negative number and a
    // number that is not open.
    for (int fd : {pipe_fds[0], unix_pair[0], -1, 100000}) {
        SCOPED_TRACE(fd);
        // Failure is reported as all ones because 0 is already a real answer: an unbound socket
        // has port 0 and address INADDR_ANY.
        EXPECT_EQ(sock_port_get(fd), 65535);
        EXPECT_EQ(sock_addr_get(fd), UINT32_MAX);
    }
    for (int fd : {pipe_fds[0], pipe_fds[1], unix_pair[0], unix_pair[1]})
        close(fd);
}

TEST(Sockets, BlockingModeAndBroadcast)
{
    const int fd = sock_create_udp(0, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sock_non_block(fd), 0);
    // The flag is read back from the kernel, so a helper that merely returned 0 would not pass.
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(sock_block(fd), 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);

    EXPECT_EQ(sock_broad_cast(fd), 0);
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, &len), 0);
    EXPECT_EQ(on, 1);
    close(fd);

    // Nothing opens a descriptor between the close and this loop, so the old number cannot have
    // been reused.
    for (int bad : {-1, fd}) { // fd is closed now
        EXPECT_EQ(sock_non_block(bad), -1);
        EXPECT_EQ(sock_block(bad), -1);
        EXPECT_EQ(sock_broad_cast(bad), -1);
    }
}

// A UDP socket bound to any address and a port of the system's choice.
int bound_receiver()
{
    const int fd = sock_create_udp(INADDR_ANY, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    return fd;
}

TEST(Sockets, MulticastMembership)
{
    const uint32_t lo = htonl(INADDR_LOOPBACK);
    const uint32_t group = ip("239.255.77.7");
    const int fd = bound_receiver();
    // Interface first, then the group: the other order names no interface and no group.
    EXPECT_EQ(sock_mcast_group(fd, group, lo), -1);
    // These four calls depend on their order: the repeat fails only because the join took effect,
    // and the second leave only because the first one did.
    EXPECT_EQ(sock_mcast_group(fd, lo, group), 0);
    EXPECT_EQ(sock_mcast_group(fd, lo, group), -1); // already a member
    EXPECT_EQ(sock_mcast_leave_group(fd, lo, group), 0);
    EXPECT_EQ(sock_mcast_leave_group(fd, lo, group), -1); // no longer a member
    EXPECT_EQ(sock_mcast_ttl(-1, 1), -1);
    EXPECT_EQ(sock_mcast_if(-1, lo), -1);
    close(fd);
}

TEST(Sockets, MulticastOnLoopbackStaysOnThisHost)
{
    // Checked before any socket is opened, so skipping leaves nothing to close.
    if (support::under_qemu_user())
        GTEST_SKIP() << "qemu-user does not translate IP_MULTICAST_IF";
    const uint32_t lo = htonl(INADDR_LOOPBACK);
    const uint32_t group = ip("239.255.77.7");
    const int receiver = bound_receiver();
    ASSERT_EQ(sock_mcast_group(receiver, lo, group), 0);

    const int sender = sock_create_udp(0, 0);
    // Both options must be set before sendto, since they decide how far the datagram travels and
    // which interface it leaves by. The receiver joined on that same interface.
    ASSERT_EQ(sock_mcast_ttl(sender, 0), 0);
    ASSERT_EQ(sock_mcast_if(sender, lo), 0);
    // Starts at a value other than the expected 0, so the check proves that getsockopt wrote it.
    unsigned char ttl = 99;
    socklen_t len = sizeof ttl;
    ASSERT_EQ(getsockopt(sender, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len), 0);
    EXPECT_EQ(ttl, 0);
    in_addr via{};
    // getsockopt overwrites len with the size it stored, one byte for the TTL, so it is set again
    // for the larger in_addr.
    len = sizeof via;
    ASSERT_EQ(getsockopt(sender, IPPROTO_IP, IP_MULTICAST_IF, &via, &len), 0);
    EXPECT_EQ(via.s_addr, lo);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = group;
    // sock_port_get returns host order, while sockaddr_in needs network order.
    to.sin_port = htons(sock_port_get(receiver));
    ASSERT_EQ(sendto(sender, "m", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 1);
    pollfd p{receiver, POLLIN, 0};
    // Waiting at most five seconds turns a lost datagram into a failure; recv alone would block
    // forever.
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char got = 0;
    EXPECT_EQ(recv(receiver, &got, 1, 0), 1);
    EXPECT_EQ(got, 'm');
    close(sender);
    close(receiver);
}

TEST(Sockets, FdAddTakesOnlyWhatTheSetHolds)
{
    // An accepted descriptor returns the larger of the two numbers: 5 with 3 gives 5, 5 with 9
    // gives 9. A refused one returns max_fd unchanged. Descriptor 0 is refused like a negative
    // one, and 1023 is the last that fits an fd_set of 1024.
    struct {
        int fd, max_fd, result;
        bool set;
    } cases[] = {
        {5, 3, 5, true},  {5, 9, 9, true},   {1, 0, 1, true},     {1023, 7, 1023, true},
        {0, 4, 4, false}, {-1, 4, 4, false}, {1024, 4, 4, false}, {100000, 4, 4, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fd);
        fd_set set;
        FD_ZERO(&set);
        EXPECT_EQ(sock_fd_add(c.fd, c.max_fd, &set), c.result);
        int bits = 0;
        // Counting the whole set also catches a stray bit, which testing c.fd alone would miss.
        // For refused descriptors the count must be 0, and FD_ISSET is not called with an index
        // outside the set.
        for (int i = 0; i < FD_SETSIZE; ++i)
            bits += FD_ISSET(i, &set) ? 1 : 0;
        EXPECT_EQ(bits, c.set ? 1 : 0);
        if (c.set) {
            EXPECT_TRUE(FD_ISSET(c.fd, &set));
        }
    }
    // Without a set nothing is added, so the result stays 3 although 5 is larger.
    EXPECT_EQ(sock_fd_add(5, 3, nullptr), 3);
}

TEST(Sockets, PacketSocketArgumentsAreChecked)
{
    // Only what needs no privileges and no interface; the system test binds for real.
    EXPECT_EQ(sock_bind_to_device(-1, 0x0806, "lo"), -1);
    // A real open socket, so the two failures below come from the interface name and not from the
    // descriptor.
    const int fd = sock_create_udp(0, 0);
    EXPECT_EQ(sock_bind_to_device(fd, 0x0806, nullptr), -1);
    EXPECT_EQ(sock_bind_to_device(fd, 0x0806, "no-such-if0"), -1);
    close(fd);
    EXPECT_EQ(sock_create_raw(0x0806, nullptr), -1);
}

} // namespace
