// The resolver soaked: many requests over minutes, 64 at a time, against dnsmasq and two
// scripted servers that drop, delay, duplicate, forge and refuse their answers, in a private
// network namespace; some requests are stopped or freed while their queries run. Every
// request must end with exactly one callback (none after a stop or free), a success only
// with an address the servers gave for that name and a failure only with a code the
// servers' behaviour explains. The soak runs in two halves of the same work, each ended by
// freeing every key: the process then holds the descriptors it held before the first
// request, and the second half leaves the heap as the first one left it.
//
// Sizes from the environment: CAM_SOAK_SECONDS (5), CAM_SOAK_CLIENTS (64). The figures are
// recorded as test properties.
#include <talo/dns.h>
#include <talo/loop.h>

#include "talo/dns/dns_internal.h"

#include "support/loop_thread.h"
#include "support/dns_message.h"
#include "support/dns_servers.h"
#include "support/netns.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <dirent.h>
#include <malloc.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using support::bytes;
using support::ipv4;
using support::reply;

long env_or(const char *name, long fallback)
{
    const char *v = std::getenv(name);
    return v != nullptr && v[0] != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

const uint32_t dnsmasq_ip = ipv4("127.0.0.2");
const uint32_t server_a_ip = ipv4("127.0.0.3");
const uint32_t server_b_ip = ipv4("127.0.0.4");

// The servers the provider gives for the next request (set on the driving thread, which is
// the only one that starts requests, and read by the provider during that call).
std::array<uint32_t, 3> next_servers{};

int provider(uint32_t *first, uint32_t *second, uint32_t *third)
{
    *first = next_servers[0];
    *second = next_servers[1];
    *third = next_servers[2];
    return 0;
}

// No built-in servers: the requests go only to the servers of the namespace.
int no_builtin_servers(std::span<uint32_t, 2>)
{
    return 0;
}

// The scripted servers' names are s0.test to s15.test; each answers with two addresses of
// its own, when it answers.
uint32_t scripted_addr(int k, int which)
{
    return ipv4(("198.18." + std::to_string(40 + which) + "." + std::to_string(k)).c_str());
}

// What a scripted server does with one query, drawn at random.
enum class behaviour { answer, drop, delay, duplicate, stray_first, servfail, count };

std::string name_in(const bytes &query)
{
    // The question's first label: "s<k>".
    if (query.size() < 14)
        return {};
    const std::size_t len = query[12];
    return query.size() >= 13 + len ? std::string(query.begin() + 13, query.begin() + 13 + len)
                                    : std::string();
}

support::script chaos_script(uint32_t seed, std::array<std::atomic<uint64_t>, 6> &seen)
{
    auto rng = std::make_shared<std::mt19937>(seed);
    auto lock = std::make_shared<std::mutex>();
    return [rng, lock, &seen](const bytes &q) {
        std::lock_guard hold(*lock);
        const std::string label = name_in(q);
        const int k = label.size() >= 2 && label[0] == 's' ? std::atoi(label.c_str() + 1) : 0;
        const bytes good = support::dns_answer_to(q, {scripted_addr(k, 0), scripted_addr(k, 1)});
        const auto b = static_cast<behaviour>((*rng)() % static_cast<unsigned>(behaviour::count));
        seen[static_cast<int>(b)]++;
        const auto later = std::chrono::milliseconds(50 + (*rng)() % 2000);
        switch (b) {
        case behaviour::answer: return std::vector<reply>{{good}};
        case behaviour::drop: return std::vector<reply>{};
        case behaviour::delay: return std::vector<reply>{{good, reply::source::server, later}};
        case behaviour::duplicate:
            return std::vector<reply>{{good}, {good, reply::source::server, later}};
        case behaviour::stray_first: {
            bytes forged = support::dns_message(support::dns_id(q) ^ 0x5a5a)
                               .raw_question(support::dns_question_section(q))
                               .answer_a(ipv4("198.18.66.6"))
                               .build();
            return std::vector<reply>{{forged}, {good, reply::source::server, later}};
        }
        default: return std::vector<reply>{{support::dns_answer_to(q, {}, 2)}};
        }
    };
}

// ---------------------------------------------------------------- requests

struct request_kind {
    std::string name;
    std::array<uint32_t, 3> servers;
    std::set<uint32_t> addresses; // a success must bring one of these
    std::set<int> codes;          // a failure must carry one of these
};

struct client {
    std::mutex lock;
    int callbacks = 0; // of the current request
    bool ok = false;
    uint32_t addr = 0;
    int code = 0;
    bool during_call = false;
    std::thread::id starter;
    // The driver's view.
    const request_kind *kind = nullptr;
    bool running = false;
    bool stopped = false; // stopped or freed while running: no callback may follow
    clock_type::time_point started, stop_at, quiet_until;
};

std::atomic<uint64_t> late_callbacks{0}; // callbacks after a stop, or a second one

void on_ok(uint32_t addr, void *user)
{
    auto *c = static_cast<client *>(user);
    std::lock_guard hold(c->lock);
    if (++c->callbacks > 1 || c->stopped)
        late_callbacks++;
    c->ok = true;
    c->addr = addr;
    c->during_call = std::this_thread::get_id() == c->starter;
}

void on_fail(void *user, int code)
{
    auto *c = static_cast<client *>(user);
    std::lock_guard hold(c->lock);
    if (++c->callbacks > 1 || c->stopped)
        late_callbacks++;
    c->ok = false;
    c->code = code;
    c->during_call = std::this_thread::get_id() == c->starter;
}

int open_descriptors()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr)
            ++n;
        closedir(d);
    }
    return n - 3; // ".", ".." and the directory's own descriptor
}

long rss_kib()
{
    long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::size_t heap_in_use()
{
    return mallinfo2().uordblks;
}

TEST(DnsSoak, EveryRequestEndsOnce)
{
    std::string why;
    if (!support::enter_private_netns(&why))
        GTEST_SKIP() << why;
    const long seconds = env_or("CAM_SOAK_SECONDS", 5);
    const auto clients_n =
        static_cast<std::size_t>(std::clamp(env_or("CAM_SOAK_CLIENTS", 64), 1L, 512L));

    const talo::dns::sys_ops real = *talo::dns::sys();
    const talo::dns::sys_ops ops{real.uptime, real.random_bytes, no_builtin_servers};
    base::scoped_seam<talo::dns::sys_ops> seam(talo::dns::sys(), ops);
    unlink(("/tmp/inet_triger_" + std::to_string(getpid())).c_str());
    ASSERT_EQ(inet_init(), 0);
    ASSERT_TRUE(support::start_loop_thread());
    ASSERT_EQ(dns_list_init(), 0);
    register_get_dns_server_handle(provider);

    std::array<std::atomic<uint64_t>, 6> behaviours{};
    support::scripted_server a(server_a_ip, ipv4("127.0.0.9"));
    support::scripted_server b(server_b_ip, ipv4("127.0.0.10"));
    ASSERT_TRUE(a.ok() && b.ok()) << "cannot bind the scripted servers";
    a.keep_queries(false);
    b.keep_queries(false);
    a.set_script(chaos_script(1, behaviours));
    b.set_script(chaos_script(2, behaviours));
    support::dnsmasq_server dnsmasq;
    std::string dnsmasq_why;
    const bool have_dnsmasq = dnsmasq.start(dnsmasq_ip, &dnsmasq_why);

    // What may be asked, and what may come of it.
    std::vector<request_kind> kinds;
    const std::set<int> chaos_codes = {DNS_ERR_BAD_ANSWER, DNS_ERR_TIMEOUT};
    for (int k = 0; k < 16; ++k) {
        const std::string name = "s" + std::to_string(k) + ".test";
        const std::set<uint32_t> addrs = {scripted_addr(k, 0), scripted_addr(k, 1)};
        kinds.push_back({name, {server_a_ip, 0, 0}, addrs, chaos_codes});
        kinds.push_back({name, {server_a_ip, server_b_ip, 0}, addrs, chaos_codes});
    }
    if (have_dnsmasq) {
        std::set<uint32_t> five;
        for (int i = 1; i <= 5; ++i)
            five.insert(ipv4(("198.18.5." + std::to_string(i)).c_str()));
        kinds.push_back({"one.test", {dnsmasq_ip, 0, 0}, {ipv4("198.18.1.1")}, {}});
        kinds.push_back({"five.test", {dnsmasq_ip, 0, 0}, five, {}});
        kinds.push_back({"none.test", {dnsmasq_ip, 0, 0}, {}, {DNS_ERR_BAD_ANSWER}});
        kinds.push_back({"v6only.test", {dnsmasq_ip, 0, 0}, {}, {DNS_ERR_NO_ADDRESS}});
        // dnsmasq and a scripted server together: dnsmasq's answer comes first or the
        // scripted one's; dnsmasq knows no s*.test names.
        for (int k = 0; k < 4; ++k) {
            const std::string name = "s" + std::to_string(k) + ".test";
            kinds.push_back({name,
                             {dnsmasq_ip, server_a_ip, 0},
                             {scripted_addr(k, 0), scripted_addr(k, 1)},
                             {DNS_ERR_BAD_ANSWER, DNS_ERR_TIMEOUT}});
        }
    }

    std::vector<client> clients(clients_n);
    std::mt19937 rng(99);
    uint64_t started = 0, succeeded = 0, failed = 0, at_once = 0, stopped = 0, freed = 0, wrong = 0,
             unanswered = 0;
    std::map<int, uint64_t> codes;
    std::vector<std::string> faults;
    auto fault = [&](const std::string &what) {
        ++wrong;
        if (faults.size() < 20)
            faults.push_back(what);
    };

    auto start_request = [&](client &c) {
        const request_kind &k = kinds[rng() % kinds.size()];
        {
            std::lock_guard hold(c.lock);
            c.callbacks = 0;
            c.stopped = false;
            c.starter = std::this_thread::get_id();
        }
        c.kind = &k;
        c.running = true;
        c.started = clock_type::now();
        // One in ten is stopped or freed while it may still run.
        c.stop_at = rng() % 10 == 0 ? c.started + std::chrono::milliseconds(rng() % 1500)
                                    : clock_type::time_point::max();
        next_servers = k.servers;
        ++started;
        dns_query_start(k.name.c_str(), on_ok, on_fail, &c);
    };
    // Judges the outcome of a finished request.
    auto judge = [&](client &c) {
        std::lock_guard hold(c.lock);
        if (c.ok) {
            ++succeeded;
            at_once += c.during_call;
            if (c.kind->addresses.count(c.addr) == 0)
                fault("success with " + support::text_of(c.addr) + " for " + c.kind->name);
        } else {
            ++failed;
            codes[c.code]++;
            if (c.kind->codes.count(c.code) == 0)
                fault("failure " + std::to_string(c.code) + " for " + c.kind->name);
        }
    };

    codes[0] = 0; // the map's first node, before the heap is measured
    faults.reserve(20);
    long rss_peak = rss_kib();
    // Requests until the end, then no new ones until every one has ended.
    auto soak = [&](clock_type::time_point soak_end) {
        for (;;) {
            const auto now = clock_type::now();
            rss_peak = std::max(rss_peak, rss_kib());
            bool any_running = false;
            for (client &c : clients) {
                if (c.running) {
                    int callbacks;
                    {
                        std::lock_guard hold(c.lock);
                        callbacks = c.callbacks;
                    }
                    if (c.stopped) {
                        if (now >= c.quiet_until)
                            c.running = false; // no call came after the stop
                    } else if (callbacks > 0) {
                        judge(c);
                        c.running = false;
                        // Now and then the key is freed, or its record kept for the next request.
                        if (rng() % 4 == 0)
                            dns_query_free(c.kind->name.c_str(), on_ok, on_fail, &c);
                    } else if (now >= c.stop_at) {
                        const bool free_it = rng() % 2 == 0;
                        // Under the resolver's lock: a callback either came before or never will.
                        const int rc =
                            free_it ? dns_query_free(c.kind->name.c_str(), on_ok, on_fail, &c)
                                    : dns_query_stop(c.kind->name.c_str(), on_ok, on_fail, &c);
                        std::lock_guard hold(c.lock);
                        if (rc != 0)
                            fault("stop of a running request of " + c.kind->name + " returned " +
                                  std::to_string(rc));
                        if (c.callbacks == 0) {
                            c.stopped = true;
                            c.quiet_until = now + 6s;
                            ++(free_it ? freed : stopped);
                        }
                    } else if (now - c.started > 12s) {
                        ++unanswered;
                        fault("no callback for " + c.kind->name + " within 12 s");
                        c.running = false;
                        dns_query_free(c.kind->name.c_str(), on_ok, on_fail, &c);
                    }
                }
                if (!c.running && now < soak_end)
                    start_request(c);
                any_running = any_running || c.running;
            }
            if (now >= soak_end && !any_running)
                break;
            std::this_thread::sleep_for(2ms);
        }
    };
    // Every key goes; the loop drops the deleted registrations in its next pass.
    auto quiesce = [&] {
        for (client &c : clients)
            for (const auto &k : kinds)
                dns_query_free(k.name.c_str(), on_ok, on_fail, &c);
        std::this_thread::sleep_for(1500ms);
    };

    // Two halves of the same work. The first grows every table and cache to its working
    // size; the second, on a process that has done it all once, must not add to the heap.
    const int fds_before = open_descriptors();
    const std::size_t heap_before = heap_in_use();
    const long rss_start = rss_kib();
    const auto soak_start = clock_type::now();
    soak(soak_start + std::chrono::seconds(seconds) / 2);
    quiesce();
    const uint64_t first_half = started;
    const int fds_half = open_descriptors();
    const std::size_t heap_half = heap_in_use();
    const long rss_half = rss_kib();
    soak(clock_type::now() + std::chrono::seconds(seconds) / 2);
    const double took = std::chrono::duration<double>(clock_type::now() - soak_start).count();
    quiesce();
    const int fds_after = open_descriptors();
    const std::size_t heap_end = heap_in_use();
    const long rss_end = rss_kib();

    for (const auto &f : faults)
        ADD_FAILURE() << f;
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(late_callbacks.load(), 0u) << "a second callback, or one after a stop";
    EXPECT_EQ(fds_half, fds_before) << "descriptors";
    EXPECT_EQ(fds_after, fds_before) << "descriptors";
    // A request that leaked its record (some 250 bytes) would add megabytes here.
    const long heap_growth = static_cast<long>(heap_end) - static_cast<long>(heap_half);
    EXPECT_LT(heap_growth, 64 * 1024)
        << "heap in use after the first half " << heap_half << ", after the second " << heap_end;
    EXPECT_GT(succeeded, 0u);

    RecordProperty("seconds", std::to_string(took));
    RecordProperty("clients", static_cast<int>(clients_n));
    RecordProperty("dnsmasq", have_dnsmasq ? "yes" : dnsmasq_why);
    RecordProperty("requests", std::to_string(started));
    RecordProperty("succeeded", std::to_string(succeeded));
    RecordProperty("at_once", std::to_string(at_once));
    RecordProperty("failed", std::to_string(failed));
    std::string by_code;
    for (const auto &[code, n] : codes)
        by_code += (by_code.empty() ? "" : " ") + std::to_string(code) + ":" + std::to_string(n);
    RecordProperty("failure_codes", by_code);
    RecordProperty("stopped", std::to_string(stopped));
    RecordProperty("freed", std::to_string(freed));
    RecordProperty("wrong", std::to_string(wrong));
    RecordProperty("unanswered", std::to_string(unanswered));
    RecordProperty("late_callbacks", std::to_string(late_callbacks.load()));
    RecordProperty("queries_a", std::to_string(a.received()));
    RecordProperty("queries_b", std::to_string(b.received()));
    std::string seen;
    const char *names[] = {"answered",   "dropped",     "delayed",
                           "duplicated", "stray first", "SERVFAIL"};
    for (int i = 0; i < 6; ++i)
        seen += (seen.empty() ? "" : ", ") + std::to_string(behaviours[i].load()) + " " + names[i];
    RecordProperty("behaviours", seen);
    RecordProperty("fds_before", fds_before);
    RecordProperty("fds_after", fds_after);
    RecordProperty("heap_before", std::to_string(heap_before));
    RecordProperty("heap_half", std::to_string(heap_half));
    RecordProperty("requests_first_half", std::to_string(first_half));
    RecordProperty("fds_half", fds_half);
    RecordProperty("rss_half_kib", std::to_string(rss_half));
    RecordProperty("heap_end", std::to_string(heap_end));
    RecordProperty("rss_start_kib", std::to_string(rss_start));
    RecordProperty("rss_end_kib", std::to_string(rss_end));
    RecordProperty("rss_peak_kib", std::to_string(rss_peak));
    a.set_script(nullptr);
    b.set_script(nullptr);
}

} // namespace
