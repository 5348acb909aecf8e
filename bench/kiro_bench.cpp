// The message bus against what a camera developer would otherwise use: a raw AF_UNIX
// datagram socket pair between the same two processes, doing the same work in the same run
// (the child waits with poll and reads until its socket is empty). And frame packing with
// its CRC against the same packing with zlib's crc32.
//
//   bus_one_way_<size>:    a batch of messages from this process to a child, which checks
//                          every payload and acknowledges each batch with what it saw; the
//                          sender keeps at most two batches in flight. Items are messages.
//   bus_round_trip_64B:    a 64-byte ping answered by the child with the same bytes.
//   frame_pack_crc_<size>: packing a frame of that payload (header, payload copy, CRC).
//
// The bus cases need netlink, which qemu-user does not translate: they run on the host only.
#include "bench/harness/bench.h"

#include <kiro.h>
#include <zlib.h>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kiro/frame/crc.h"
#include "kiro/frame/frame.h"
#include "support/kiro_bus.h"
#include "support/netns.h"

namespace {

const char bus_host_only[] = "needs the netlink bus, which qemu-user does not translate";

std::uint32_t batch_for(std::size_t payload)
{
    return payload > 1024 ? 4 : 32;
}

// What the child saw of one batch, sent back as its acknowledgement: the output of the
// one-way kernels on both transports.
struct batch_ack {
    std::uint32_t messages = 0;
    std::uint32_t bytes = 0;
    std::uint32_t intact = 0; // payloads equal to the one sent
};

enum class mode { one_way, round_trip };

// The child's half of either transport: checks and counts what arrives, and says what to
// send back.
class receiver {
public:
    receiver(mode m, std::uint32_t batch, const std::vector<std::uint8_t> &expected)
        : mode_(m), batch_(batch), expected_(expected)
    {
    }

    // The reply to a message of len bytes, through send(data, len); none until a batch ends.
    template <typename Send> void on_message(const void *payload, std::uint32_t len, Send send)
    {
        if (mode_ == mode::round_trip) {
            send(payload, len);
            return;
        }
        ++seen_.messages;
        seen_.bytes += len;
        seen_.intact += len == expected_.size() && std::memcmp(payload, expected_.data(), len) == 0;
        if (seen_.messages == batch_) {
            send(&seen_, static_cast<std::uint32_t>(sizeof seen_));
            seen_ = {};
        }
    }

private:
    mode mode_;
    std::uint32_t batch_;
    const std::vector<std::uint8_t> &expected_;
    batch_ack seen_;
};

bool wait_readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 5000) > 0;
}

// A child process running fn; fn writes one byte to the pipe it is given once it is ready.
// The child's standard output goes to standard error, so nothing it prints can garble the
// timing results on standard output.
class peer {
public:
    explicit peer(const std::function<int(int ready)> &fn)
    {
        int p[2];
        if (pipe(p) != 0)
            bench::fail("pipe for the child's start");
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ < 0)
            bench::fail("fork");
        if (pid_ == 0) {
            // The child ends with this process, however that ends (bench::fail included).
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
                _exit(1);
            close(p[0]);
            dup2(2, 1);
            _exit(fn(p[1]));
        }
        close(p[1]);
        char c = 0;
        const bool ready = read(p[0], &c, 1) == 1;
        close(p[0]);
        if (!ready)
            bench::fail("the child process did not start");
    }
    ~peer()
    {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    peer(const peer &) = delete;
    peer &operator=(const peer &) = delete;

private:
    pid_t pid_ = -1;
};

void tell_ready(int fd)
{
    const char c = 1;
    (void)!write(fd, &c, 1);
    close(fd);
}

// ---- the bus ----------------------------------------------------------------------------

// The ids of one bus pair. Endpoint ids are netlink ports, machine-wide: fixed numbers in a
// private network namespace when one can be had, else derived from the process id. Message
// ids differ per pair too, so that pairs alive at the same time (an output check of every
// case) never receive each other's messages.
struct bus_ids {
    std::uint32_t parent, child;
    std::uint32_t data, reply, hello, hello_back;
};

bus_ids next_bus_ids()
{
    // Entered before the first endpoint exists; the program starts no threads.
    static const bool private_netns = support::enter_private_netns(nullptr);
    static std::uint32_t pairs = 0;
    const std::uint32_t n = pairs++;
    const std::uint32_t base = private_netns ? 7000 : static_cast<std::uint32_t>(getpid()) << 4;
    const std::uint32_t mid = 40 + 4 * n;
    return {base + 2 * n + 1, base + 2 * n + 2, mid, mid + 1, mid + 2, mid + 3};
}

namespace bus_child {

kiro_handler *endpoint;
const bus_ids *ids;
receiver *incoming;

int on_data(kiro_handler *h, const void *payload, std::uint32_t len, std::uint32_t)
{
    incoming->on_message(payload, len, [h](const void *data, std::uint32_t n) {
        kiro_send(h, ids->reply, data, n);
    });
    return 0;
}

int on_hello(kiro_handler *h, const void *, std::uint32_t, std::uint32_t)
{
    kiro_send(h, ids->hello_back, nullptr, 0);
    return 0;
}

int run(int ready, const bus_ids &id, receiver r)
{
    ids = &id;
    incoming = &r;
    endpoint = kiro_create_handler(id.child);
    if (endpoint == nullptr || kiro_attach_event(endpoint, id.data, on_data) != 0 ||
        kiro_attach_event(endpoint, id.hello, on_hello) != 0)
        return 1;
    tell_ready(ready);
    for (;;) {
        wait_readable(endpoint->fd);
        while (kiro_receive(endpoint) != KIRO_ERR_NOTHING) {
        }
    }
}

} // namespace bus_child

// This process's endpoint and a child's, knowing each other.
class bus_link {
public:
    bus_link(mode m, std::vector<std::uint8_t> payload)
        : ids_(next_bus_ids()), payload_(std::move(payload)), batch_(batch_for(payload_.size())),
          child_([this, m](int ready) {
              return bus_child::run(ready, ids_, receiver(m, batch_, payload_));
          })
    {
        receiving = this;
        h_ = kiro_create_handler(ids_.parent);
        if (h_ == nullptr || kiro_attach_event(h_, ids_.reply, on_reply) != 0 ||
            kiro_attach_event(h_, ids_.hello_back, on_hello_back) != 0)
            bench::fail("cannot create the bus endpoint");
        // This endpoint learns of the child from its answer to the probe, the child of this
        // one from its advertisements; an answered hello shows that both have.
        if (!support::pump_until(h_, [&] { return support::knows(h_, ids_.child, ids_.data); }))
            bench::fail("the child's bus endpoint did not answer the probe");
        for (int attempt = 0; attempt < 100 && hellos_ == 0; ++attempt) {
            kiro_send(h_, ids_.hello, nullptr, 0);
            support::pump_until(
                h_, [&] { return hellos_ != 0; }, std::chrono::milliseconds(10));
        }
        if (hellos_ == 0)
            bench::fail("the child's bus endpoint does not reply");
        support::pump_for(h_, std::chrono::milliseconds(20)); // late answers to the hellos
        if (m == mode::one_way)
            send_batch(); // the first call then has an acknowledgement to wait for
    }
    ~bus_link() { kiro_destroy_handler(h_); }

    // Sends a batch and waits for the acknowledgement of the batch before it.
    std::string_view one_way()
    {
        send_batch();
        await_replies(batches_ - 1);
        return reply_view();
    }

    std::string_view round_trip()
    {
        const std::uint32_t before = replies_;
        send(payload_.data());
        await_replies(before + 1);
        return reply_view();
    }

private:
    static int on_reply(kiro_handler *, const void *payload, std::uint32_t len, std::uint32_t)
    {
        const auto *p = static_cast<const std::uint8_t *>(payload);
        receiving->reply_.assign(p, p + len);
        ++receiving->replies_;
        return 0;
    }
    static int on_hello_back(kiro_handler *, const void *, std::uint32_t, std::uint32_t)
    {
        ++receiving->hellos_;
        return 0;
    }

    void send(const void *data)
    {
        if (kiro_send(h_, ids_.data, data, static_cast<std::uint32_t>(payload_.size())) != 0)
            bench::fail("kiro_send failed");
    }

    void send_batch()
    {
        for (std::uint32_t i = 0; i < batch_; ++i)
            send(payload_.data());
        ++batches_;
    }

    // Receives (waiting with poll, reading until the socket is empty) until n replies.
    void await_replies(std::uint32_t n)
    {
        receiving = this;
        while (replies_ < n) {
            if (!wait_readable(h_->fd))
                bench::fail("the child's bus endpoint stopped replying");
            while (replies_ < n && kiro_receive(h_) != KIRO_ERR_NOTHING) {
            }
        }
    }

    std::string_view reply_view() const
    {
        return {reinterpret_cast<const char *>(reply_.data()), reply_.size()};
    }

    // The link whose endpoint is receiving: the bus callbacks carry no argument of ours.
    static inline bus_link *receiving = nullptr;

    const bus_ids ids_;
    const std::vector<std::uint8_t> payload_;
    const std::uint32_t batch_;
    peer child_;
    kiro_handler *h_ = nullptr;
    std::uint32_t batches_ = 0;
    std::uint32_t replies_ = 0;
    std::uint32_t hellos_ = 0;
    std::vector<std::uint8_t> reply_;
};

// ---- the raw AF_UNIX datagram pair ------------------------------------------------------

int unix_child(int ready, int fd, receiver r)
{
    tell_ready(ready);
    std::vector<std::uint8_t> buf(KIRO_MAX_FRAME);
    for (;;) {
        wait_readable(fd);
        for (;;) {
            const ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0)
                break;
            r.on_message(buf.data(), static_cast<std::uint32_t>(n),
                         [fd](const void *data, std::uint32_t len) { send(fd, data, len, 0); });
        }
    }
}

class unix_link {
public:
    unix_link(mode m, std::vector<std::uint8_t> payload)
        : payload_(std::move(payload)), batch_(batch_for(payload_.size())), reply_(KIRO_MAX_FRAME)
    {
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv_) != 0)
            bench::fail("socketpair");
        child_ = std::make_unique<peer>([this, m](int ready) {
            close(sv_[0]);
            return unix_child(ready, sv_[1], receiver(m, batch_, payload_));
        });
        close(sv_[1]);
        if (m == mode::one_way)
            send_batch();
    }
    ~unix_link()
    {
        child_.reset();
        close(sv_[0]);
    }

    std::string_view one_way()
    {
        send_batch();
        await_replies(batches_ - 1);
        return reply_view();
    }

    std::string_view round_trip()
    {
        send_one();
        await_replies(replies_ + 1);
        return reply_view();
    }

private:
    void send_one()
    {
        if (send(sv_[0], payload_.data(), payload_.size(), 0) !=
            static_cast<ssize_t>(payload_.size()))
            bench::fail("send on the socket pair failed");
    }

    void send_batch()
    {
        for (std::uint32_t i = 0; i < batch_; ++i)
            send_one();
        ++batches_;
    }

    void await_replies(std::uint32_t n)
    {
        while (replies_ < n) {
            if (!wait_readable(sv_[0]))
                bench::fail("the child stopped replying on the socket pair");
            while (replies_ < n) {
                const ssize_t got = recv(sv_[0], reply_.data(), reply_.size(), MSG_DONTWAIT);
                if (got < 0)
                    break;
                reply_len_ = static_cast<std::size_t>(got);
                ++replies_;
            }
        }
    }

    std::string_view reply_view() const
    {
        return {reinterpret_cast<const char *>(reply_.data()), reply_len_};
    }

    const std::vector<std::uint8_t> payload_;
    const std::uint32_t batch_;
    int sv_[2] = {-1, -1};
    std::unique_ptr<peer> child_;
    std::uint32_t batches_ = 0;
    std::uint32_t replies_ = 0;
    std::vector<std::uint8_t> reply_;
    std::size_t reply_len_ = 0;
};

template <typename Link> auto lazy_link(mode m, std::size_t size)
{
    return std::make_shared<bench::lazy<Link>>(
        [m, size] { return std::make_unique<Link>(m, bench::random_bytes(size)); });
}

void add_one_way(const char *name, std::size_t size)
{
    auto bus = lazy_link<bus_link>(mode::one_way, size);
    auto unix_pair = lazy_link<unix_link>(mode::one_way, size);
    bench::bench_case c;
    c.name = name;
    c.counted_in = bench::unit::item;
    c.units = batch_for(size);
    c.note = "a batch of " + std::to_string(batch_for(size)) + " messages of " +
             std::to_string(size) +
             " random bytes to a child process, which checks each and acknowledges the batch; "
             "at most two batches in flight; items are messages; output: the child's "
             "acknowledgement; reference: the same over an AF_UNIX datagram socket pair";
    c.host_only = bus_host_only;
    c.sides.push_back({"ours", [bus] { return bus->get().one_way(); }});
    c.sides.push_back({"ref_unix_dgram", [unix_pair] { return unix_pair->get().one_way(); }});
    bench::add(std::move(c));
}

void add_round_trip()
{
    auto bus = lazy_link<bus_link>(mode::round_trip, 64);
    auto unix_pair = lazy_link<unix_link>(mode::round_trip, 64);
    bench::bench_case c;
    c.name = "bus_round_trip_64B";
    c.counted_in = bench::unit::item;
    c.units = 1;
    c.note = "64 random bytes to a child process, which sends them back; items are round "
             "trips; output: the bytes that came back; reference: the same over an AF_UNIX "
             "datagram socket pair";
    c.host_only = bus_host_only;
    c.sides.push_back({"ours", [bus] { return bus->get().round_trip(); }});
    c.sides.push_back({"ref_unix_dgram", [unix_pair] { return unix_pair->get().round_trip(); }});
    bench::add(std::move(c));
}

// ---- packing and CRC --------------------------------------------------------------------

constexpr std::uint32_t pack_src = 7001;
constexpr std::uint32_t pack_dst = 7002;
constexpr std::uint16_t pack_mid = 40;

struct pack_fixture {
    explicit pack_fixture(std::size_t n) : payload(bench::random_bytes(n)) {}

    const std::vector<std::uint8_t> payload;
    std::vector<std::uint8_t> ours = std::vector<std::uint8_t>(KIRO_MAX_FRAME);
    std::vector<std::uint8_t> bytewise = std::vector<std::uint8_t>(KIRO_MAX_FRAME);
    std::vector<std::uint8_t> zlib = std::vector<std::uint8_t>(KIRO_MAX_FRAME);

    std::uint32_t len() const { return static_cast<std::uint32_t>(payload.size()); }

    static std::string_view frame(const std::vector<std::uint8_t> &buf, std::uint32_t len)
    {
        return {reinterpret_cast<const char *>(buf.data()), KIRO_MSG_LEN(len)};
    }

    // Header and payload as a user writes them from the frame layout (little-endian
    // targets), the four CRC bytes zeroed; returns where the CRC goes.
    std::uint8_t *pack_by_hand(std::vector<std::uint8_t> &buf) const
    {
        const kiro_msg_hdr hdr{KIRO_MSG_MAGIC,
                               KIRO_MSG_VERSION,
                               0,
                               pack_src,
                               pack_dst,
                               pack_mid,
                               static_cast<std::uint16_t>(len())};
        std::memcpy(buf.data(), &hdr, sizeof hdr);
        std::memcpy(buf.data() + sizeof hdr, payload.data(), payload.size());
        std::uint8_t *crc = buf.data() + sizeof hdr + payload.size();
        std::memset(crc, 0, 4);
        return crc;
    }
};

void add_pack(const char *name, std::size_t size)
{
    auto f = std::make_shared<pack_fixture>(size);
    bench::bench_case c;
    c.name = name;
    c.counted_in = bench::unit::byte;
    c.units = KIRO_MSG_LEN(static_cast<std::int64_t>(size));
    c.note = "a frame of random bytes packed into a frame buffer: header, payload copy and the "
             "CRC-32/BZIP2 trailer; references: the same frame written by hand with the "
             "byte-at-a-time CRC table loop (the output check), and with zlib's crc32, which is "
             "the reflected CRC-32 and so gives another trailer (not compared)";
    c.sides.push_back({"ours", [f] {
                           kiro::frame::clear_header(f->ours.data());
                           kiro::frame::kiro_pack_msg(f->ours.data(), pack_src, pack_mid,
                                                      f->payload.data(), f->len(), pack_dst);
                           return pack_fixture::frame(f->ours, f->len());
                       }});
    c.sides.push_back(
        {"ref_bytewise_crc", [f] {
             std::uint8_t *trailer = f->pack_by_hand(f->bytewise);
             const std::uint32_t crc = kiro::frame::crc_final(kiro::frame::crc_update_bytewise(
                 kiro::frame::crc_init, f->bytewise.data(), KIRO_MSG_LEN(f->len())));
             std::memcpy(trailer, &crc, sizeof crc);
             return pack_fixture::frame(f->bytewise, f->len());
         }});
    bench::side zlib{"ref_zlib_crc32", [f] {
                         std::uint8_t *trailer = f->pack_by_hand(f->zlib);
                         const auto crc = static_cast<std::uint32_t>(
                             crc32(0L, f->zlib.data(), KIRO_MSG_LEN(f->len())));
                         std::memcpy(trailer, &crc, sizeof crc);
                         return pack_fixture::frame(f->zlib, f->len());
                     }};
    zlib.compared = false;
    c.sides.push_back(std::move(zlib));
    bench::add(std::move(c));
}

} // namespace

void bench::register_cases()
{
    add_one_way("bus_one_way_64B", 64);
    add_one_way("bus_one_way_8KiB", 8192);
    add_round_trip();
    add_pack("frame_pack_crc_64B", 64);
    add_pack("frame_pack_crc_8KiB", 8192);
}
