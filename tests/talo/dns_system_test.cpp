// The resolver against real servers, in a private network namespace that holds nothing but
// its loopback interface: dnsmasq on 127.0.0.2 with a configuration the test writes, and
// two scripted servers on 127.0.0.3 and 127.0.0.4 for the answers no real server gives on
// request (error codes, strays, forgeries, duplicates, silence). The event loop runs on
// its own thread, as in an application; the built-in servers are loopback addresses.
// Every wait is bounded by a generous deadline; no check depends on an idle machine.
#include <talo/dns.h>
#include <talo/loop.h>

#include "talo/dns/dns_internal.h"
#include "talo/dns/resolver_state.h"

#include "base/unique_fd.h"
#include "support/dns_message.h"
#include "support/dns_servers.h"
#include "support/netns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using support::answers;
using support::bound_udp;
using support::bytes;
using support::datagram;
using support::dns_message;
using support::dnsmasq_server;
using support::ipv4;
using support::rcode;
using support::reply;
using support::script;
using support::scripted_server;
using support::socket_address;
using clock_type = std::chrono::steady_clock;

const uint32_t dnsmasq_ip = ipv4("127.0.0.2");
const uint32_t server_a_ip = ipv4("127.0.0.3");
const uint32_t server_b_ip = ipv4("127.0.0.4");
// Nothing listens here: a query sent to it is never answered.
const uint32_t silent_ip = ipv4("127.0.0.5");
// Not reachable at all from a namespace that has only loopback: sending fails.
const uint32_t unreachable_ip = ipv4("198.18.0.1");

// ---------------------------------------------------------------- the test world

struct world_state {
    std::string skip;         // why no test can run here
    std::string dnsmasq_skip; // why the dnsmasq tests cannot
    std::unique_ptr<scripted_server> a, b;
    std::unique_ptr<dnsmasq_server> dnsmasq;
};

world_state &world()
{
    static world_state w;
    return w;
}

std::string wake_path()
{
    return "/tmp/inet_triger_" + std::to_string(getpid());
}

// The namespace, the loop and the servers, once for the program. The namespace must be
// entered before any thread starts, so that every thread and child lives in it.
class dns_environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Read when the resolver first needs its built-in pair (BuiltinPairFromEnvironment).
        setenv("TALO_DNS_SERVERS", "127.0.0.98,127.0.0.99", 1);
        world_state &w = world();
        if (!support::enter_private_netns(&w.skip))
            return;
        unlink(wake_path().c_str());
        ASSERT_EQ(inet_init(), 0);
        std::thread(inet_start_loop).detach();
        ASSERT_EQ(dns_list_init(), 0);
        w.a = std::make_unique<scripted_server>(server_a_ip, ipv4("127.0.0.9"));
        w.b = std::make_unique<scripted_server>(server_b_ip, ipv4("127.0.0.10"));
        if (!w.a->ok() || !w.b->ok()) {
            w.skip = "cannot bind the scripted servers to port 53 in the namespace";
            return;
        }
        w.dnsmasq = std::make_unique<dnsmasq_server>();
        if (!w.dnsmasq->start(dnsmasq_ip, &w.dnsmasq_skip))
            w.dnsmasq.reset();
    }
    void TearDown() override
    {
        world_state &w = world();
        w.dnsmasq.reset();
        w.a.reset();
        w.b.reset();
        if (w.skip.empty())
            unlink(wake_path().c_str());
    }
};

const auto *const environment = ::testing::AddGlobalTestEnvironment(new dns_environment);

// The provider the tests register: the servers in `provided`, or its failure.
std::array<std::atomic<uint32_t>, 3> provided;
std::atomic<int> provider_result{0};

int test_provider(uint32_t *first, uint32_t *second, uint32_t *third)
{
    *first = provided[0];
    *second = provided[1];
    *third = provided[2];
    return provider_result;
}

void provide(uint32_t first, uint32_t second = 0, uint32_t third = 0)
{
    provided[0] = first;
    provided[1] = second;
    provided[2] = third;
}

// The resolver's seam in the tests: the built-in pair and an uptime the test moves on.
std::array<std::atomic<uint32_t>, 2> builtin;
std::atomic<int> builtin_count{0};
std::atomic<int32_t> uptime_offset{0};
bool (*real_random_bytes)(void *, std::size_t) = nullptr;

int32_t test_uptime()
{
    return 1000 + uptime_offset; // a fixed start: stored addresses age only when told
}

bool test_random_bytes(void *buf, std::size_t len)
{
    return real_random_bytes(buf, len);
}

int test_builtin_servers(std::span<uint32_t, 2> out)
{
    out[0] = builtin[0];
    out[1] = builtin[1];
    return builtin_count;
}

constexpr talo::dns::sys_ops test_sys = {test_uptime, test_random_bytes, test_builtin_servers};

// ---------------------------------------------------------------- outcomes

// The outcomes of the requests made with one user value, each recorded with whether it
// came during the dns_query_start() call (on the caller's thread) or later from the loop.
// Every record it started is freed when it goes, so no callback outlives it.
class outcomes {
public:
    struct event {
        bool ok;
        uint32_t addr;
        int code;
        bool during_call;
    };

    ~outcomes()
    {
        for (const auto &name : names_)
            dns_query_free(name.c_str(), on_ok, on_fail, this);
    }

    void start(const std::string &name)
    {
        names_.insert(name);
        {
            std::lock_guard lock(mutex_);
            caller_ = std::this_thread::get_id();
        }
        dns_query_start(name.c_str(), on_ok, on_fail, this);
    }
    int stop(const std::string &name) { return dns_query_stop(name.c_str(), on_ok, on_fail, this); }
    int free(const std::string &name) { return dns_query_free(name.c_str(), on_ok, on_fail, this); }

    bool wait_for(std::size_t n, std::chrono::milliseconds within = 3000ms)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, within, [&] { return events_.size() >= n; });
    }
    std::vector<event> events()
    {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The single outcome so far; fails the test when there is not exactly one.
    event only()
    {
        const auto e = events();
        EXPECT_EQ(e.size(), 1u);
        return e.empty() ? event{false, 0, -1, false} : e.back();
    }

    static void on_ok(uint32_t addr, void *user)
    {
        static_cast<outcomes *>(user)->add(true, addr, 0);
    }
    static void on_fail(void *user, int code)
    {
        static_cast<outcomes *>(user)->add(false, 0, code);
    }

private:
    void add(bool ok, uint32_t addr, int code)
    {
        std::lock_guard lock(mutex_);
        events_.push_back({ok, addr, code, std::this_thread::get_id() == caller_});
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<event> events_;
    std::set<std::string> names_;
    std::thread::id caller_;
};

// Waits until pred holds, at most `within`.
template <typename Pred> bool eventually(Pred pred, std::chrono::milliseconds within = 3000ms)
{
    for (auto until = clock_type::now() + within; clock_type::now() < until;) {
        if (pred())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

// True when this thread can take the resolver's lock within a while: no path of the
// answer handler left it held on the loop thread.
bool resolver_lock_free()
{
    return eventually([] {
        pthread_mutex_t &m = talo::dns::state().lock.native();
        if (pthread_mutex_trylock(&m) != 0)
            return false;
        pthread_mutex_unlock(&m);
        return true;
    });
}

class DnsSystem : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!world().skip.empty())
            GTEST_SKIP() << world().skip;
        if (real_random_bytes == nullptr)
            real_random_bytes = talo::dns::sys()->random_bytes;
        seam_.emplace(talo::dns::sys(), test_sys);
        uptime_offset = 0;
        builtin_count = 0;
        provider_result = 0;
        provide(server_a_ip);
        register_get_dns_server_handle(test_provider);
        a().reset();
        b().reset();
    }
    void TearDown() override
    {
        if (world().skip.empty()) {
            a().reset();
            b().reset();
        }
    }

    static scripted_server &a() { return *world().a; }
    static scripted_server &b() { return *world().b; }

    std::optional<base::scoped_seam<talo::dns::sys_ops>> seam_;
};

class DnsRealServer : public DnsSystem {
protected:
    void SetUp() override
    {
        DnsSystem::SetUp();
        if (IsSkipped())
            return;
        if (world().dnsmasq == nullptr)
            GTEST_SKIP() << world().dnsmasq_skip;
        provide(dnsmasq_ip);
    }
};

// The question section a query for name carries.
bytes question_of(const std::string &name)
{
    return support::dns_question_section(dns_message(0).question(name).build());
}

std::set<uint32_t> addresses(std::initializer_list<const char *> dotted)
{
    std::set<uint32_t> s;
    for (const char *d : dotted)
        s.insert(ipv4(d));
    return s;
}

// ---------------------------------------------------------------- requests answered at once

TEST_F(DnsSystem, RefusedAtOnce)
{
    const std::string name128 = std::string(124, 'a') + ".com";
    struct refusal {
        const char *what;
        const char *name;
        bool with_success;
        int provider; // 0 works, 1 none registered, 2 fails, 3 gives only zeros
        int code;
    } cases[] = {
        {"null name", nullptr, true, 0, DNS_ERR_BAD_REQUEST},
        {"null success callback", "one.test", false, 0, DNS_ERR_BAD_REQUEST},
        {"name of 128 characters", name128.c_str(), true, 0, DNS_ERR_BAD_REQUEST},
        {"no provider", "one.test", true, 1, DNS_ERR_NO_SERVER},
        {"provider fails", "one.test", true, 2, DNS_ERR_NO_SERVER},
        {"provider gives no server", "one.test", true, 3, DNS_ERR_NO_SERVER},
    };
    for (const auto &c : cases) {
        register_get_dns_server_handle(c.provider == 1 ? nullptr : test_provider);
        provider_result = c.provider == 2 ? -1 : 0;
        provide(c.provider == 3 ? 0 : server_a_ip);
        outcomes log;
        dns_query_start(c.name, c.with_success ? outcomes::on_ok : nullptr, outcomes::on_fail,
                        &log);
        const auto e = log.events();
        ASSERT_EQ(e.size(), 1u) << c.what;
        EXPECT_FALSE(e[0].ok) << c.what;
        EXPECT_EQ(e[0].code, c.code) << c.what;
        // A null failure callback is never called.
        dns_query_start(c.name, c.with_success ? outcomes::on_ok : nullptr, nullptr, &log);
        EXPECT_EQ(log.events().size(), 1u) << c.what;
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(a().queries().empty()) << "a refused request sent a query";
}

TEST_F(DnsSystem, DottedAddresses)
{
    a().set_script(answers({ipv4("198.18.7.7")}));
    outcomes now;
    now.start("192.168.1.20");
    const auto e = now.only();
    EXPECT_TRUE(e.ok && e.during_call);
    EXPECT_EQ(e.addr, ipv4("192.168.1.20"));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(a().queries().empty());

    // 127.x and 0.x are names like any other and go to the servers.
    for (const char *name : {"127.0.0.1", "0.0.0.0"}) {
        a().reset();
        a().set_script(answers({ipv4("198.18.7.7")}));
        outcomes later;
        later.start(name);
        ASSERT_TRUE(later.wait_for(1)) << name;
        const auto l = later.only();
        EXPECT_TRUE(l.ok && !l.during_call) << name;
        EXPECT_EQ(l.addr, ipv4("198.18.7.7")) << name;
        ASSERT_EQ(a().queries().size(), 1u) << name;
        EXPECT_EQ(support::dns_question_section(a().queries()[0]), question_of(name));
    }
}

// ---------------------------------------------------------------- the query on the wire

TEST_F(DnsSystem, QueryDatagram)
{
    a().set_script(answers({ipv4("198.18.7.8")}));
    outcomes log;
    log.start("abcd/path");
    ASSERT_TRUE(log.wait_for(1));
    EXPECT_TRUE(log.only().ok);
    ASSERT_EQ(a().queries().size(), 1u);
    const bytes q = a().queries()[0];
    ASSERT_EQ(q.size(), 22u);
    EXPECT_EQ(bytes(q.begin() + 2, q.begin() + 12), (bytes{0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(support::dns_question_section(q), question_of("abcd"));

    // The longest name a request takes.
    const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b');
    ASSERT_EQ(longest.size(), std::size_t{DNS_MAX_NAME});
    a().reset();
    a().set_script(answers({ipv4("198.18.7.9")}));
    log.start(longest);
    ASSERT_TRUE(log.wait_for(2));
    EXPECT_TRUE(log.events()[1].ok);
    ASSERT_EQ(a().queries().size(), 1u);
    EXPECT_EQ(a().queries()[0].size(), longest.size() + 18);
}

std::atomic<int> random_calls{0};

bool fixed_random_bytes(void *buf, std::size_t len)
{
    ++random_calls;
    if (len != 2)
        return false;
    const uint16_t id = 0xBEEF;
    std::memcpy(buf, &id, 2);
    return true;
}

bool no_random_bytes(void *, std::size_t)
{
    return false;
}

TEST_F(DnsSystem, Identifiers)
{
    {
        const talo::dns::sys_ops fixed = {test_uptime, fixed_random_bytes, test_builtin_servers};
        base::scoped_seam swap(talo::dns::sys(), fixed);
        outcomes log;
        log.start("fixed.test");
        ASSERT_TRUE(eventually([] { return a().queries().size() == 1; }));
        EXPECT_EQ(support::dns_id(a().queries()[0]), 0xBEEF);
        EXPECT_EQ(random_calls, 1);
    }
    {
        // Without random identifiers nothing is sent.
        const talo::dns::sys_ops none = {test_uptime, no_random_bytes, test_builtin_servers};
        base::scoped_seam swap(talo::dns::sys(), none);
        a().reset();
        outcomes log;
        log.start("norandom.test");
        const auto e = log.only();
        EXPECT_TRUE(!e.ok && e.during_call);
        EXPECT_EQ(e.code, DNS_ERR_SEND);
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(a().queries().empty());
    }
    // Every restart sends a new query: its identifier is not the last one plus one.
    a().reset();
    outcomes log;
    constexpr int n = 24;
    for (int i = 0; i < n; ++i)
        log.start("random.test");
    ASSERT_TRUE(eventually([] { return a().queries().size() == n; }));
    std::set<uint16_t> ids;
    int sequential = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const uint16_t id = support::dns_id(a().queries()[i]);
        ids.insert(id);
        if (i > 0 && id == static_cast<uint16_t>(support::dns_id(a().queries()[i - 1]) + 1))
            ++sequential;
    }
    EXPECT_GE(ids.size(), n - 2u);
    EXPECT_LE(sequential, 2);
}

// ---------------------------------------------------------------- a real server

TEST_F(DnsRealServer, OneRecord)
{
    outcomes log;
    log.start("one.test");
    ASSERT_TRUE(log.wait_for(1));
    const auto e = log.only();
    EXPECT_TRUE(e.ok && !e.during_call);
    EXPECT_EQ(e.addr, ipv4("198.18.1.1"));
}

TEST_F(DnsRealServer, FiveRecordsRotate)
{
    const std::set<uint32_t> five =
        addresses({"198.18.5.1", "198.18.5.2", "198.18.5.3", "198.18.5.4", "198.18.5.5"});
    outcomes log;
    log.start("five.test");
    ASSERT_TRUE(log.wait_for(1));
    EXPECT_FALSE(log.events()[0].during_call);
    // The other four come from the store, during the call: no traffic.
    for (int i = 0; i < 4; ++i)
        log.start("five.test");
    auto e = log.events();
    ASSERT_EQ(e.size(), 5u);
    std::set<uint32_t> seen;
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_TRUE(e[i].ok);
        EXPECT_EQ(e[i].during_call, i > 0);
        seen.insert(e[i].addr);
    }
    EXPECT_EQ(seen, five);
    // All handed out: the sixth request asks again.
    log.start("five.test");
    ASSERT_TRUE(log.wait_for(6));
    e = log.events();
    ASSERT_EQ(e.size(), 6u);
    EXPECT_TRUE(e[5].ok && !e[5].during_call);
    EXPECT_TRUE(five.count(e[5].addr));
}

TEST_F(DnsRealServer, NoAddress)
{
    const struct {
        const char *name;
        int code;
    } cases[] = {
        {"v6only.test", DNS_ERR_NO_ADDRESS}, // NOERROR, no answer
        {"alias.test", DNS_ERR_NO_ADDRESS},  // only a CNAME to a name without A
        {"nope.test", DNS_ERR_BAD_ANSWER},   // NXDOMAIN
    };
    for (const auto &c : cases) {
        outcomes log;
        log.start(c.name);
        ASSERT_TRUE(log.wait_for(1)) << c.name;
        const auto e = log.only();
        EXPECT_FALSE(e.ok) << c.name;
        EXPECT_EQ(e.code, c.code) << c.name;
    }
}

// ---------------------------------------------------------------- two servers

TEST_F(DnsSystem, TwoServersUnion)
{
    const struct {
        std::vector<const char *> from_a, from_b;
        std::set<uint32_t> stored;
    } cases[] = {
        {{"198.18.2.1", "198.18.2.2", "198.18.2.3"},
         {"198.18.2.2", "198.18.2.3", "198.18.2.4"},
         addresses({"198.18.2.1", "198.18.2.2", "198.18.2.3", "198.18.2.4"})},
        // At most eight: A's six, then the first two new ones of B.
        {{"198.18.3.1", "198.18.3.2", "198.18.3.3", "198.18.3.4", "198.18.3.5", "198.18.3.6"},
         {"198.18.3.4", "198.18.3.5", "198.18.3.6", "198.18.3.7", "198.18.3.8", "198.18.3.9"},
         addresses({"198.18.3.1", "198.18.3.2", "198.18.3.3", "198.18.3.4", "198.18.3.5",
                    "198.18.3.6", "198.18.3.7", "198.18.3.8"})},
    };
    provide(server_a_ip, server_b_ip);
    for (const auto &c : cases) {
        a().reset();
        b().reset();
        std::vector<uint32_t> from_a, from_b;
        for (const char *d : c.from_a)
            from_a.push_back(ipv4(d));
        for (const char *d : c.from_b)
            from_b.push_back(ipv4(d));
        a().set_script(answers(from_a));
        b().set_script(answers(from_b, 150ms));
        outcomes log;
        log.start("union.test");
        ASSERT_TRUE(log.wait_for(1));
        ASSERT_TRUE(eventually([] { return b().sent() == 1; }));
        // Until the loop has taken B's answer: on a slow machine that is not a fixed while.
        EXPECT_TRUE(eventually([&] {
            talo::dns::resolver_lock lock;
            const talo::dns::dns_query *q =
                talo::dns::find_query("union.test", outcomes::on_ok, outcomes::on_fail, &log);
            return q != nullptr && q->count == c.stored.size();
        }));
        EXPECT_EQ(log.events().size(), 1u) << "one success call for both answers";
        for (std::size_t i = 1; i < c.stored.size(); ++i)
            log.start("union.test");
        const auto e = log.events();
        ASSERT_EQ(e.size(), c.stored.size());
        std::set<uint32_t> seen;
        for (std::size_t i = 0; i < e.size(); ++i) {
            EXPECT_TRUE(e[i].ok);
            EXPECT_EQ(e[i].during_call, i > 0);
            seen.insert(e[i].addr);
        }
        EXPECT_EQ(seen, c.stored);
    }
}

// ---------------------------------------------------------------- strays and forgeries

TEST_F(DnsSystem, StraysChangeNothing)
{
    const uint32_t forged = ipv4("198.18.66.6");
    const uint32_t real = ipv4("198.18.1.7");
    auto forged_answer = [forged](uint16_t id, const std::string &name, uint16_t type = 1) {
        return dns_message(id).question(name, type).answer_a(forged).build();
    };
    using source = reply::source;
    const struct {
        const char *what;
        std::function<reply(const bytes &query)> stray;
        bool accepted; // the "stray" is a real answer after all
    } cases[] = {
        {"wrong identifier",
         [&](const bytes &q) {
             return reply{forged_answer(support::dns_id(q) ^ 1, "stray.test"), source::server};
         },
         false},
        {"from another port",
         [&](const bytes &q) {
             return reply{forged_answer(support::dns_id(q), "stray.test"), source::other_port};
         },
         false},
        {"from another server",
         [&](const bytes &q) {
             return reply{forged_answer(support::dns_id(q), "stray.test"), source::stranger};
         },
         false},
        {"another name",
         [&](const bytes &q) {
             return reply{forged_answer(support::dns_id(q), "other.test"), source::server};
         },
         false},
        {"question for AAAA",
         [&](const bytes &q) {
             return reply{forged_answer(support::dns_id(q), "stray.test", 28), source::server};
         },
         false},
        {"two questions",
         [&](const bytes &q) {
             return reply{dns_message(support::dns_id(q))
                              .question("stray.test")
                              .question("stray.test")
                              .answer_a(forged)
                              .build(),
                          source::server};
         },
         false},
        {"shorter than a header",
         [&](const bytes &q) {
             return reply{bytes(q.begin(), q.begin() + 11), source::server};
         },
         false},
        {"name in capitals",
         [&](const bytes &q) {
             return reply{forged_answer(support::dns_id(q), "STRAY.Test"), source::server};
         },
         true},
    };
    for (const auto &c : cases) {
        a().reset();
        a().set_script([&](const bytes &q) {
            return std::vector<reply>{c.stray(q),
                                      {support::dns_answer_to(q, {real}), source::server, 200ms}};
        });
        outcomes log;
        log.start("stray.test");
        ASSERT_TRUE(log.wait_for(1)) << c.what;
        ASSERT_TRUE(eventually([] { return a().sent() == 2; })) << c.what;
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(resolver_lock_free()) << c.what;
        const auto e = log.only();
        EXPECT_TRUE(e.ok) << c.what;
        EXPECT_EQ(e.addr, c.accepted ? forged : real) << c.what;
        // Only what was accepted is stored.
        talo::dns::resolver_lock lock;
        const talo::dns::dns_query *q =
            talo::dns::find_query("stray.test", outcomes::on_ok, outcomes::on_fail, &log);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q->count, 1u) << c.what;
    }
}

// ---------------------------------------------------------------- broken answers

TEST_F(DnsSystem, BrokenAnswers)
{
    const uint32_t addr_b = ipv4("198.18.4.2");
    auto cut = [](const bytes &q) {
        bytes d = support::dns_answer_to(q, {ipv4("198.18.4.9")});
        d.resize(d.size() - 2);
        return d;
    };
    auto query_flags = [](const bytes &q) {
        bytes d = support::dns_answer_to(q, {ipv4("198.18.4.9")});
        d[2] = 0x01; // a query, not a response
        d[3] = 0x00;
        return d;
    };
    auto aaaa_only = [](const bytes &q) {
        return dns_message(support::dns_id(q))
            .raw_question(support::dns_question_section(q))
            .answer(support::dns_pointer(), 28, bytes(16, 0x20))
            .build();
    };
    const struct {
        const char *what;
        script from_a;
        script from_b; // null: only A is asked
        bool ok;       // true: success with addr_b; false: failure with code
        int code;
    } cases[] = {
        {"error code, then an address", rcode(2), answers({addr_b}, 150ms), true, 0},
        {"error code twice, then an address", rcode(2, 0ms, 2), answers({addr_b}, 300ms), true, 0},
        {"address twice", answers({addr_b}), nullptr, true, 0},
        {"error codes only", rcode(2), rcode(3, 150ms), false, DNS_ERR_BAD_ANSWER},
        {"not a response", datagram(query_flags), nullptr, false, DNS_ERR_BAD_ANSWER},
        {"refused", rcode(5), nullptr, false, DNS_ERR_BAD_ANSWER},
        {"cut inside the record", datagram(cut), nullptr, false, DNS_ERR_NO_ADDRESS},
        {"AAAA only, then nothing useful", datagram(aaaa_only), answers({}, 150ms), false,
         DNS_ERR_NO_ADDRESS},
    };
    for (const auto &c : cases) {
        a().reset();
        b().reset();
        if (c.what == std::string("address twice"))
            a().set_script([addr_b](const bytes &q) {
                const bytes d = support::dns_answer_to(q, {addr_b});
                return std::vector<reply>{{d}, {d}};
            });
        else
            a().set_script(c.from_a);
        if (c.from_b) {
            b().set_script(c.from_b);
            provide(server_a_ip, server_b_ip);
        } else {
            provide(server_a_ip);
        }
        outcomes log;
        log.start("broken.test");
        ASSERT_TRUE(log.wait_for(1)) << c.what;
        std::this_thread::sleep_for(400ms); // for anything else that might come
        EXPECT_TRUE(resolver_lock_free()) << c.what;
        const auto e = log.only();
        EXPECT_EQ(e.ok, c.ok) << c.what;
        if (c.ok)
            EXPECT_EQ(e.addr, addr_b) << c.what;
        else
            EXPECT_EQ(e.code, c.code) << c.what;
    }
}

TEST_F(DnsSystem, TimeOut)
{
    outcomes log;
    const auto start = clock_type::now();
    log.start("silent.test");
    ASSERT_TRUE(log.wait_for(1, 10s));
    const auto took = clock_type::now() - start;
    const auto e = log.only();
    EXPECT_TRUE(!e.ok && !e.during_call);
    EXPECT_EQ(e.code, DNS_ERR_TIMEOUT);
    EXPECT_GE(took, 4s);
    EXPECT_LE(took, 8s);
    EXPECT_EQ(a().queries().size(), 1u);
}

// ---------------------------------------------------------------- servers and records

TEST_F(DnsSystem, ChangedServers)
{
    a().set_script(answers({ipv4("198.18.2.1"), ipv4("198.18.2.2")}));
    b().set_script(answers({ipv4("198.18.3.1")}));
    outcomes log;
    log.start("changed.test");
    ASSERT_TRUE(log.wait_for(1));
    // An address is stored, but the servers are new: ask them.
    provide(server_b_ip);
    log.start("changed.test");
    ASSERT_TRUE(log.wait_for(2));
    const auto e = log.events();
    EXPECT_TRUE(e[1].ok && !e[1].during_call);
    EXPECT_EQ(e[1].addr, ipv4("198.18.3.1"));
    EXPECT_EQ(b().queries().size(), 1u);
    // A failing provider is forgotten: the same servers afterwards count as changed.
    provider_result = -1;
    log.start("changed.test");
    provider_result = 0;
    b().set_script(answers({ipv4("198.18.3.2")}));
    log.start("changed.test");
    ASSERT_TRUE(log.wait_for(4));
    EXPECT_EQ(log.events()[2].code, DNS_ERR_NO_SERVER);
    EXPECT_EQ(log.events()[3].addr, ipv4("198.18.3.2"));
}

TEST_F(DnsSystem, StopAndFree)
{
    outcomes log;
    EXPECT_EQ(log.stop("never.test"), -1);
    EXPECT_EQ(log.free("never.test"), -1);
    EXPECT_EQ(dns_query_stop(nullptr, outcomes::on_ok, outcomes::on_fail, &log), -1);
    EXPECT_EQ(dns_query_free(nullptr, outcomes::on_ok, outcomes::on_fail, &log), -1);

    // Stopped or freed while the answer is on its way: no call at all.
    a().set_script(answers({ipv4("198.18.6.1")}, 300ms));
    log.start("stopped.test");
    EXPECT_EQ(log.stop("stopped.test"), 0);
    log.start("freed.test");
    EXPECT_EQ(log.free("freed.test"), 0);
    EXPECT_EQ(log.stop("freed.test"), -1);
    ASSERT_TRUE(eventually([] { return a().sent() == 2; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(log.events().empty());

    // Stopping keeps the stored addresses; freeing forgets them.
    a().reset();
    a().set_script(answers({ipv4("198.18.6.2"), ipv4("198.18.6.3")}));
    log.start("kept.test");
    ASSERT_TRUE(log.wait_for(1));
    EXPECT_EQ(log.stop("kept.test"), 0);
    log.start("kept.test");
    EXPECT_EQ(log.events().size(), 2u);
    EXPECT_TRUE(log.events()[1].during_call);
    EXPECT_EQ(log.free("kept.test"), 0);
    log.start("kept.test");
    ASSERT_TRUE(log.wait_for(3));
    EXPECT_FALSE(log.events()[2].during_call);
}

TEST_F(DnsSystem, StoredAddressesAge)
{
    a().set_script(answers({ipv4("198.18.8.1"), ipv4("198.18.8.2"), ipv4("198.18.8.3")}));
    outcomes log;
    log.start("aged.test");
    ASSERT_TRUE(log.wait_for(1));
    uptime_offset = 3599;
    log.start("aged.test");
    EXPECT_EQ(log.events().size(), 2u) << "served from the store within the hour";
    uptime_offset = 3600;
    log.start("aged.test");
    ASSERT_TRUE(log.wait_for(3));
    EXPECT_FALSE(log.events()[2].during_call);
    EXPECT_EQ(a().queries().size(), 2u);
}

TEST_F(DnsSystem, Sweep)
{
    outcomes log;
    a().set_script(answers({ipv4("198.18.9.1")}));
    log.start("used.test"); // one address, handed out at once
    ASSERT_TRUE(log.wait_for(1));
    a().set_script(answers({ipv4("198.18.9.2"), ipv4("198.18.9.3")}));
    log.start("fresh.test"); // one of two left
    ASSERT_TRUE(log.wait_for(2));
    a().set_script(nullptr);
    log.start("running.test"); // no address yet, but its query runs
    ASSERT_TRUE(eventually([] { return a().queries().size() == 3; }));

    talo::dns::sweep();
    EXPECT_EQ(log.stop("used.test"), -1) << "all its addresses were handed out";
    EXPECT_EQ(log.stop("fresh.test"), 0);
    uptime_offset = 3600;
    log.start("running.test"); // restart it within the namespace's clock
    talo::dns::sweep();
    EXPECT_EQ(log.stop("fresh.test"), -1) << "its addresses are an hour old";
    EXPECT_EQ(log.stop("running.test"), 0) << "a running query is never swept";
}

// ---------------------------------------------------------------- loop and socket faults

// What a descriptor number names ("socket:[inode]"), empty when the number is not open. Read
// through /proc rather than from the descriptor, which the loop's thread is closing.
std::string named_by(int fd)
{
    char target[64];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

TEST_F(DnsSystem, UnknownDescriptor)
{
    // A descriptor registered with the answer handler that no record has. What its number
    // names is read, and the sender opened, before it is registered: from then on the loop
    // may close it at any moment, and a descriptor opened afterwards may get its number.
    base::unique_fd stray = bound_udp(ipv4("127.0.0.1"), 0);
    base::unique_fd sender = bound_udp(ipv4("127.0.0.1"), 0);
    ASSERT_TRUE(stray && sender);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(stray.get(), reinterpret_cast<sockaddr *>(&local), &len);
    const std::string socket = named_by(stray.get());
    ASSERT_FALSE(socket.empty());
    const int fd = stray.release();
    const int id = inet_add_socket(fd, talo::dns::on_answer, nullptr, nullptr);
    ASSERT_GE(id, 0);
    sendto(sender.get(), "x", 1, 0, reinterpret_cast<const sockaddr *>(&local), sizeof local);
    // Closed, and no longer registered by then. Another thread of the process may get the
    // same number at once, so "closed" is: the number is free or names another socket.
    ASSERT_TRUE(eventually([&] { return named_by(fd) != socket; }));
    EXPECT_EQ(inet_del_socket(id), -1);

    // The loop still serves every other socket: select() is not handed a closed one.
    a().set_script(answers({ipv4("198.18.10.1")}));
    outcomes log;
    log.start("after-stray.test");
    ASSERT_TRUE(log.wait_for(1, 3s));
    EXPECT_TRUE(log.only().ok);
}

TEST_F(DnsSystem, SocketFailure)
{
    outcomes log;
    log.start("broken-socket.test"); // A stays silent
    ASSERT_TRUE(eventually([] { return a().queries().size() == 1; }));
    {
        // Put a socket that cannot be read in the place of the query's: an unconnected
        // TCP socket, which select() reports as readable (hung up) and recvfrom() refuses.
        talo::dns::resolver_lock lock;
        talo::dns::dns_query *q =
            talo::dns::find_query("broken-socket.test", outcomes::on_ok, outcomes::on_fail, &log);
        ASSERT_NE(q, nullptr);
        base::unique_fd tcp(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(dup3(tcp.get(), q->sock, O_CLOEXEC), q->sock);
    }
    ASSERT_TRUE(log.wait_for(1, 3s));
    EXPECT_TRUE(resolver_lock_free());
    const auto e = log.only();
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.code, DNS_ERR_RECEIVE);
}

TEST_F(DnsSystem, LoopRefusesTheSocket)
{
    // Descriptors from 1024 up do not fit a select() set, and the loop refuses them.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 1100) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 2048);
        if (limit.rlim_cur < 1100 || setrlimit(RLIMIT_NOFILE, &limit) != 0)
            GTEST_SKIP() << "cannot open descriptors beyond 1024 here";
    }
    std::vector<base::unique_fd> fillers;
    for (;;) {
        base::unique_fd fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        const int n = fd.get();
        fillers.push_back(std::move(fd));
        if (n >= 1023)
            break;
    }
    outcomes log;
    log.start("crowded.test");
    fillers.clear();
    const auto e = log.only();
    EXPECT_TRUE(!e.ok && e.during_call);
    EXPECT_EQ(e.code, DNS_ERR_LOOP_SOCKET);
}

TEST_F(DnsSystem, NothingSent)
{
    provide(unreachable_ip);
    outcomes log;
    log.start("unreachable.test");
    const auto e = log.only();
    EXPECT_TRUE(!e.ok && e.during_call);
    EXPECT_EQ(e.code, DNS_ERR_SEND);
    // With one server that can be reached, the query goes on.
    provide(unreachable_ip, server_a_ip);
    a().set_script(answers({ipv4("198.18.11.1")}));
    log.start("unreachable.test");
    ASSERT_TRUE(log.wait_for(2));
    EXPECT_TRUE(log.events()[1].ok);
}

// ---------------------------------------------------------------- built-in servers

TEST_F(DnsSystem, BuiltinServers)
{
    std::array<uint32_t, 2> pair{};
    ASSERT_EQ(talo::dns::configured_servers(pair), 2);
    EXPECT_EQ(pair[0], ipv4("127.0.0.98")) << "TALO_DNS_SERVERS as set when the program began";
    EXPECT_EQ(pair[1], ipv4("127.0.0.99"));

    // After the provider's servers, each built-in one that the provider did not give.
    builtin[0] = server_b_ip;
    builtin[1] = server_a_ip;
    builtin_count = 2;
    a().set_script(answers({ipv4("198.18.12.1")}));
    b().set_script(answers({ipv4("198.18.12.2")}, 100ms));
    outcomes log;
    log.start("builtin.test");
    ASSERT_TRUE(eventually([] { return b().sent() == 1; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(a().queries().size(), 1u);
    EXPECT_EQ(b().queries().size(), 1u);
    log.start("builtin.test");
    const auto e = log.events();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ((std::set<uint32_t>{e[0].addr, e[1].addr}),
              (std::set<uint32_t>{ipv4("198.18.12.1"), ipv4("198.18.12.2")}));
}

// ---------------------------------------------------------------- threads

// A key whose callbacks free their own record from inside the call.
struct self_freeing_key {
    std::string name;
    std::atomic<int> calls{0};

    static void on_ok(uint32_t, void *user) { static_cast<self_freeing_key *>(user)->done(); }
    static void on_fail(void *user, int) { static_cast<self_freeing_key *>(user)->done(); }
    void done()
    {
        ++calls;
        dns_query_free(name.c_str(), on_ok, on_fail, this);
    }
};

TEST_F(DnsSystem, ThreadsStartAndStopWhileAnswersArrive)
{
    // A answers at once, B a little later, the built-in one never: answers, restarts,
    // stops and frees meet on every path.
    provide(server_a_ip, server_b_ip);
    builtin[0] = silent_ip;
    builtin_count = 1;
    a().set_script(answers({ipv4("198.18.13.1"), ipv4("198.18.13.2")}));
    b().set_script(answers({ipv4("198.18.13.3")}, 2ms));

    constexpr int threads = 4;
    constexpr int rounds = 150;
    std::vector<std::unique_ptr<self_freeing_key>> self_freeing;
    for (int t = 0; t < threads; ++t) {
        self_freeing.push_back(std::make_unique<self_freeing_key>());
        self_freeing.back()->name = "self" + std::to_string(t) + ".test";
    }
    std::atomic<bool> done{false};

    auto work = [&] {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                std::mt19937 rng(static_cast<unsigned>(t));
                outcomes log;
                self_freeing_key &own = *self_freeing[static_cast<std::size_t>(t)];
                for (int i = 0; i < rounds; ++i) {
                    const std::string name =
                        "t" + std::to_string(t) + "-" + std::to_string(rng() % 3) + ".test";
                    log.start(name);
                    dns_query_start(own.name.c_str(), self_freeing_key::on_ok,
                                    self_freeing_key::on_fail, &own);
                    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
                    switch (rng() % 3) {
                    case 0: log.stop(name); break;
                    case 1: log.free(name); break;
                    default: break;
                    }
                }
            });
        }
        // Meanwhile the provider is registered again and again, and the sweep runs.
        std::thread churn([&] {
            while (!done) {
                register_get_dns_server_handle(test_provider);
                talo::dns::sweep();
                std::this_thread::sleep_for(1ms);
            }
        });
        for (auto &th : pool)
            th.join();
        done = true;
        churn.join();
    };
    auto finished = std::async(std::launch::async, work);
    if (finished.wait_for(120s) != std::future_status::ready) {
        std::fprintf(stderr, "the resolver and the loop deadlocked\n");
        std::abort();
    }
    for (auto &k : self_freeing)
        dns_query_free(k->name.c_str(), self_freeing_key::on_ok, self_freeing_key::on_fail,
                       k.get());

    // Every self-freeing key got outcomes, and the resolver still works afterwards.
    for (auto &k : self_freeing)
        EXPECT_GT(k->calls, 0) << k->name;
    outcomes log;
    log.start("after-threads.test");
    ASSERT_TRUE(log.wait_for(1));
    EXPECT_TRUE(log.only().ok);
}

} // namespace
