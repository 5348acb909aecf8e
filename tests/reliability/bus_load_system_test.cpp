// The bus under load: many processes, each one endpoint through its message box, exchange
// unicast messages and send log records to a collector (endpoint 5000) while endpoints are
// killed with SIGKILL and started again; then one endpoint stops receiving while everyone
// sends to it. Every payload carries its sender, its sequence number, the number of sends to
// that destination the sender saw fail before it, and a CRC, so a receiver sees any loss,
// duplicate, reordering or corruption the moment it happens, and tells a loss the sender was
// told of (a refused send) from a silent one. The counters live in memory shared with the
// test, so they survive the process that kept them being killed.
//
// Sizes come from the environment (the defaults are the suite's short run):
//   CAM_LOAD_SECONDS     seconds of traffic with churn (3)
//   CAM_LOAD_ENDPOINTS   message endpoints, not counting the collector (50)
//   CAM_LOAD_RATE        unicast messages a second each endpoint sends (300)
//   CAM_LOAD_LOG_RATE    log records a second each endpoint sends (20)
//   CAM_LOAD_CHURN_MS    time between two kills (250)
//   CAM_LOAD_OVERLOAD_SECONDS  seconds everyone sends to the one that stopped reading (1),
//                        followed by a second of the traffic of before
// The figures are recorded as test properties (--gtest_output=json).
#include <kiro.h>

#include "support/netns.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr uint32_t mid_data = 100;
constexpr uint32_t first_id = 6001;
constexpr uint32_t max_endpoints = 200;
constexpr uint32_t max_slots = 4096;
constexpr uint32_t magic = 0x4c4f4144; // "LOAD"
constexpr uint32_t max_body = 1000;

long env_or(const char *name, long fallback)
{
    const char *v = std::getenv(name);
    return v != nullptr && v[0] != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

enum phase : int { setup, traffic, overload, drain, stop };
enum slot_state : int { unused, starting, ready, finished, killed, broken };

using counter = std::atomic<uint64_t>;

// One incarnation of an endpoint process.
struct slot {
    std::atomic<int> state{unused};
    uint32_t id = 0;
    pid_t pid = 0;
    // As a sender.
    counter attempts{0}, sent{0}, refused_full{0}, refused_gone{0}, refused_other{0};
    counter overload_attempts{0}, overload_sent{0};
    // The destination of a send under way, -1 between sends: a process killed right after a
    // send was accepted has not counted it yet.
    std::atomic<int32_t> sending_to{-1};
    std::atomic<int> sending_in_overload{0};
    std::array<counter, max_endpoints> sent_to{}; // accepted sends per destination index
    // As a receiver.
    counter received{0}, corrupt{0}, duplicates{0}, reordered{0}, reported_gaps{0}, silent_gaps{0},
        misaddressed{0}, received_overload{0};
    counter overruns{0};
    // Log records: made by the endpoint, and as the collector saw them.
    counter logs_made{0}, logs_arrived{0}, log_duplicates{0}, log_gaps{0}, log_bad{0};
};

struct shared_state {
    std::atomic<int> phase{setup};
    std::atomic<uint32_t> victim{0}; // index of the endpoint that stops reading
    std::atomic<uint32_t> next_slot{0};
    std::array<std::atomic<int32_t>, max_endpoints> live{}; // slot per endpoint index, -1
    std::array<slot, max_slots> slots;
    // The collector.
    std::atomic<int> collector_state{unused};
    counter collector_records{0}, collector_foreign{0};
    counter collector_overruns{0};
};

shared_state *shared = nullptr;

// ---------------------------------------------------------------- payloads

struct header {
    uint32_t magic;
    uint32_t from_slot;
    uint32_t to_id;
    uint32_t seq;           // sends this sender attempted to this destination before this one
    uint32_t failed_before; // of those, how many the library refused
    uint32_t body_len;
    uint32_t during_overload; // 1: sent while the victim did not read
};
constexpr std::size_t header_len = sizeof(header);

uint32_t crc32(const uint8_t *p, std::size_t n)
{
    uint32_t c = 0xffffffffu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
}

std::size_t make_payload(uint8_t *out, const header &h)
{
    std::memcpy(out, &h, header_len);
    uint32_t x = h.from_slot * 2654435761u ^ h.seq * 40503u ^ 0x9e3779b9u;
    for (uint32_t i = 0; i < h.body_len; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[header_len + i] = static_cast<uint8_t>(x);
    }
    const std::size_t n = header_len + h.body_len;
    const uint32_t crc = crc32(out, n);
    std::memcpy(out + n, &crc, 4);
    return n + 4;
}

// ---------------------------------------------------------------- an endpoint process

struct stream {
    bool seen = false;
    uint32_t seq = 0;
    uint32_t failed = 0;
};

uint32_t my_slot_index = 0;
slot *me = nullptr;
std::vector<stream> *streams = nullptr;

int on_data(kiro_handler *, const void *payload, uint32_t len, uint32_t)
{
    const auto *p = static_cast<const uint8_t *>(payload);
    header h{};
    if (len < header_len + 4) {
        me->corrupt++;
        return 0;
    }
    std::memcpy(&h, p, header_len);
    uint32_t crc = 0;
    if (h.magic != magic || h.body_len > max_body || len != header_len + h.body_len + 4 ||
        h.from_slot >= max_slots || (std::memcpy(&crc, p + header_len + h.body_len, 4), false) ||
        crc != crc32(p, header_len + h.body_len)) {
        me->corrupt++;
        return 0;
    }
    if (h.to_id != me->id) {
        me->misaddressed++;
        return 0;
    }
    me->received++;
    me->received_overload += h.during_overload;
    stream &s = (*streams)[h.from_slot];
    if (s.seen) {
        if (h.seq == s.seq) {
            me->duplicates++;
            return 0;
        }
        if (h.seq < s.seq) {
            me->reordered++;
            return 0;
        }
        // Every attempt between the last one that arrived and this one must have been refused,
        // and the sender must have been told.
        const uint32_t gap = h.seq - s.seq - 1;
        const uint32_t told = h.failed_before - s.failed;
        me->reported_gaps += std::min(gap, told);
        if (gap != told)
            me->silent_gaps += gap > told ? gap - told : told - gap;
    }
    s = {true, h.seq, h.failed_before};
    return 0;
}

bool stalled()
{
    return shared->phase.load() == overload &&
           shared->live[shared->victim.load()].load() == static_cast<int32_t>(my_slot_index);
}

void receive_loop(std::atomic<bool> &done)
{
    const int fd = msg_get_fd();
    while (!done.load()) {
        if (stalled()) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) > 0)
            while (msg_recv_handler(fd) == 0) {
            }
    }
    while (msg_recv_handler(fd) == 0) {
    }
}

int endpoint_main(uint32_t index, uint32_t slot_index, uint32_t endpoints, long rate, long log_rate)
{
    my_slot_index = slot_index;
    me = &shared->slots[slot_index];
    std::vector<stream> own_streams(max_slots);
    streams = &own_streams;
    // A port freed by a killed process may take a moment to be free again.
    int rc = -1;
    for (int tries = 0; tries < 100 && rc != 0; ++tries) {
        rc = msg_box_init(first_id + index);
        if (rc != 0)
            std::this_thread::sleep_for(10ms);
    }
    if (rc != 0 || msg_attach_handler(mid_data, on_data) != 0 || msg_wait_handler(33, 10000) <= 0) {
        me->state = broken;
        return 1;
    }
    std::atomic<bool> done{false};
    std::thread receiver(receive_loop, std::ref(done));
    me->state = ready;

    std::mt19937 rng(slot_index * 7919u + 17u);
    std::vector<uint32_t> seq(endpoints, 0), failed(endpoints, 0);
    std::vector<uint8_t> buf(header_len + max_body + 4);
    uint32_t log_seq = 0;
    const auto start = clock_type::now();
    uint64_t messages_due = 0, logs_due = 0, messages_done = 0, logs_done = 0;
    while (shared->phase.load() != stop) {
        std::this_thread::sleep_for(1ms);
        const int ph = shared->phase.load();
        if (ph != traffic && ph != overload)
            continue;
        const double s = std::chrono::duration<double>(clock_type::now() - start).count();
        messages_due = static_cast<uint64_t>(s * static_cast<double>(rate));
        logs_due = static_cast<uint64_t>(s * static_cast<double>(log_rate));
        // At most 50 ms of backlog: after a stall the endpoint does not burst.
        messages_done =
            std::max(messages_done, messages_due - std::min<uint64_t>(messages_due, rate / 20 + 1));
        logs_done = std::max(logs_done, logs_due - std::min<uint64_t>(logs_due, log_rate / 20 + 1));
        for (; messages_done < messages_due; ++messages_done) {
            uint32_t to =
                ph == overload ? shared->victim.load() : static_cast<uint32_t>(rng() % endpoints);
            if (shared->live[to].load() < 0)
                continue;
            const bool over = ph == overload;
            header h{magic,         slot_index, first_id + to,
                     seq[to],       failed[to], static_cast<uint32_t>(rng() % (max_body + 1)),
                     over ? 1u : 0u};
            const std::size_t n = make_payload(buf.data(), h);
            ++seq[to];
            me->attempts++;
            me->overload_attempts += over;
            errno = 0;
            me->sending_in_overload = over;
            me->sending_to = static_cast<int32_t>(to);
            const int sent =
                msg_sendto(mid_data, buf.data(), static_cast<uint32_t>(n), first_id + to);
            const int e = errno;
            if (sent == 0) {
                me->sent++;
                me->sent_to[to]++;
                me->overload_sent += over;
            } else {
                ++failed[to];
                if (e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS)
                    me->refused_full++;
                else if (e == ECONNREFUSED)
                    me->refused_gone++;
                else
                    me->refused_other++;
            }
            me->sending_to = -1;
        }
        for (; logs_done < logs_due; ++logs_done) {
            me->logs_made++;
            msg_debug(2, "bus_load", static_cast<int>(slot_index), "load %u %u", slot_index,
                      log_seq++);
        }
    }
    done = true;
    receiver.join();
    me->overruns = static_cast<uint64_t>(kiro_get_overruns(g_msg_box_handler));
    me->state = finished;
    return 0;
}

// ---------------------------------------------------------------- the collector

std::vector<int64_t> *last_log_seq = nullptr;

int on_log(kiro_handler *, const void *payload, uint32_t len, uint32_t)
{
    shared->collector_records++;
    kiro_log_record r{};
    if (len != sizeof r) {
        shared->collector_foreign++;
        return 0;
    }
    std::memcpy(&r, payload, sizeof r);
    unsigned s = 0, seq = 0;
    if (std::sscanf(r.text, "load %u %u", &s, &seq) != 2 || s >= max_slots) {
        shared->collector_foreign++;
        return 0;
    }
    slot &from = shared->slots[s];
    if (std::strcmp(r.func, "bus_load") != 0 || r.line != static_cast<int32_t>(s) || r.level != 2) {
        from.log_bad++;
        return 0;
    }
    from.logs_arrived++;
    int64_t &last = (*last_log_seq)[s];
    if (static_cast<int64_t>(seq) <= last)
        from.log_duplicates++;
    else if (static_cast<int64_t>(seq) != last + 1)
        from.log_gaps += static_cast<uint64_t>(seq - last - 1);
    last = std::max<int64_t>(last, seq);
    return 0;
}

int collector_main()
{
    std::vector<int64_t> last(max_slots, -1);
    last_log_seq = &last;
    if (msg_box_init(KIRO_LOG_COLLECTOR_ID) != 0 || msg_attach_handler(33, on_log) != 0) {
        shared->collector_state = broken;
        return 1;
    }
    shared->collector_state = ready;
    const int fd = msg_get_fd();
    // Ends once told and nothing has arrived for half a second.
    auto quiet_since = clock_type::now();
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
            while (msg_recv_handler(fd) == 0) {
            }
            quiet_since = clock_type::now();
        } else if (shared->collector_state.load() == finished &&
                   clock_type::now() - quiet_since > 500ms) {
            break;
        }
    }
    shared->collector_overruns = static_cast<uint64_t>(kiro_get_overruns(g_msg_box_handler));
    return 0;
}

// ---------------------------------------------------------------- the test

std::string out_dir;

std::string out_path(uint32_t s)
{
    return out_dir + "/endpoint-" + std::to_string(s) + ".out";
}

// Runs fn in a child whose standard output is its own unbuffered file.
template <typename Fn> pid_t spawn(const std::string &out, Fn fn)
{
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0)
            dup2(fd, 1);
        std::setvbuf(stdout, nullptr, _IONBF, 0);
        _exit(fn());
    }
    return pid;
}

// Lines of a file that contain both needles.
uint64_t lines_with(const std::string &path, const std::string &a, const std::string &b)
{
    std::ifstream in(path);
    uint64_t n = 0;
    for (std::string line; std::getline(in, line);)
        n += line.find(a) != std::string::npos && line.find(b) != std::string::npos;
    return n;
}

template <typename Pred> bool wait_until(Pred pred, std::chrono::milliseconds within)
{
    for (auto until = clock_type::now() + within; clock_type::now() < until;) {
        if (pred())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

TEST(BusLoad, NothingLostSilently)
{
    std::string why;
    if (!support::enter_private_netns(&why))
        GTEST_SKIP() << why;
    const long seconds = env_or("CAM_LOAD_SECONDS", 3);
    const auto endpoints = static_cast<uint32_t>(
        std::clamp(env_or("CAM_LOAD_ENDPOINTS", 50), 4L, long{max_endpoints}));
    const long rate = env_or("CAM_LOAD_RATE", 300);
    const long log_rate = env_or("CAM_LOAD_LOG_RATE", 20);
    const auto churn = std::chrono::milliseconds(std::max(10L, env_or("CAM_LOAD_CHURN_MS", 250)));
    const long overload_seconds = env_or("CAM_LOAD_OVERLOAD_SECONDS", 1);

    char dir[] = "/tmp/cam-bus-load-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    out_dir = dir;
    void *mem = mmap(nullptr, sizeof(shared_state), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    shared = new (mem) shared_state;
    for (auto &l : shared->live)
        l = -1;

    const pid_t collector = spawn(out_dir + "/collector.out", collector_main);
    ASSERT_GT(collector, 0);
    ASSERT_TRUE(wait_until([] { return shared->collector_state.load() != unused; }, 10s));
    ASSERT_EQ(shared->collector_state.load(), ready);

    std::vector<pid_t> pids(max_slots, 0);
    auto start_endpoint = [&](uint32_t index) {
        const uint32_t s = shared->next_slot++;
        slot &sl = shared->slots[s];
        sl.id = first_id + index;
        sl.state = starting;
        pids[s] =
            spawn(out_path(s), [=] { return endpoint_main(index, s, endpoints, rate, log_rate); });
        sl.pid = pids[s];
        return s;
    };
    auto await_ready = [&](uint32_t s) {
        return wait_until([&] { return shared->slots[s].state.load() != starting; }, 20s) &&
               shared->slots[s].state.load() == ready;
    };
    for (uint32_t i = 0; i < endpoints; ++i)
        start_endpoint(i);
    for (uint32_t s = 0; s < endpoints; ++s) {
        ASSERT_TRUE(await_ready(s)) << "endpoint " << first_id + s << " did not start";
        shared->live[s] = static_cast<int32_t>(s);
    }

    // Only the second half is ever killed: the first half lives throughout, so every message
    // accepted for one of them can be counted against what it received. The victim of the
    // overload is the first.
    const uint32_t steady = endpoints / 2;
    std::mt19937 rng(12345);
    uint64_t kills = 0;
    auto churn_once = [&] {
        const uint32_t index = steady + static_cast<uint32_t>(rng() % (endpoints - steady));
        const auto s = static_cast<uint32_t>(shared->live[index].load());
        shared->live[index] = -1;
        kill(pids[s], SIGKILL);
        waitpid(pids[s], nullptr, 0);
        pids[s] = 0;
        shared->slots[s].state = killed;
        ++kills;
        const uint32_t fresh = start_endpoint(index);
        if (await_ready(fresh))
            shared->live[index] = static_cast<int32_t>(fresh);
        return shared->next_slot.load() < max_slots - 1;
    };

    const auto traffic_start = clock_type::now();
    shared->phase = traffic;
    for (auto until = traffic_start + std::chrono::seconds(seconds); clock_type::now() < until;) {
        std::this_thread::sleep_for(churn);
        ASSERT_TRUE(churn_once()) << "out of slots";
    }
    const double traffic_seconds =
        std::chrono::duration<double>(clock_type::now() - traffic_start).count();
    uint64_t sent_in_traffic = 0, refused_in_traffic = 0;
    for (uint32_t s = 0; s < shared->next_slot.load(); ++s) {
        const slot &sl = shared->slots[s];
        sent_in_traffic += sl.sent.load();
        refused_in_traffic += sl.attempts.load() - sl.sent.load();
    }

    shared->victim = 0;
    const uint32_t victim_slot = static_cast<uint32_t>(shared->live[0].load());
    shared->phase = overload;
    for (auto until = clock_type::now() + std::chrono::seconds(overload_seconds);
         clock_type::now() < until;) {
        std::this_thread::sleep_for(std::min(churn, 100ms));
        ASSERT_TRUE(churn_once()) << "out of slots";
    }

    // Back to the traffic of before for a while, so that every stream to the victim shows the
    // gap its refused sends left, and the victim shows that it recovered.
    shared->phase = traffic;
    std::this_thread::sleep_for(1s);

    // Everyone stops sending and reads what waits.
    shared->phase = drain;
    auto received_total = [&] {
        uint64_t n = 0;
        for (uint32_t s = 0; s < shared->next_slot.load(); ++s)
            n += shared->slots[s].received.load() + shared->slots[s].logs_arrived.load();
        return n;
    };
    for (uint64_t last = ~0ull; last != received_total();) {
        last = received_total();
        std::this_thread::sleep_for(300ms);
    }
    shared->phase = stop;
    const uint32_t slots_used = shared->next_slot.load();
    for (uint32_t s = 0; s < slots_used; ++s) {
        if (pids[s] > 0) {
            EXPECT_TRUE(
                wait_until([&] { return waitpid(pids[s], nullptr, WNOHANG) == pids[s]; }, 20s))
                << "endpoint slot " << s << " does not end";
        }
    }
    shared->collector_state = finished;
    EXPECT_TRUE(wait_until([&] { return waitpid(collector, nullptr, WNOHANG) == collector; }, 20s))
        << "the collector does not end";

    // What every incarnation saw.
    uint64_t attempts = 0, sent = 0, full = 0, gone = 0, other = 0, received = 0, corrupt = 0,
             dups = 0, reordered = 0, reported = 0, silent = 0, misaddressed = 0, overruns = 0,
             logs_made = 0, logs_arrived = 0, log_dups = 0, log_bad = 0, logs_said_lost = 0,
             log_silent = 0, refusals_unsaid = 0, broken_starts = 0;
    for (uint32_t s = 0; s < slots_used; ++s) {
        const slot &sl = shared->slots[s];
        const bool was_killed = sl.state.load() == killed;
        broken_starts += sl.state.load() == broken;
        attempts += sl.attempts;
        sent += sl.sent;
        full += sl.refused_full;
        gone += sl.refused_gone;
        other += sl.refused_other;
        received += sl.received;
        corrupt += sl.corrupt;
        dups += sl.duplicates;
        reordered += sl.reordered;
        reported += sl.reported_gaps;
        silent += sl.silent_gaps;
        misaddressed += sl.misaddressed;
        overruns += sl.overruns;
        // Each refused send and each lost log record is said on the sender's output.
        const std::string out = out_path(s);
        const uint64_t said_data = lines_with(out, "mid(100)", "send failed");
        const uint64_t said_logs = lines_with(out, "mid(33)", "send failed");
        const uint64_t refused = sl.refused_full + sl.refused_gone + sl.refused_other;
        // A killed process may have said it and died before counting it.
        if (said_data != refused && !(was_killed && said_data == refused + 1))
            refusals_unsaid += said_data > refused ? said_data - refused : refused - said_data;
        logs_made += sl.logs_made;
        logs_arrived += sl.logs_arrived;
        log_dups += sl.log_duplicates;
        log_bad += sl.log_bad;
        logs_said_lost += said_logs;
        // A killed process may have counted a record it never got to send.
        const uint64_t accounted = sl.logs_arrived + said_logs;
        if (accounted != sl.logs_made && !(was_killed && accounted + 1 == sl.logs_made))
            log_silent +=
                sl.logs_made > accounted ? sl.logs_made - accounted : accounted - sl.logs_made;
    }
    // The steady endpoints: what was accepted for each is what it received.
    uint64_t steady_accepted = 0, steady_received = 0, steady_unknown = 0;
    for (uint32_t i = 0; i < steady; ++i) {
        for (uint32_t s = 0; s < slots_used; ++s) {
            steady_accepted += shared->slots[s].sent_to[i].load();
            steady_unknown += shared->slots[s].state.load() == killed &&
                              shared->slots[s].sending_to.load() == static_cast<int32_t>(i);
        }
        steady_received += shared->slots[shared->live[i].load()].received.load();
    }
    uint64_t overload_attempts = 0, overload_accepted = 0, overload_unknown = 0;
    for (uint32_t s = 0; s < slots_used; ++s) {
        const slot &sl = shared->slots[s];
        overload_attempts += sl.overload_attempts.load();
        overload_accepted += sl.overload_sent.load();
        overload_unknown += sl.state.load() == killed && sl.sending_to.load() >= 0 &&
                            sl.sending_in_overload.load() != 0;
    }
    const slot &victim = shared->slots[victim_slot];
    const uint64_t overload_received = victim.received_overload.load();

    EXPECT_EQ(broken_starts, 0u);
    EXPECT_EQ(corrupt, 0u);
    EXPECT_EQ(misaddressed, 0u);
    EXPECT_EQ(dups, 0u);
    EXPECT_EQ(reordered, 0u);
    EXPECT_EQ(silent, 0u) << "messages lost without the sender being told";
    // Each accepted message arrived; a sender killed in the middle of a send may have had one
    // accepted without counting it.
    EXPECT_GE(steady_received, steady_accepted) << "accepted for a live endpoint, never arrived";
    EXPECT_LE(steady_received, steady_accepted + steady_unknown);
    EXPECT_EQ(refusals_unsaid, 0u) << "refused sends without their diagnostic";
    EXPECT_EQ(log_dups, 0u);
    EXPECT_EQ(log_bad, 0u);
    EXPECT_EQ(log_silent, 0u) << "log records lost without a diagnostic";
    EXPECT_EQ(shared->collector_foreign.load(), 0u);
    EXPECT_GT(overload_accepted, 0u);
    EXPECT_GE(overload_received, overload_accepted);
    EXPECT_LE(overload_received, overload_accepted + overload_unknown);
    EXPECT_GT(sent, 0u);

    RecordProperty("seconds", static_cast<int>(seconds));
    RecordProperty("endpoints", static_cast<int>(endpoints));
    RecordProperty("processes", static_cast<int>(slots_used + 1));
    RecordProperty("kills", std::to_string(kills));
    RecordProperty("rate_asked", std::to_string(rate * endpoints));
    RecordProperty("attempts", std::to_string(attempts));
    RecordProperty("sent", std::to_string(sent));
    RecordProperty("sent_per_second",
                   std::to_string(static_cast<uint64_t>(sent_in_traffic / traffic_seconds)));
    RecordProperty("refused_full", std::to_string(full));
    RecordProperty("traffic_sent", std::to_string(sent_in_traffic));
    RecordProperty("traffic_refused", std::to_string(refused_in_traffic));
    RecordProperty("traffic_seconds", std::to_string(traffic_seconds));
    RecordProperty("refused_gone", std::to_string(gone));
    RecordProperty("refused_other", std::to_string(other));
    RecordProperty("received", std::to_string(received));
    RecordProperty("reported_gaps", std::to_string(reported));
    RecordProperty("silent_gaps", std::to_string(silent));
    RecordProperty("corrupt", std::to_string(corrupt + misaddressed));
    RecordProperty("duplicates", std::to_string(dups + reordered));
    RecordProperty("steady_accepted", std::to_string(steady_accepted));
    RecordProperty("steady_received", std::to_string(steady_received));
    RecordProperty("steady_unknown", std::to_string(steady_unknown));
    RecordProperty("refusals_unsaid", std::to_string(refusals_unsaid));
    RecordProperty("overruns", std::to_string(overruns));
    RecordProperty("victim_overruns", std::to_string(victim.overruns.load()));
    RecordProperty("overload_attempts", std::to_string(overload_attempts));
    RecordProperty("overload_accepted", std::to_string(overload_accepted));
    RecordProperty("overload_received", std::to_string(overload_received));
    RecordProperty("logs_made", std::to_string(logs_made));
    RecordProperty("logs_arrived", std::to_string(logs_arrived));
    RecordProperty("logs_said_lost", std::to_string(logs_said_lost));
    RecordProperty("logs_silent", std::to_string(log_silent));
    RecordProperty("log_duplicates", std::to_string(log_dups));
    RecordProperty("collector_records", std::to_string(shared->collector_records.load()));
    RecordProperty("collector_overruns", std::to_string(shared->collector_overruns.load()));
    support::run_command("rm -rf '" + out_dir + "'");
}

} // namespace
