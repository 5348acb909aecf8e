// arpping and the packet-socket helpers against a real peer: two network namespaces made
// for the test, joined by two veth pairs. Everything runs inside them, on threads that
// enter one namespace each; nothing reaches the machine's own interfaces.
//
//   probe namespace                         peer namespace
//   veth-probe-13  198.18.0.1/24  <---->  peer0  198.18.0.2/24
//   probe-other    198.18.1.1/24  <---->  peer1  198.18.1.2/24
//   fifteen-chars15 <-> fifteen-peer (no addresses; a name of the longest length)
#include <talo/clock.h>
#include <talo/net.h>

#include "support/netns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using mac = std::array<uint8_t, 6>;

constexpr mac probe_mac = {0x02, 0x18, 0, 0, 0, 0x01};
constexpr mac peer0_mac = {0x02, 0x18, 0, 0, 0, 0x02};
constexpr mac other_mac = {0x02, 0x18, 0, 0, 1, 0x01};
constexpr mac peer1_mac = {0x02, 0x18, 0, 0, 1, 0x02};
constexpr const char *probe_if = "veth-probe-13"; // 13 characters, the most arpping takes

uint32_t ip(const char *dotted)
{
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

const uint32_t probe_ip = ip("198.18.0.1");
const uint32_t peer0_ip = ip("198.18.0.2");
const uint32_t unused_ip = ip("198.18.0.99");

std::string mac_text(const mac &m)
{
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
                  m[5]);
    return text;
}

// The two namespaces and their links, shared by every test of the program.
struct network {
    support::named_netns probe{"arp-probe"};
    support::named_netns peer{"arp-peer"};
    std::string why;

    bool build()
    {
        if (!probe.ok() || !peer.ok()) {
            why = "cannot create network namespaces with ip netns (root and iproute2 needed)";
            return false;
        }
        const std::string p = probe.name(), q = peer.name();
        const std::vector<std::string> commands = {
            "ip link add veth-probe-13 netns " + p + " type veth peer name peer0 netns " + q,
            "ip link add probe-other netns " + p + " type veth peer name peer1 netns " + q,
            "ip -n " + p + " link add fifteen-chars15 type veth peer name fifteen-peer",
            "ip -n " + p + " link set veth-probe-13 address " + mac_text(probe_mac),
            "ip -n " + p + " link set probe-other address " + mac_text(other_mac),
            "ip -n " + q + " link set peer0 address " + mac_text(peer0_mac),
            "ip -n " + q + " link set peer1 address " + mac_text(peer1_mac),
            "ip -n " + p + " addr add 198.18.0.1/24 dev veth-probe-13",
            "ip -n " + p + " addr add 198.18.1.1/24 dev probe-other",
            "ip -n " + q + " addr add 198.18.0.2/24 dev peer0",
            "ip -n " + q + " addr add 198.18.1.2/24 dev peer1",
        };
        for (const auto &c : commands) {
            if (support::run_command(c + " >/dev/null 2>&1") != 0) {
                why = "cannot set up the test network: " + c;
                return false;
            }
        }
        for (const char *dev : {"veth-probe-13", "probe-other", "fifteen-chars15", "fifteen-peer"})
            support::run_command("ip -n " + p + " link set " + dev + " up");
        for (const char *dev : {"peer0", "peer1"})
            support::run_command("ip -n " + q + " link set " + dev + " up");
        return true;
    }
};

// Runs fn on a thread inside ns and hands back its result.
template <typename Fn> auto in_netns(const support::named_netns &ns, Fn fn)
{
    using result = decltype(fn());
    std::packaged_task<result()> task([&ns, fn] {
        std::string why;
        if (!ns.enter(&why)) {
            ADD_FAILURE() << why;
            return result{};
        }
        return fn();
    });
    auto future = task.get_future();
    std::thread(std::move(task)).join();
    return future.get();
}

// ---------------------------------------------------------------- frames

using arp_frame = std::array<uint8_t, 42>;

arp_frame make_arp(uint16_t op, const mac &sender_mac, uint32_t sender_ip, uint32_t target_ip)
{
    arp_frame f{};
    std::memset(&f[0], 0xFF, 6);
    std::memcpy(&f[6], sender_mac.data(), 6);
    const uint8_t fixed[] = {0x08,
                             0x06,
                             0x00,
                             0x01,
                             0x08,
                             0x00,
                             6,
                             4,
                             static_cast<uint8_t>(op >> 8),
                             static_cast<uint8_t>(op)};
    std::memcpy(&f[12], fixed, sizeof fixed);
    std::memcpy(&f[22], sender_mac.data(), 6);
    std::memcpy(&f[28], &sender_ip, 4);
    std::memcpy(&f[38], &target_ip, 4);
    return f;
}

bool is_request_for(const std::vector<uint8_t> &f, uint32_t target)
{
    return f.size() >= 42 && f[20] == 0 && f[21] == 1 && std::memcmp(&f[38], &target, 4) == 0;
}

// A thread in the peer namespace with packet sockets on peer0 and peer1. It records the
// ARP requests for one address that reach each link, and may answer the first one with
// frames of its own, sent on a link it chooses.
class peer_agent {
public:
    struct injection {
        int link; // 0: peer0, 1: peer1
        arp_frame frame;
        std::chrono::milliseconds delay_after_previous;
    };

    peer_agent(const support::named_netns &peer, uint32_t target,
               std::vector<injection> injections = {})
        : target_(target), injections_(std::move(injections))
    {
        auto ready = ready_.get_future();
        thread_ = std::thread([this, &peer] { run(peer); });
        ready.wait();
    }
    ~peer_agent() { stop(); }

    // Stops listening after a grace time for frames still on their way.
    void stop()
    {
        if (!thread_.joinable())
            return;
        std::this_thread::sleep_for(100ms);
        stop_ = true;
        thread_.join();
    }

    // Requests seen on each link; valid after stop().
    const std::vector<std::vector<uint8_t>> &requests(int link) const { return requests_[link]; }

private:
    void run(const support::named_netns &peer)
    {
        std::string why;
        int fds[2] = {-1, -1};
        if (peer.enter(&why)) {
            fds[0] = sock_create_raw(ETH_P_ARP, "peer0");
            fds[1] = sock_create_raw(ETH_P_ARP, "peer1");
        }
        EXPECT_GE(fds[0], 0) << why;
        EXPECT_GE(fds[1], 0) << why;
        ready_.set_value();
        bool injected = false;
        while (!stop_ && fds[0] >= 0 && fds[1] >= 0) {
            pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
            if (poll(p, 2, 10) <= 0)
                continue;
            for (int link = 0; link < 2; ++link) {
                if ((p[link].revents & POLLIN) == 0)
                    continue;
                std::vector<uint8_t> frame(128);
                const ssize_t n = recv(fds[link], frame.data(), frame.size(), 0);
                frame.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
                if (!is_request_for(frame, target_))
                    continue;
                requests_[link].push_back(frame);
                if (!injected) {
                    injected = true;
                    inject(fds);
                }
            }
        }
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }

    void inject(const int fds[2])
    {
        for (const auto &i : injections_) {
            std::this_thread::sleep_for(i.delay_after_previous);
            EXPECT_EQ(send(fds[i.link], i.frame.data(), i.frame.size(), 0), 42);
        }
    }

    uint32_t target_;
    std::vector<injection> injections_;
    std::promise<void> ready_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::vector<std::vector<uint8_t>> requests_[2];
};

// ---------------------------------------------------------------- fixture

class Arp : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (support::under_qemu_user()) {
            skip_reason_ = "qemu-user does not translate network namespaces or packet sockets";
            return;
        }
        if (geteuid() != 0) {
            skip_reason_ = "network namespaces and packet sockets need root";
            return;
        }
        net_ = std::make_unique<network>();
        if (!net_->build())
            skip_reason_ = net_->why;
    }
    static void TearDownTestSuite() { net_.reset(); }

    void SetUp() override
    {
        if (!skip_reason_.empty())
            GTEST_SKIP() << skip_reason_;
    }

    const support::named_netns &probe_ns() const { return net_->probe; }
    const support::named_netns &peer_ns() const { return net_->peer; }

    // arpping from the probe namespace; the time it took lands in *took_ms.
    int probe(uint32_t test_addr, const uint8_t *safe_mac, const char *ifname, uint32_t timeout_ms,
              int64_t *took_ms = nullptr)
    {
        return in_netns(probe_ns(), [=] {
            const int64_t start = sarv_get_us();
            const int result =
                arpping(test_addr, safe_mac, probe_ip, probe_mac.data(), ifname, timeout_ms);
            if (took_ms != nullptr)
                *took_ms = (sarv_get_us() - start) / 1000;
            return result;
        });
    }

    static inline std::unique_ptr<network> net_;
    static inline std::string skip_reason_;
};

// ---------------------------------------------------------------- arpping

TEST_F(Arp, PeerAnswersForItsOwnAddress)
{
    peer_agent agent(peer_ns(), peer0_ip);
    EXPECT_EQ(probe(peer0_ip, nullptr, probe_if, 2000), 0);
    agent.stop();

    // Exactly one request, on the probed link, laid out as an Ethernet ARP request.
    ASSERT_EQ(agent.requests(0).size(), 1u);
    EXPECT_TRUE(agent.requests(1).empty());
    std::vector<uint8_t> expected(60, 0);
    const arp_frame head = make_arp(1, probe_mac, probe_ip, peer0_ip);
    std::memcpy(expected.data(), head.data(), head.size());
    EXPECT_EQ(agent.requests(0)[0], expected);
}

TEST_F(Arp, UnusedAddressTimesOut)
{
    peer_agent agent(peer_ns(), unused_ip);
    int64_t took_ms = 0;
    EXPECT_EQ(probe(unused_ip, nullptr, probe_if, 300, &took_ms), 1);
    EXPECT_GE(took_ms, 250);
    agent.stop();
    EXPECT_EQ(agent.requests(0).size(), 1u);
}

TEST_F(Arp, ReplyFromSafeMacDoesNotCount)
{
    // The reply ends the probe either way; only the hardware address it came from differs.
    struct {
        const mac *safe;
        int result;
    } cases[] = {{&peer0_mac, 1}, {&probe_mac, 0}, {nullptr, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.safe != nullptr ? mac_text(*c.safe) : "no safe MAC");
        int64_t took_ms = 0;
        EXPECT_EQ(probe(peer0_ip, c.safe != nullptr ? c.safe->data() : nullptr, probe_if, 10000,
                        &took_ms),
                  c.result);
        EXPECT_LT(took_ms, 5000);
    }
}

TEST_F(Arp, ZeroTimeOutSendsOneRequest)
{
    peer_agent agent(peer_ns(), unused_ip);
    int64_t took_ms = 0;
    EXPECT_EQ(probe(unused_ip, nullptr, probe_if, 0, &took_ms), 1);
    EXPECT_LT(took_ms, 1000);
    agent.stop();
    EXPECT_EQ(agent.requests(0).size(), 1u);
}

TEST_F(Arp, RefusesWhatItCannotSendAndSendsNothing)
{
    // "veth-probe-13x" cut to the 13 characters of the socket address would be the probed
    // link itself; a probe there answers for another interface than the one asked for.
    peer_agent agent(peer_ns(), peer0_ip);
    EXPECT_EQ(probe(peer0_ip, nullptr, "veth-probe-13x", 500), 1);
    EXPECT_EQ(probe(peer0_ip, nullptr, "fifteen-chars15", 500), 1);
    EXPECT_EQ(probe(peer0_ip, nullptr, nullptr, 500), 1);
    EXPECT_EQ(probe(peer0_ip, nullptr, "no-such-if", 500), 1);
    EXPECT_EQ(probe(peer0_ip, nullptr, "", 500), 1);
    EXPECT_EQ(in_netns(probe_ns(),
                       [] { return arpping(peer0_ip, nullptr, probe_ip, nullptr, probe_if, 500); }),
              1);
    agent.stop();
    EXPECT_TRUE(agent.requests(0).empty());
}

TEST_F(Arp, CountsOnlyRepliesOnTheProbedInterface)
{
    // Nobody uses the address; the peer forges a reply for it on one link or the other.
    struct {
        int link;
        int result;
    } cases[] = {{1, 1}, {0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.link);
        const auto forged = make_arp(2, c.link == 0 ? peer0_mac : peer1_mac, unused_ip, probe_ip);
        peer_agent agent(peer_ns(), unused_ip, {{c.link, forged, 0ms}});
        EXPECT_EQ(probe(unused_ip, nullptr, probe_if, 500), c.result);
    }
}

TEST_F(Arp, OtherFramesDoNotShortenTheWait)
{
    // 2000 replies for another address on the other link, then the conflicting reply 600 ms
    // later: the probe waits its whole 1500 ms for it however many frames came first.
    const auto unrelated = make_arp(2, peer1_mac, ip("198.18.1.77"), ip("198.18.1.1"));
    const auto reply = make_arp(2, peer0_mac, unused_ip, probe_ip);
    std::vector<peer_agent::injection> frames(2000, {1, unrelated, 0ms});
    frames.push_back({0, reply, 600ms});
    peer_agent agent(peer_ns(), unused_ip, frames);
    int64_t took_ms = 0;
    EXPECT_EQ(probe(unused_ip, nullptr, probe_if, 1500, &took_ms), 0);
    EXPECT_GE(took_ms, 550);
}

TEST_F(Arp, AFloodStillEndsAtTheTimeOut)
{
    // Frames that are not the answer keep coming, one a millisecond, well past the time-out.
    const auto other = make_arp(2, peer0_mac, ip("198.18.0.77"), probe_ip);
    peer_agent agent(peer_ns(), unused_ip,
                     std::vector<peer_agent::injection>(700, {0, other, 1ms}));
    int64_t took_ms = 0;
    EXPECT_EQ(probe(unused_ip, nullptr, probe_if, 300, &took_ms), 1);
    EXPECT_GE(took_ms, 290);
    EXPECT_LT(took_ms, 1000);
}

TEST_F(Arp, LongTimeOutIsClampedNotEndless)
{
    // 2^31 ms and more would be a negative poll() wait. Another frame comes first, then the
    // reply: a probe that took its wait for negative would give up at the first frame.
    const auto other = make_arp(2, peer0_mac, ip("198.18.0.77"), probe_ip);
    const auto reply = make_arp(2, peer0_mac, unused_ip, probe_ip);
    for (uint32_t timeout : {0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(timeout);
        peer_agent agent(peer_ns(), unused_ip, {{0, other, 0ms}, {0, reply, 50ms}});
        EXPECT_EQ(probe(unused_ip, nullptr, probe_if, timeout), 0);
    }
}

// ---------------------------------------------------------------- packet sockets

int open_descriptors()
{
    int n = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dir != nullptr && readdir(dir) != nullptr)
        ++n;
    if (dir != nullptr)
        closedir(dir);
    return n;
}

int bound_index(int fd)
{
    sockaddr_ll link{};
    socklen_t len = sizeof link;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&link), &len) != 0)
        return -1;
    EXPECT_EQ(link.sll_protocol, htons(ETH_P_ARP));
    return link.sll_ifindex;
}

TEST_F(Arp, RawSocketsBindToTheNamedInterface)
{
    struct result {
        int index_13, index_15, index_cut, wanted_13, wanted_15, unknown;
        int leaked;
    };
    const result r = in_netns(probe_ns(), [] {
        result out{};
        const std::string cut = "fifteen-chars15-and-a-long-tail" + std::string(200, 'x');
        const int fd13 = sock_create_raw(ETH_P_ARP, probe_if);
        const int fd15 = sock_create_raw(ETH_P_ARP, "fifteen-chars15");
        const int fd_cut = sock_create_raw(ETH_P_ARP, cut.c_str());
        out.index_13 = bound_index(fd13);
        out.index_15 = bound_index(fd15);
        out.index_cut = bound_index(fd_cut);
        out.wanted_13 = static_cast<int>(if_nametoindex(probe_if));
        out.wanted_15 = static_cast<int>(if_nametoindex("fifteen-chars15"));
        for (int fd : {fd13, fd15, fd_cut})
            if (fd >= 0)
                close(fd);
        const int before = open_descriptors();
        out.unknown = sock_create_raw(ETH_P_ARP, "no-such-if0");
        out.leaked = open_descriptors() - before;
        return out;
    });
    EXPECT_GT(r.wanted_13, 0);
    EXPECT_EQ(r.index_13, r.wanted_13);
    EXPECT_GT(r.wanted_15, 0);
    EXPECT_EQ(r.index_15, r.wanted_15);
    EXPECT_EQ(r.index_cut, r.wanted_15); // a longer name is cut to the 15 a name holds
    EXPECT_EQ(r.unknown, -1);
    EXPECT_EQ(r.leaked, 0);
}

} // namespace
