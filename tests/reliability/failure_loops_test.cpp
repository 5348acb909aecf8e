// Failure loops: each main path of the three libraries is run once with every allocation and
// system call in it counted, then once for each of those calls with that one failing (in
// every way it can fail), and after each failing run once more without failure. A failing
// run must end in the path's normal result or in a documented failure result with
// everything released (LeakSanitizer checks the heap at the end of the asan suite's run, the
// NPU's counters are checked here); the run after it must give the normal result.
//
// The calls are counted and failed through the seams: base::alloc (the libraries' heap
// allocations), talo::net (libtalo's socket calls), kiro::transport (libkiro's), the event
// loop's select, the clock and RTC calls, the resolver's random bytes, the NPU platform and
// the engine's thread creation. Allocation points fail with ENOMEM; socket calls with
// ENOMEM, EINTR, EAGAIN, ENOBUFS and ECONNREFUSED; other system calls with ENOMEM and EINTR;
// NPU calls with -1. FAILURE_LOOPS=full tries every way at every point; otherwise (the
// suites) each point fails one way, taken in turn from its list. FAILURE_LOOPS_REPORT=FILE
// writes what was tried, per component and path, as JSON (scripts/reliability.d/failure_loops).
#include "base/alloc.h"
#include "base/seam.h"
#include "kiro/transport/sys.h"
#include "ovra/engine/engine_sys.h"
#include "ovra/platform/npu.h"
#include "support/dns_message.h"
#include "support/kiro_bus.h"
#include "support/log_collector.h"
#include "talo/dns/dns_internal.h"
#include "talo/loop/loop_internal.h"
#include "talo/net/socket_seam.h"
#include "talo/time/clock_seam.h"

#include "ovra/engine_support.h"
#include "ovra/test_npu.h"
#include "ovra/vision_support.h"

#include <kiro.h>
#include <ovra.h>
#include <talo/charset.h>
#include <talo/clock.h>
#include <talo/dns.h>
#include <talo/fbgb.h>
#include <talo/loop.h>
#include <talo/net.h>
#include <talo/ringbuffer.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/rtc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// ------------------------------------------------------------------------ the injector

enum class point_kind { allocation, socket_call, system_call, npu_call };

// The words serve twice: in the text of a fault and as the keys of the report's points object, so
// changing one changes the JSON. The return after the switch is for a value outside the
// enumeration.
const char *kind_name(point_kind k)
{
    switch (k) {
    case point_kind::allocation: return "allocation";
    case point_kind::socket_call: return "socket call";
    case point_kind::system_call: return "system call";
    case point_kind::npu_call: return "NPU call";
    }
    return "?";
}

// The errors a point of this kind can fail with. The lists are static, so the returned reference
// stays valid and run_loop can index into it; the position in a list decides which error the short
// form picks.
const std::vector<int> &ways(point_kind k)
{
    static const std::vector<int> alloc = {ENOMEM};
    static const std::vector<int> sockets = {ENOMEM, EINTR, EAGAIN, ENOBUFS, ECONNREFUSED};
    static const std::vector<int> system = {ENOMEM, EINTR};
    static const std::vector<int> npu = {-1};
    switch (k) {
    case point_kind::allocation: return alloc;
    case point_kind::socket_call: return sockets;
    case point_kind::system_call: return system;
    case point_kind::npu_call: return npu;
    }
    return alloc;
}

// Counts the points between begin() and end() (on any thread), and fails the one numbered
// fail_at.
class injector {
public:
    // The seams ask this before making their real call. Outside a counted scope it neither counts
    // nor fails, so a path's setup, checks and clean-up run on the real calls. *err is written
    // only when the answer is true; callers leave it uninitialised and read it only then.
    bool fails(point_kind kind, int *err)
    {
        if (!counting_.load())
            return false;
        // fetch_add returns the count before the addition, so points are numbered from 1 and a
        // fail_at of 0 matches none: that is how the counting run and the recovery runs go without
        // failure. As each number is handed out once, at most one call per run fails, whichever
        // thread makes it.
        const long n = count_.fetch_add(1) + 1;
        // Recording is on for the run that counts a path's points; entry i of the list is then the
        // kind of point i + 1. The later runs need just the number, so they skip the lock and the
        // growing list.
        if (recording_.load()) {
            std::lock_guard lock(mutex_);
            kinds_.push_back(kind);
        }
        if (n != fail_at_.load())
            return false;
        // Remembers that the chosen point was reached. Without it a run that took another way and
        // made fewer calls would pass for one that survived the failure.
        hit_.store(true);
        *err = err_.load();
        return true;
    }

    // Opening a scope does not restart the count; reset() does that. The numbering therefore
    // belongs to a whole run, not to a scope.
    void begin() { counting_.store(true); }
    void end() { counting_.store(false); }

    // Prepares one run: fail_at is the number of the point to fail, or 0 for none. It is called
    // between runs, while nothing is counted, because the fields are stored one after another and
    // a call counted in between would see a mixture.
    void reset(long fail_at, int err, bool recording)
    {
        count_.store(0);
        fail_at_.store(fail_at);
        err_.store(err);
        hit_.store(false);
        recording_.store(recording);
        std::lock_guard lock(mutex_);
        kinds_.clear();
    }
    bool hit() const { return hit_.load(); }
    // The error chosen for this run, whether or not it was delivered; combine it with hit() to
    // know that a call really failed with it.
    int err() const { return err_.load(); }
    // Returns a copy, since the next reset() clears the list while run_loop is still going through
    // it.
    std::vector<point_kind> kinds()
    {
        std::lock_guard lock(mutex_);
        return kinds_;
    }

private:
    // The state is atomic because a library may allocate or call from a thread of its own while
    // the test's thread opens and closes the scope.
    std::atomic<bool> counting_{false};
    std::atomic<long> count_{0};
    std::atomic<long> fail_at_{0};
    std::atomic<int> err_{0};
    std::atomic<bool> hit_{false};
    std::atomic<bool> recording_{false};
    std::mutex mutex_;
    std::vector<point_kind> kinds_;
};

// The entries of the seam tables capture nothing, so they reach the injector through this one
// object.
injector points;

// Counts the points of the calling scope's path run.
struct counted {
    // The scope's end stops the counting however the block is left. What a path does after the
    // block, such as closing and detaching, cannot be failed by the injector.
    counted() { points.begin(); }
    ~counted() { points.end(); }
    counted(const counted &) = delete;
    counted &operator=(const counted &) = delete;
};

// ------------------------------------------------------------------------ the seams

int fail_with(int err)
{
    // Behaves as a failed system call does: the reason in errno and -1 as the result, which also
    // fits the entries that return ssize_t.
    errno = err;
    return -1;
}

// The entries fill the table by position, so their order must be that of its fields. They end in
// real_ops rather than in the seam, which holds this very table while it is swapped and would lead
// back here without end.
const base::alloc::sys_ops failing_alloc = {
    [](std::size_t size) -> void * {
        int err;
        // The comma expression stores the error first and then gives the null pointer as the
        // result.
        if (points.fails(point_kind::allocation, &err))
            return errno = err, nullptr;
        return base::alloc::real_ops.malloc(size);
    },
    [](std::size_t count, std::size_t size) -> void * {
        int err;
        if (points.fails(point_kind::allocation, &err))
            return errno = err, nullptr;
        return base::alloc::real_ops.calloc(count, size);
    },
    [](std::size_t size) -> void * {
        int err;
        if (points.fails(point_kind::allocation, &err))
            return errno = err, nullptr;
        return base::alloc::real_ops.new_object(size);
    },
    [](std::size_t size) -> void * {
        int err;
        if (points.fails(point_kind::allocation, &err))
            return errno = err, nullptr;
        return base::alloc::real_ops.new_array(size);
    },
};

// libtalo's sockets: the real calls unless the point fails.
talo::net::sys_ops real_talo_net;
// Filled by position like the allocation table. real_talo_net must be set before this table goes
// in, which all_seams takes care of.
const talo::net::sys_ops failing_talo_net = {
    [](int domain, int type, int protocol) {
        int err;
        return points.fails(point_kind::socket_call, &err)
                   ? fail_with(err)
                   : real_talo_net.socket(domain, type, protocol);
    },
    [](int fd, const sockaddr *addr, socklen_t len) {
        int err;
        return points.fails(point_kind::socket_call, &err) ? fail_with(err)
                                                           : real_talo_net.bind(fd, addr, len);
    },
    [](int fd, int on) {
        int err;
        // Counted as a system call and not as a socket call, so it is failed with ENOMEM and EINTR
        // and not with network errors such as ECONNREFUSED.
        return points.fails(point_kind::system_call, &err) ? fail_with(err)
                                                           : real_talo_net.set_non_block(fd, on);
    },
    [](int fd, int level, int name, const void *value, socklen_t len) {
        int err;
        return points.fails(point_kind::socket_call, &err)
                   ? fail_with(err)
                   : real_talo_net.setsockopt(fd, level, name, value, len);
    },
    [](int fd, const void *buf, size_t len, int flags, const sockaddr *to,
       socklen_t to_len) -> ssize_t {
        int err;
        return points.fails(point_kind::socket_call, &err)
                   ? fail_with(err)
                   : real_talo_net.sendto(fd, buf, len, flags, to, to_len);
    },
    [](int fd, void *buf, size_t len, int flags, sockaddr *from, socklen_t *from_len) -> ssize_t {
        int err;
        return points.fails(point_kind::socket_call, &err)
                   ? fail_with(err)
                   : real_talo_net.recvfrom(fd, buf, len, flags, from, from_len);
    },
};

// The event loop's wait; its clock and sleep cannot fail.
talo::loop::sys_ops real_loop;
const talo::loop::sys_ops failing_loop = {
    [] { return real_loop.now_us(); },
    [](int nfds, fd_set *r, fd_set *w, fd_set *e, timeval *t) {
        int err;
        // A failed wait returns without calling select, so the descriptor sets still hold what the
        // loop asked for and not what is ready. Data waiting on a socket stays there for the next
        // pass.
        return points.fails(point_kind::system_call, &err) ? fail_with(err)
                                                           : real_loop.select(nfds, r, w, e, t);
    },
    [](useconds_t us) { return real_loop.usleep(us); },
};

// The resolver: random bytes may be missing; its uptime and built-in servers are loopback's.
const talo::dns::sys_ops failing_dns = {
    [] { return static_cast<int32_t>(sarv_get_us() / 1000000); },
    [](void *buf, std::size_t len) {
        int err;
        // This entry reports failure as false, so the error number is dropped and the ways of a
        // system call come to the same thing here. The buffer is left as it was.
        if (points.fails(point_kind::system_call, &err))
            return false;
        auto *b = static_cast<uint8_t *>(buf);
        for (std::size_t i = 0; i < len; ++i)
            b[i] = static_cast<uint8_t>(std::rand());
        return true;
    },
    [](std::span<uint32_t, 2> out) {
        // One server in network byte order; the result 1 is the number of entries filled, and the
        // second one is left alone.
        out[0] = htonl(INADDR_LOOPBACK);
        return 1;
    },
};

// libkiro's sockets: the real calls unless the point fails. A close always closes (as
// Linux does also when it reports EINTR).
const kiro::transport::sys_ops *real_kiro = nullptr;
const kiro::transport::sys_ops failing_kiro = {
    [](int domain, int type, int protocol) {
        int err;
        return points.fails(point_kind::socket_call, &err)
                   ? fail_with(err)
                   : real_kiro->socket(domain, type, protocol);
    },
    [](int fd, int level, int name, const void *value, socklen_t size) {
        int err;
        return points.fails(point_kind::socket_call, &err)
                   ? fail_with(err)
                   : real_kiro->setsockopt(fd, level, name, value, size);
    },
    [](int fd) {
        int err;
        return points.fails(point_kind::system_call, &err) ? fail_with(err)
                                                           : real_kiro->fcntl_getfl(fd);
    },
    [](int fd, int flags) {
        int err;
        return points.fails(point_kind::system_call, &err) ? fail_with(err)
                                                           : real_kiro->fcntl_setfl(fd, flags);
    },
    [](int fd, const sockaddr *addr, socklen_t size) {
        int err;
        return points.fails(point_kind::socket_call, &err) ? fail_with(err)
                                                           : real_kiro->bind(fd, addr, size);
    },
    [](int fd, const msghdr *msg, int flags) -> ssize_t {
        int err;
        return points.fails(point_kind::socket_call, &err) ? fail_with(err)
                                                           : real_kiro->sendmsg(fd, msg, flags);
    },
    [](int fd, msghdr *msg, int flags) -> ssize_t {
        int err;
        return points.fails(point_kind::socket_call, &err) ? fail_with(err)
                                                           : real_kiro->recvmsg(fd, msg, flags);
    },
    [](int fd) {
        // The close comes first and the failure is reported afterwards, so a failing run leaks no
        // descriptor. A caller that closes again after the reported error would be closing a
        // number that is already free.
        const int rc = real_kiro->close(fd);
        int err;
        return points.fails(point_kind::system_call, &err) ? fail_with(err) : rc;
    },
};

// The clock and a RTC of the test's own: nothing sets the real clock.
struct fake_clock_state {
    timespec set{};
    rtc_time rtc{};
    int open_fds = 0;
} fake_clock;
// A made-up descriptor that the kernel never handed out. The close entry below knows it by this
// number, and the RTC read and write entries ignore which descriptor they get.
constexpr int rtc_fd = 4242;

// Both ways of setting the time end in fake_clock.set and both RTC transfers in fake_clock.rtc, so
// the clock path can compare what was written with what was read back.
const talo::clock::sys_ops failing_clock = {
    [](clockid_t, const timespec *ts) {
        int err;
        if (points.fails(point_kind::system_call, &err))
            return fail_with(err);
        fake_clock.set = *ts;
        return 0;
    },
    [](const timeval *tv, const struct timezone *) {
        int err;
        if (points.fails(point_kind::system_call, &err))
            return fail_with(err);
        // A call without a time leaves the recorded one alone. Microseconds become nanoseconds: a
        // tv_usec of 250000 is kept as 250000000.
        if (tv != nullptr)
            fake_clock.set = {tv->tv_sec, static_cast<long>(tv->tv_usec) * 1000};
        return 0;
    },
    // The RTC is /dev/rtc0, as on most devices; the other two paths do not exist.
    [](const char *path, int) {
        int err;
        // The point is counted before the path is looked at, so an attempt on a device that does
        // not exist is a point of its own and can fail with another error than ENOENT.
        if (points.fails(point_kind::system_call, &err))
            return fail_with(err);
        if (std::strcmp(path, "/dev/rtc0") != 0)
            return fail_with(ENOENT);
        // Counts successful opens only; the close entry counts down again. The clock path expects
        // 0 at its end, also when a read or a write in between has failed.
        ++fake_clock.open_fds;
        return rtc_fd;
    },
    [](int fd) {
        if (fd == rtc_fd)
            --fake_clock.open_fds;
        return 0;
    },
    [](int, rtc_time *tm) {
        int err;
        if (points.fails(point_kind::system_call, &err))
            return fail_with(err);
        *tm = fake_clock.rtc;
        return 0;
    },
    [](int, const rtc_time *tm) {
        int err;
        if (points.fails(point_kind::system_call, &err))
            return fail_with(err);
        fake_clock.rtc = *tm;
        return 0;
    },
};

// The NPU: the build's platform unless the point fails; an allocation or a mapping is failed
// by the NPU's own injection (the host emulator's, or the stand-in SDK's in device builds).
// Releases never fail: what a failed release keeps is the platform's, not the engine's.
ovra::platform::npu_ops real_npu;
// Turns a hit into the -1 of the NPU calls. The error number is dropped, as these calls report no
// reason. The result is used directly as a return value or, for allocations and mappings, as a
// condition.
int npu_fails()
{
    int err;
    return points.fails(point_kind::npu_call, &err) ? -1 : 0;
}
const ovra::platform::npu_ops failing_npu = {
    [] { real_npu.sys_init(); },
    // Allocations and mappings fail inside the NPU itself, through its own injection.
    [](const char *heap, uint32_t size, uint64_t *phys) {
        // The call still goes to the platform after the injection is armed for one allocation. The
        // arming and the call must stay together, or the next allocation made elsewhere would take
        // the failure.
        if (npu_fails())
            test_npu::fail_allocations(1);
        return real_npu.mem_alloc(heap, size, phys);
    },
    [](uint64_t phys) { return real_npu.mem_free(phys); },
    [](uint64_t phys, uint32_t size, void **virt, bool cached) {
        if (npu_fails())
            test_npu::fail_mappings(1);
        return real_npu.mem_map(phys, size, virt, cached);
    },
    [](void *virt, uint32_t size) { return real_npu.mem_unmap(virt, size); },
    [](void *virt, uint32_t len) { return npu_fails() ? -1 : real_npu.cache_flush(virt, len); },
    [](const char *path, ovra::platform::model_info *info) {
        // A failing point returns before the platform is reached: *info keeps what the engine put
        // there, and the platform holds nothing that would have to be released.
        return npu_fails() ? -1 : real_npu.model_static_info(path, info);
    },
    [](const ovra::platform::device_attr *attr) {
        return npu_fails() ? -1 : real_npu.device_create(attr);
    },
    [] { return real_npu.device_destroy(); },
    [](ovra::platform::channel_id *chn, const ovra::platform::channel_attr *attr,
       const char *path) { return npu_fails() ? -1 : real_npu.channel_create(chn, attr, path); },
    [](ovra::platform::channel_id chn) { return real_npu.channel_destroy(chn); },
    [](ovra::platform::channel_id chn, ovra::platform::io_desc *desc) {
        return npu_fails() ? -1 : real_npu.io_describe(chn, desc);
    },
    [](ovra::platform::channel_id chn, ovra_npu_tensors *out) {
        return npu_fails() ? -1 : real_npu.outputs_get(chn, out);
    },
    [](ovra::platform::channel_id chn, ovra_npu_tensors *out) {
        // Giving outputs back counts as a release, so like the free, unmap and destroy entries it
        // is passed on without being a point.
        return real_npu.outputs_put(chn, out);
    },
    [](ovra::platform::channel_id chn, const ovra_npu_tensors *in, ovra_npu_tensors *out) {
        return npu_fails() ? -1 : real_npu.invoke(chn, in, out);
    },
};

ovra::engine::engine_sys_ops real_engine;
// Thread creation returns its error number instead of setting errno, so a failing point gives
// EAGAIN, the usual reason, whichever error was chosen for the run. No thread is started and
// *thread is not written.
const ovra::engine::engine_sys_ops failing_engine = {
    [](pthread_t *thread, void *(*start)(void *)) {
        int err;
        return points.fails(point_kind::system_call, &err)
                   ? EAGAIN
                   : real_engine.thread_create(thread, start);
    },
};

// Every seam of the program swapped for the failing tables, for the program's life.
struct all_seams {
    // The comma expressions save the present table and then hand over the failing one, so the save
    // happens before the swap. Saved afterwards, a real_ table would be the failing table itself
    // and its entries would call themselves. The swaps are not counted, since no counted scope is
    // open yet.
    all_seams()
        : alloc(base::alloc::sys(), failing_alloc),
          talo_net(talo::net::sys(), (real_talo_net = talo::net::sys().get(), failing_talo_net)),
          loop(talo::loop::sys(), (real_loop = talo::loop::sys().get(), failing_loop)),
          dns(talo::dns::sys(), failing_dns), clock(talo::clock::sys(), failing_clock),
          kiro(kiro::transport::sys(), (real_kiro = &kiro::transport::sys_real(), failing_kiro)),
          npu(ovra::platform::npu(), (real_npu = ovra::platform::npu().get(), failing_npu)),
          engine(ovra::engine::engine_sys(),
                 (real_engine = ovra::engine::engine_sys().get(), failing_engine))
    {
    }
    // Members are built in this order and destroyed in the reverse one, so the allocation seam is
    // the first to change and the last to be restored.
    base::scoped_seam<base::alloc::sys_ops> alloc;
    base::scoped_seam<talo::net::sys_ops> talo_net;
    base::scoped_seam<talo::loop::sys_ops> loop;
    base::scoped_seam<talo::dns::sys_ops> dns;
    base::scoped_seam<talo::clock::sys_ops> clock;
    base::scoped_seam<kiro::transport::sys_ops> kiro;
    base::scoped_seam<ovra::platform::npu_ops> npu;
    base::scoped_seam<ovra::engine::engine_sys_ops> engine;
};

// ------------------------------------------------------------------------ the loop driver

enum class outcome { normal, refused };

// Why the last run of a path was refused, when the path says: shown for a run that should
// have given the normal result.
std::string refused_because;

// A path run: counts its points inside a `counted` scope and returns how it ended, or sets
// *fault to what was wrong.
using path_fn = std::function<outcome(std::string *fault)>;

// What run_loop learnt about one path. refused, absorbed and the faults need not add up to runs: a
// failing run that never reached its point and ended normally is in none of them.
struct path_report {
    std::string component, path;
    // How many points of each kind the run without failure passed.
    std::map<point_kind, int> points;
    // Failing runs only; the first run and the recovery runs are not counted.
    int runs = 0;
    int refused = 0;
    int absorbed = 0; // failing runs that still gave the normal result
    std::vector<std::string> faults;
};

// A static inside the function exists from the first call on, so the tests and the final report
// share one list without depending on the order in which globals are built.
std::vector<path_report> &reports()
{
    static std::vector<path_report> r;
    return r;
}

// Anything but the exact word full, an unset variable included, selects the short form.
bool full_form()
{
    const char *v = std::getenv("FAILURE_LOOPS");
    return v != nullptr && std::strcmp(v, "full") == 0;
}

// Drives one path: a run that records the points, then for point after point a run with that one
// failing, followed by a run without failure. A path must make the same calls in the same order
// each time, since the kind recorded for a number decides the error it is failed with. Deliberate
// state between runs, such as a serial number, must not change the calls.
void run_loop(const std::string &component, const std::string &path, const path_fn &run)
{
    path_report rep{component, path, {}, 0, 0, 0, {}};
    std::string fault;
    // Number 0 fails nothing; this run is just for recording.
    points.reset(0, 0, true);
    const outcome first = run(&fault);
    const std::vector<point_kind> kinds = points.kinds();
    // A path that does not work by itself says nothing about failures, so these checks end its
    // loop here, and it does not appear in the report.
    ASSERT_TRUE(fault.empty()) << component << " " << path << " without failure: " << fault;
    ASSERT_EQ(first, outcome::normal) << component << " " << path << " without failure";
    for (point_kind k : kinds)
        ++rep.points[k];
    // Index i stands for point i + 1. For 3 allocations, 2 socket calls and 1 system call the
    // short form makes 6 failing runs and the full form 3 + 10 + 2 = 15.
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        const std::vector<int> &all = ways(kinds[i]);
        std::vector<int> tried = all;
        // The error is taken by the index over all points, not within the kind. The point at index
        // 7, if it is a socket call, gives 7 % 5 = 2 and so EAGAIN; an allocation has one way and
        // gets ENOMEM at any index.
        if (!full_form())
            tried = {all[i % all.size()]};
        for (int err : tried) {
            const std::string where = component + " " + path + ", " + kind_name(kinds[i]) + " " +
                                      std::to_string(i + 1) + " of " +
                                      std::to_string(kinds.size()) + " failing with " +
                                      (err > 0 ? std::strerror(err) : "-1");
            fault.clear();
            // Must come right before the run: it sets the count back to 0, without which the
            // numbers would go on from the previous run and the chosen point would not be met.
            points.reset(static_cast<long>(i + 1), err, false);
            const outcome o = run(&fault);
            ++rep.runs;
            // A fault outranks the outcome, since a path may set it and still return either value.
            // The recovery run is skipped then: the state is already known to be wrong and a
            // second message would hide the first cause.
            if (!fault.empty()) {
                rep.faults.push_back(where + ": " + fault);
                ADD_FAILURE() << where << ": " << fault;
                continue;
            }
            // Refused counts without asking whether the point was hit; a normal result counts as
            // absorbed only if the failure was really delivered.
            if (o == outcome::refused)
                ++rep.refused;
            else if (points.hit()) {
                ++rep.absorbed;
                if (std::getenv("FAILURE_LOOPS_VERBOSE") != nullptr)
                    std::printf("absorbed: %s\n", where.c_str());
            }
            // The same path without failure gives the normal result.
            points.reset(0, 0, false);
            // Clears the reason left by the failing run, so that the message below can show only
            // what this run said about itself.
            refused_because.clear();
            const outcome again = run(&fault);
            // This is what finds damage that the failing run did not show, such as a lock still
            // held or a record left behind. Even a properly refused result is wrong here, since
            // nothing was failed.
            if (!fault.empty() || again != outcome::normal) {
                const std::string what = where + ": the next run gave " +
                                         (fault.empty() ? "a failure " + refused_because : fault);
                // Recorded without ending the loop, so one bad point does not hide the remaining
                // ones.
                rep.faults.push_back(what);
                ADD_FAILURE() << what;
            }
        }
    }
    reports().push_back(rep);
}

// Makes a text fit between JSON quotes: a quote or a backslash gets a backslash before it, and
// control characters are dropped. Thus a"b, a line break and c become a\"bc.
std::string json_escaped(const std::string &s)
{
    std::string o;
    for (char c : s) {
        if (c == '"' || c == '\\')
            o += '\\';
        // The cast keeps bytes from 0x80 up, as in UTF-8 text, from counting as negative and being
        // dropped where char is signed.
        if (static_cast<unsigned char>(c) < 0x20)
            continue;
        o += c;
    }
    return o;
}

// Without the variable, or when the file cannot be opened, it returns quietly: a missing report
// does not change the result of the tests.
void write_report()
{
    const char *file = std::getenv("FAILURE_LOOPS_REPORT");
    if (file == nullptr)
        return;
    std::FILE *f = std::fopen(file, "w");
    if (f == nullptr)
        return;
    std::fprintf(f, "{\"form\": \"%s\", \"paths\": [\n", full_form() ? "full" : "short");
    for (std::size_t i = 0; i < reports().size(); ++i) {
        const path_report &r = reports()[i];
        // The separator goes before an entry, except for the first, so no comma is left after the
        // last one. The same is done for points and faults below.
        std::fprintf(f, "%s{\"component\": \"%s\", \"path\": \"%s\", \"runs\": %d, ",
                     i ? ",\n" : "", json_escaped(r.component).c_str(),
                     json_escaped(r.path).c_str(), r.runs);
        std::fprintf(f, "\"refused\": %d, \"absorbed\": %d, \"points\": {", r.refused, r.absorbed);
        bool first = true;
        for (const auto &[k, n] : r.points) {
            std::fprintf(f, "%s\"%s\": %d", first ? "" : ", ", kind_name(k), n);
            first = false;
        }
        std::fprintf(f, "}, \"faults\": [");
        for (std::size_t j = 0; j < r.faults.size(); ++j)
            std::fprintf(f, "%s\"%s\"", j ? ", " : "", json_escaped(r.faults[j]).c_str());
        std::fprintf(f, "]}");
    }
    std::fprintf(f, "\n]}\n");
    std::fclose(f);
}

// Swaps every seam before the first test and writes the report after the last.
class environment : public ::testing::Environment {
public:
    // Runs after main has started and before the first test, when the libraries' own tables exist
    // and can be saved.
    void SetUp() override { seams_ = std::make_unique<all_seams>(); }
    void TearDown() override
    {
        // The seams are restored first, so the report is written with the libraries back on their
        // own calls.
        seams_.reset();
        write_report();
        // The event loop's wake-up socket file of this process: left behind, a later process
        // with the same id could not make its own.
        unlink(("/tmp/inet_triger_" + std::to_string(getpid())).c_str());
    }

private:
    std::unique_ptr<all_seams> seams_;
};

// Registered while globals are initialised, because this program has no main of its own here to do
// it. GoogleTest takes ownership of the object and deletes it.
[[maybe_unused]] ::testing::Environment *const env =
    ::testing::AddGlobalTestEnvironment(new environment);

// A macro, since it has to return from the path itself; it needs a fault pointer in scope.
// Whatever stands after it is skipped, so a path releases what it holds before it uses this. The
// do and while make it one statement, usable under an if without braces.
#define FAULT_IF(cond, text)                                                                       \
    do {                                                                                           \
        if (cond) {                                                                                \
            *fault = (text);                                                                       \
            return outcome::refused;                                                               \
        }                                                                                          \
    } while (0)

// ------------------------------------------------------------------------ libtalo

int loop_event_calls = 0;
// Reads until the socket is empty, so that the next pass does not find it ready again, and counts
// one call however many datagrams there were. The path depends on that count being exactly 1.
int on_event(int fd)
{
    char b[16];
    while (recv(fd, b, sizeof b, MSG_DONTWAIT) > 0) {
    }
    ++loop_event_calls;
    return 0;
}
int timer_calls = 0;
void on_timer(void *, int)
{
    ++timer_calls;
}

TEST(FailureLoops, Talo)
{
    // The loop is stepped by this thread; no loop thread runs in this program.
    inet_init();
    run_loop("libtalo", "event loop: socket and timer registration, a pass",
             [](std::string *fault) {
                 int pair[2];
                 FAULT_IF(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0, "no socket pair");
                 // The callbacks have no other way to report than these globals, so they are
                 // zeroed for each run.
                 loop_event_calls = 0;
                 timer_calls = 0;
                 outcome o = outcome::normal;
                 int id = -1, timer = -1;
                 {
                     counted c;
                     id = inet_add_socket(pair[0], on_event, nullptr, nullptr);
                     timer = inet_add_high_precision_timer(on_timer, nullptr, 1, INET_TIMER_ONCE);
                     // Sent directly and not through a seam, so it is not a point. The datagram
                     // waits in the socket before the pass begins.
                     send(pair[1], "x", 1, 0);
                     // Lets the one-shot timer run out before the pass, so that a single pass
                     // should deliver both the event and the timer.
                     usleep(2000);
                     talo::loop::run_pass();
                 }
                 // With one registration refused, its callback cannot come, so the counts are not
                 // looked at.
                 if (id < 0 || timer < 0)
                     o = outcome::refused;
                 else if (loop_event_calls != 1 || timer_calls != 1) {
                     // A failed wait is a pass without events: the next pass gets them.
                     talo::loop::run_pass();
                     // The second pass is outside the counted scope and cannot fail. The fault is
                     // set here without returning, so that the registrations and sockets below are
                     // still released.
                     if (loop_event_calls != 1 || timer_calls != 1)
                         *fault = "the pass lost an event or a timer";
                     o = outcome::refused;
                 }
                 // Either registration may have succeeded without the other, so each is undone by
                 // its own id.
                 if (id >= 0)
                     inet_del_socket(id);
                 if (timer >= 0)
                     inet_del_timer(timer);
                 talo::loop::run_pass(); // frees the deleted records
                 close(pair[0]);
                 close(pair[1]);
                 return o;
             });

    run_loop("libtalo", "socket helpers: UDP and TCP sockets, blocking mode, broadcast",
             [](std::string *fault) {
                 int udp, tcp, rc1, rc2, rc3;
                 {
                     counted c;
                     udp = sock_create_udp(INADDR_LOOPBACK, 0);
                     tcp = sock_create_tcp(INADDR_LOOPBACK, 0);
                     // A helper that could not be tried, for lack of its socket, gets the -1 of a
                     // failed one, so that ok is false without a separate flag.
                     rc1 = udp >= 0 ? sock_non_block(udp) : -1;
                     rc2 = udp >= 0 ? sock_broad_cast(udp) : -1;
                     rc3 = tcp >= 0 ? sock_block(tcp) : -1;
                 }
                 const bool ok = udp >= 0 && tcp >= 0 && rc1 == 0 && rc2 == 0 && rc3 == 0;
                 if (udp >= 0)
                     close(udp);
                 if (tcp >= 0)
                     close(tcp);
                 // Looked at after both sockets are closed, because it may return at once.
                 FAULT_IF(!ok && (rc1 > 0 || rc2 > 0 || rc3 > 0), "a helper gave neither 0 nor -1");
                 return ok ? outcome::normal : outcome::refused;
             });

    // The resolver gets its servers from the handler registered next: loopback in network byte
    // order as the first and zeros for the other two.
    dns_list_init();
    register_get_dns_server_handle([](uint32_t *first, uint32_t *second, uint32_t *third) {
        *first = htonl(INADDR_LOOPBACK);
        *second = *third = 0;
        return 0;
    });
    // A server on 127.0.0.1:53 of this program's namespace that answers every query.
    const int server = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The bind is tried only when the program has a namespace of its own; otherwise port 53 could
    // be that of the machine's real resolver. The two paths above have run by then and stay in the
    // report even if the rest is skipped.
    if (!engine_test::bus_problem().empty() ||
        bind(server, reinterpret_cast<const sockaddr *>(&at), sizeof at) != 0) {
        close(server);
        GTEST_SKIP() << "no namespace of its own for the DNS server: "
                     << engine_test::bus_problem();
    }
    // Static so that the lambdas, which capture nothing, can use it.
    static int dns_server = server;
    run_loop("libtalo", "DNS query start and answer", [](std::string *fault) {
        // A new name for each run, host1.test, then host2.test, so that an answer or an entry left
        // from an earlier run cannot be taken for this one's.
        static int serial = 0;
        struct result {
            uint32_t addr = 0;
            int code = 0;
            int calls = 0;
        } r;
        const std::string name = "host" + std::to_string(++serial) + ".test";
        // Answers what has arrived and returns, as the server's socket does not block. It uses the
        // plain socket calls, so the server's side is neither counted nor failed.
        auto answer_queries = [] {
            uint8_t buf[1600];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n;
            while ((n = recvfrom(dns_server, buf, sizeof buf, 0,
                                 reinterpret_cast<sockaddr *>(&from), &len)) > 0) {
                const auto reply = support::dns_answer_to(support::bytes(buf, buf + n),
                                                          {support::ipv4("198.18.0.7")});
                sendto(dns_server, reply.data(), reply.size(), 0,
                       reinterpret_cast<const sockaddr *>(&from), len);
                // recvfrom replaces the length with that of the sender's address, so it is set
                // back to the full size before the next call.
                len = sizeof from;
            }
        };
        {
            counted c;
            dns_query_start(
                name.c_str(),
                [](uint32_t addr, void *user) {
                    auto *res = static_cast<result *>(user);
                    res->addr = addr;
                    ++res->calls;
                },
                [](void *user, int code) {
                    auto *res = static_cast<result *>(user);
                    res->code = code;
                    ++res->calls;
                },
                &r);
            // Up to four rounds, so that one failed wait or receive can be made good by the next
            // round; the loop ends at the first callback of either sort.
            for (int pass = 0; pass < 4 && r.calls == 0; ++pass) {
                usleep(1000);
                answer_queries();
                pollfd none{};
                // With no descriptors this is a plain wait of 2 ms, which gives the reply time to
                // arrive before the pass looks for it.
                poll(&none, 0, 2);
                talo::loop::run_pass();
            }
        }
        if (r.calls == 0) {
            // A failed send or wait may leave the query waiting for its time-out: end it.
            dns_query_free(name.c_str(), nullptr, nullptr, &r);
            return outcome::refused;
        }
        // Both callbacks raise the same counter, so an address followed by an error shows as 2, as
        // does either one coming twice.
        FAULT_IF(r.calls != 1, "the request had more than one outcome");
        if (r.code == 0) {
            FAULT_IF(r.addr != support::ipv4("198.18.0.7"), "a wrong address");
            return outcome::normal;
        }
        // These are the failure codes the path accepts; another one is a fault even though the
        // request ended properly.
        FAULT_IF(r.code != DNS_ERR_NO_MEMORY && r.code != DNS_ERR_SEND &&
                     r.code != DNS_ERR_LOOP_SOCKET && r.code != DNS_ERR_LOOP_TIMER &&
                     r.code != DNS_ERR_RECEIVE,
                 "failure code " + std::to_string(r.code));
        return outcome::refused;
    });
    close(server);
}

TEST(FailureLoops, TaloBuffersTextAndClock)
{
    run_loop("libtalo", "ring buffer: create, push callback, attach, push, get, put",
             [](std::string *fault) {
                 ringbuffer *rb;
                 // The -1 values mean not tried or failed; the checks below need not tell these
                 // apart.
                 int32_t cb = -1, attached = -1, got = -1;
                 ringbuffer_reader reader{};
                 ringbuffer_unit unit{};
                 bool came = false;
                 {
                     counted c;
                     // 77 is the number under which the reader finds this buffer when it attaches
                     // below.
                     rb = ringbuffer_create(77, 4096, 8);
                     if (rb != nullptr) {
                         cb = ringbuffer_register_push_cb(
                             rb, [](void *) -> void * { return nullptr; }, nullptr);
                         attached = ringbuffer_attach(77, &reader);
                         ringbuffer_space space{};
                         if (ringbuffer_get_empty_buffer(rb, 100, &space) == 0) {
                             // Fills the whole space, so that the last of the 100 bytes, checked
                             // below, shows that the unit came through at full length.
                             std::memset(space.ptr, 0x5a, space.len);
                             ringbuffer_push_unit(rb, &space);
                         }
                         got = attached == 0 ? ringbuffer_get_latest_unit(&reader, &unit) : -1;
                         // The order of the tests matters: unit is filled in only when got is 0,
                         // and its last byte is read only after the length has been checked.
                         came = got == 0 && unit.len == 100 && unit.ptr[99] == 0x5a;
                         if (got == 0)
                             ringbuffer_put_unit(&reader, &unit);
                     }
                 }
                 // The reader detaches before the buffer it reads from is destroyed.
                 if (attached == 0)
                     ringbuffer_detach(&reader);
                 if (rb != nullptr)
                     ringbuffer_destroy(rb);
                 // Creation and registration may be refused. Once both have succeeded, a failure
                 // of attach, push or get counts as a fault and not as a refusal.
                 if (rb == nullptr || cb != 0)
                     return outcome::refused;
                 FAULT_IF(attached != 0 || !came, "the unit did not come through");
                 return outcome::normal;
             });

    run_loop("libtalo", "face background pool: init, get, put, attach, fetch, destroy",
             [](std::string *fault) {
                 fbgb *pool;
                 bool ok = false;
                 {
                     counted c;
                     pool = fbgb_init(4, 1024);
                     if (pool != nullptr) {
                         // The unit is deposited under the key 9 and carries a 7 in its first
                         // byte, by which the second handle recognises it.
                         fbgb_unit *u = fbgb_get_buffer(pool, 9);
                         if (u != nullptr) {
                             u->buf[0] = 7;
                             fbgb_put_buffer(pool, u);
                             fbgb *other = fbgb_attach();
                             fbgb_unit *seen = fbgb_get_unit(other, 9);
                             ok = seen != nullptr && seen->buf[0] == 7;
                             if (seen != nullptr)
                                 fbgb_put_unit(other, 9);
                             fbgb_detach(other);
                             fbgb_put_unit(pool, 9);
                         }
                     }
                 }
                 // The pool's creation is the one step that may be refused; with a pool, a deposit
                 // that cannot be found again is a fault.
                 if (pool == nullptr)
                     return outcome::refused;
                 // Destroyed before the check, because FAULT_IF returns and would leave the pool
                 // behind.
                 fbgb_destroy(pool);
                 FAULT_IF(!ok, "the deposited buffer was not found");
                 return outcome::normal;
             });

    run_loop("libtalo", "character sets: UTF-8, UCS-2 and GB2312", [](std::string *fault) {
        uint8_t ucs2[64];
        char utf8[64];
        int32_t n, m;
        {
            counted c;
            // The text mixes UTF-8 characters of one byte (caf and the space), two bytes (c3 a9)
            // and three bytes (e4 bd a0), so each of these lengths goes through both conversions.
            n = charsetUTF8ToUCS2String(ucs2, sizeof ucs2, "caf\xc3\xa9 \xe4\xbd\xa0", 16);
            m = n > 0 ? charsetUCS2ToUTF8String(utf8, sizeof utf8, ucs2, n) : -1;
        }
        // This path has no refused outcome: a conversion that gives nothing or another text is a
        // fault, also in a failing run.
        FAULT_IF(n <= 0 || m <= 0 || std::strcmp(utf8, "caf\xc3\xa9 \xe4\xbd\xa0") != 0,
                 "the round trip changed the text");
        return outcome::normal;
    });

    run_loop(
        "libtalo", "clock: set the time and the RTC, read the RTC back", [](std::string *fault) {
            int set, back;
            // Both records are emptied, so that a value found later was put there by this run.
            fake_clock.set = {};
            fake_clock.rtc = {};
            bool written;
            {
                counted c;
                set = sarv_set_time(1700000000);
                // The RTC exists here: a time reported as set is in it.
                written = fake_clock.rtc.tm_year != 0;
                // Forgets the time just set; otherwise the final check would pass on the value
                // from sarv_set_time without the RTC having been read at all.
                fake_clock.set = {};
                back = set == 0 ? sarv_hwclock_s() : -1;
            }
            // Holds for refused runs too: an error after the open must still close the device.
            FAULT_IF(fake_clock.open_fds != 0, "the RTC was left open");
            FAULT_IF(set == 0 && !written, "sarv_set_time gave 0 and the RTC was not written");
            if (set != 0 || back != 0) {
                FAULT_IF((set != 0 && set != -1) || (back != 0 && back != -1), "neither 0 nor -1");
                return outcome::refused;
            }
            FAULT_IF(fake_clock.set.tv_sec != 1700000000,
                     "the clock read back from the RTC holds another time");
            return outcome::normal;
        });
}

// ------------------------------------------------------------------------ libkiro

int kiro_calls = 0;
// Counts nothing but the exact five bytes of hello, so other frames that reach this handler do not
// disturb the count.
int on_kiro(kiro_handler *, const void *payload, uint32_t len, uint32_t)
{
    if (len == 5 && std::memcmp(payload, "hello", 5) == 0)
        ++kiro_calls;
    return 0;
}

TEST(FailureLoops, Kiro)
{
    if (!engine_test::bus_problem().empty())
        GTEST_SKIP() << "no bus here: " << engine_test::bus_problem();
    // Before any test helper opens the process's message box.
    int inits = 0;
    {
        // Filled by hand instead of by run_loop, which needs a path that can be repeated after it
        // has succeeded. ENOMEM is the one error used here, in both forms.
        path_report rep{"libkiro", "message box init", {}, 0, 0, 0, {}};
        // Each run fails one point further on, until a run reaches no failure: that one
        // makes the box, which then exists for good.
        for (long i = 1;; ++i) {
            // Recording stays on in each round, because it is not known beforehand which one will
            // succeed and supply the list of points.
            points.reset(i, ENOMEM, true);
            int rc;
            {
                counted c;
                rc = msg_box_init(4700);
            }
            ++inits;
            // Point i was not reached, so init has fewer than i points and each of them has been
            // failed once. For an init of 12 points this is the round with i = 13.
            if (!points.hit()) {
                ASSERT_EQ(rc, 0);
                for (point_kind k : points.kinds())
                    ++rep.points[k];
                break;
            }
            ++rep.runs;
            // A refused init must have undone its work, as the next round starts another one in
            // the same process.
            if (rc == -1) {
                ++rep.refused;
                continue;
            }
            // The failure was absorbed and the box exists, so init cannot be tried again: the loop
            // stops, and the points after this one remain untried.
            ASSERT_EQ(rc, 0);
            ++rep.absorbed;
            for (point_kind k : points.kinds())
                ++rep.points[k];
            break;
        }
        reports().push_back(rep);
    }
    ASSERT_NE(g_msg_box_handler, nullptr);

    run_loop("libkiro", "message box: attach, send to itself, receive", [](std::string *fault) {
        kiro_calls = 0;
        // sent starts at 1, which is neither of the accepted results of msg_send; in the reason
        // text it shows that no send was made.
        int attached, sent = 1, received = 0;
        // The box's socket holds frames of the other endpoints' traffic: drain it first.
        while (msg_recv_handler(msg_get_fd()) == 0) {
        }
        {
            counted c;
            attached = msg_attach_handler(200, on_kiro);
            if (attached == 0) {
                sent = msg_send(200, "hello", 5);
                // Three rounds, because a failed receive does not reach the real call and leaves
                // the datagram queued, and because another endpoint's frame may come first.
                for (int i = 0; i < 3 && kiro_calls == 0; ++i) {
                    pollfd p{msg_get_fd(), POLLIN, 0};
                    poll(&p, 1, 20);
                    received = msg_recv_handler(msg_get_fd());
                }
            }
        }
        if (attached == 0)
            msg_detach_handler(200, on_kiro);
        // Takes out what a failed receive left in the socket, so that it does not turn up in the
        // next run. The handler is detached by then and the message is not counted.
        while (msg_recv_handler(msg_get_fd()) == 0) {
        }
        refused_because = "(attach " + std::to_string(attached) + ", send " + std::to_string(sent) +
                          ", receive " + std::to_string(received) + ")";
        FAULT_IF(kiro_calls > 1, "the message arrived twice");
        if (attached != 0) {
            FAULT_IF(attached != KIRO_ERR_NOMEM && attached != -1,
                     "attach gave " + std::to_string(attached));
            return outcome::refused;
        }
        FAULT_IF(sent != 0 && sent != -1, "msg_send gave " + std::to_string(sent));
        if (sent != 0)
            return outcome::refused;
        // A send that reports success must deliver: the one receive that can fail in a run is made
        // up for by the other rounds.
        FAULT_IF(kiro_calls == 0, "msg_send gave 0 and the message never came");
        return outcome::normal;
    });

    support::log_collector collector;
    ASSERT_TRUE(collector.ok()) << collector.why();
    msg_set_debug_level(0);
    run_loop("libkiro", "log call: msg_debug to the collector", [&](std::string *fault) {
        // The text differs for each run, so a record that arrives late from an earlier one is not
        // mistaken for this one's.
        static int serial = 0;
        const std::string text = "record " + std::to_string(++serial) + " end";
        // A send refused for its port makes the box forget the collector (as it must when the
        // collector is gone): the collector advertises again, as a restarted one would.
        if (!support::knows(g_msg_box_handler, KIRO_LOG_COLLECTOR_ID, KIRO_MID_LOG_DEBUG)) {
            // Attaching and detaching an otherwise unused id makes the collector's endpoint
            // advertise. This stands outside the counted scope, so it cannot be failed itself.
            kiro_attach_event(collector.endpoint(), 999, on_kiro);
            kiro_detach_event(collector.endpoint(), 999, on_kiro);
            FAULT_IF(!collector.sync_box(), "the box did not learn of the collector again");
        }
        int rc;
        {
            counted c;
            rc = msg_debug(0, "failure_loop", 1, "%s", text.c_str());
        }
        // A log call must give 0 even when the record could not be sent. Whether the record was
        // lost shows only at the collector, and a loss counts as refused.
        FAULT_IF(rc != 0, "msg_debug gave " + std::to_string(rc));
        const auto got = collector.wait_for_text(text, std::chrono::milliseconds(200));
        return got ? outcome::normal : outcome::refused;
    });

    run_loop("libkiro", "endpoints: create, attach, advertise and probe, send, receive",
             [](std::string *fault) {
                 kiro_calls = 0;
                 kiro_handler *a = nullptr, *b = nullptr;
                 int attached = -1, sent = 1;
                 bool learnt = false, got = false;
                 {
                     counted c;
                     // a is the sender and b the receiver; both live in this thread, which
                     // therefore has to pump each of them for anything to arrive.
                     a = kiro_create_handler(7001);
                     b = kiro_create_handler(7002);
                     if (a != nullptr && b != nullptr)
                         attached = kiro_attach_event(b, 100, on_kiro);
                     // a learns of b's id 100 from b's advertise.
                     if (attached == 0)
                         learnt = support::pump_until(
                             a, [&] { return support::knows(a, 7002, 100); },
                             std::chrono::milliseconds(300));
                     // Sending before a knows of b's id would have no addressee, so the send waits
                     // for that knowledge, and the wait for delivery depends on a send that gave
                     // 0.
                     if (learnt) {
                         sent = kiro_send(a, 100, "hello", 5);
                         if (sent == 0)
                             got = support::pump_until(
                                 b, [] { return kiro_calls > 0; }, std::chrono::milliseconds(300));
                     }
                 }
                 // Both parts are needed: err() holds the error chosen for the run even when its
                 // point was not reached.
                 const bool refused_send = points.hit() && points.err() == ECONNREFUSED;
                 if (b != nullptr && attached == 0)
                     kiro_detach_event(b, 100, on_kiro);
                 kiro_destroy_handler(a);
                 kiro_destroy_handler(b);
                 // The flags print as digits. A run in which b could not be created reads: create
                 // 10, attach -1, learnt 0, send 1, received 0.
                 refused_because = "(create " + std::to_string(a != nullptr) +
                                   std::to_string(b != nullptr) + ", attach " +
                                   std::to_string(attached) + ", learnt " + std::to_string(learnt) +
                                   ", send " + std::to_string(sent) + ", received " +
                                   std::to_string(kiro_calls) + ")";
                 FAULT_IF(kiro_calls > 1, "the message arrived twice");
                 if (a == nullptr || b == nullptr)
                     return outcome::refused;
                 FAULT_IF(attached != 0 && attached != KIRO_ERR_NOMEM && attached != -1,
                          "attach gave " + std::to_string(attached));
                 // A lost advertise is lost as any datagram is; b advertises again at its next
                 // attach or when probed.
                 if (attached != 0 || !learnt)
                     return outcome::refused;
                 FAULT_IF(sent != 0 && sent != -1, "kiro_send gave " + std::to_string(sent));
                 if (sent != 0)
                     return outcome::refused;
                 // A send reported as done arrives, unless the peer's port was reported gone.
                 FAULT_IF(!got && !refused_send, "kiro_send gave 0 and the message never came");
                 return got ? outcome::normal : outcome::refused;
             });
}

// ------------------------------------------------------------------------ libovra

using engine_test::detector_outputs;
using engine_test::host_model;

// Describes a model with one output of shape 1 by outputs and no values. Note the order: width
// comes first here, while host_model takes the height first.
std::string generic(uint32_t width, uint32_t height, uint32_t outputs)
{
    return host_model(height, width, R"([{"shape": [1, )" + std::to_string(outputs) + "]}]");
}

TEST(FailureLoops, Ovra)
{
    msg_set_debug_level(0);
    engine_test::model_dir dir;
    // A detector that finds one face, the face class, landmark and angle networks, and the
    // recognition network, with fixed outputs.
    auto padded = [](const std::string &first, uint32_t count) {
        std::string v = first;
        // The number of values in first is its commas plus one, and zeros are appended from there.
        // The four box values have three commas, so i starts at 4 and 36 zeros bring the list to
        // 40.
        for (uint32_t i = static_cast<uint32_t>(std::count(first.begin(), first.end(), ',')) + 1;
             i < count; ++i)
            v += ",0";
        return v;
    };
    // After padding, one score of 0.9 is left among zeros, so exactly one detection lies above the
    // threshold of 0.5 that the tasks below use.
    dir.install(OVRA_NET_OBJ_DETECTION,
                host_model(240, 426,
                           detector_outputs(10, padded("0.2,0.2,0.6,0.62", 40), padded("0", 10),
                                            padded("0.9", 10), "1")));
    dir.install(OVRA_NET_FCLS, host_model(64, 64, R"([{"shape": [1, 2], "values": [0.9, 0.1]}])"));
    dir.install(OVRA_NET_FACE_LANDMARK, generic(112, 112, 196));
    dir.install(OVRA_NET_FANGLE, host_model(64, 64, R"([{"shape": [1, 3], "values": [0, 0, 0]}])"));
    dir.install(
        OVRA_NET_FACE_RECOGNITION,
        host_model(112, 112, R"([{"shape": [1, 512], "values": [)" + padded("1", 512) + "]}]"));
    dir.describe(OVRA_NET_FACE_RECOGNITION,
                 R"({"input_width": 112, "input_height": 112, "version": 7})");
    // Key points of a frontal face inside its box, so that the face passes the gates.
    vision_test::invoke_script script;
    // The landmark model above was installed without values; its results come from this script,
    // which therefore has to live as long as the paths run.
    script.on(
        OVRA_NET_FACE_LANDMARK,
        vision_test::landmarks(
            {{{{0.32f, 0.42f}, {0.68f, 0.42f}, {0.5f, 0.6f}, {0.38f, 0.78f}, {0.62f, 0.78f}}}}));
    const std::vector<uint32_t> nets = {4, 7, 8, 9, 11};
    const int32_t flags = OVRA_TASK_FLAG_LOAD | OVRA_TASK_FLAG_UNLOAD | OVRA_TASK_FLAG_OD |
                          OVRA_TASK_FLAG_FLM | OVRA_TASK_FLAG_FR;
    // The NPU allocations that exist before any path has run; the comparison after each deinit is
    // with this number and not with 0. Static so that released can read it without a capture.
    static const uint32_t live = test_npu::get_counters().live_allocations;
    // To be called after the engine or the buffers are released. It sets the fault without
    // returning, and run_loop looks at the fault before the outcome, so a path may still return
    // normal after it.
    auto released = [](std::string *fault) {
        if (test_npu::get_counters().live_allocations != live)
            *fault = std::to_string(test_npu::get_counters().live_allocations - live) +
                     " NPU allocations left after deinit";
    };
    // Stops at the first network that fails to load and leaves those already loaded in place;
    // deinit or the unload loop releases them.
    auto load_all = [nets]() {
        for (uint32_t id : nets) {
            ovra_net_param p{id, 0, 0};
            if (ovra_proc_task(OVRA_TASK_LOAD, &p) != 0)
                return false;
        }
        return true;
    };

    run_loop("libovra", "engine init and deinit", [&](std::string *fault) {
        int rc;
        {
            counted c;
            rc = ovra_ctx_init(flags);
            // Called even when init has failed, so deinit must cope with an engine that was never
            // or only partly set up. Being in the counted scope, its own calls are points as well.
            ovra_ctx_deinit();
        }
        released(fault);
        FAULT_IF(rc != 0 && rc != -1, "init gave " + std::to_string(rc));
        return rc == 0 ? outcome::normal : outcome::refused;
    });

    run_loop("libovra", "NPU buffers: allocate, map, flush, free", [&](std::string *fault) {
        ovra_buffer cached{nullptr, 0, 8192}, plain{nullptr, 0, 100};
        int rc1, rc2, flushed = -1;
        {
            counted c;
            rc1 = ovra_alloc_buffer(&cached, 1);
            rc2 = ovra_alloc_buffer(&plain, 0);
            if (rc1 == 0) {
                // Writes the buffer from end to end, which shows that the mapping covers the whole
                // size asked for, and gives the flush something to write back.
                std::memset(cached.virt, 0x33, cached.size);
                flushed = ovra_flush_cache(cached.virt, cached.size);
            }
            // Each buffer is freed by its own result, since one allocation can fail without the
            // other.
            if (rc1 == 0)
                ovra_free_buffer(&cached);
            if (rc2 == 0)
                ovra_free_buffer(&plain);
        }
        released(fault);
        FAULT_IF((rc1 != 0 && rc1 != -1) || (rc2 != 0 && rc2 != -1), "neither 0 nor -1");
        FAULT_IF((rc1 == 0 && cached.virt == nullptr) || (rc2 == 0 && plain.virt == nullptr),
                 "a buffer reported as allocated has no address");
        if (rc1 != 0 || rc2 != 0 || flushed != 0)
            return outcome::refused;
        return outcome::normal;
    });

    run_loop("libovra", "load and unload of five networks", [&](std::string *fault) {
        // Outside the counted scope: failures of init have their own path, and here init has to
        // work for the loading to be reached.
        FAULT_IF(ovra_ctx_init(flags) != 0, "init failed");
        bool loaded;
        {
            counted c;
            loaded = load_all();
            // Unloads all five even when loading stopped early, so a failing run also asks for the
            // unloading of networks that were not loaded. The results are ignored; released checks
            // what counts.
            for (uint32_t id : nets) {
                ovra_net_param p{id, 0, 0};
                ovra_proc_task(OVRA_TASK_UNLOAD, &p);
            }
        }
        ovra_ctx_deinit();
        released(fault);
        return loaded ? outcome::normal : outcome::refused;
    });

    // The frame and the records of the tasks.
    const uint32_t w = 640, h = 360;
    // 640 x 360 pixels of 4 bytes are 921600 bytes, one even grey. The networks' outputs are
    // fixed, so the picture does not decide what is found. The three task paths share it, and it
    // must outlive them because frame holds its address.
    std::vector<uint8_t> pixels(std::size_t{w} * h * 4, 0x80);
    ovra_frame frame{};
    frame.buf.virt = pixels.data();
    frame.buf.size = static_cast<uint32_t>(pixels.size());
    frame.stride = w * 4;
    frame.width = w;
    frame.height = h;

    run_loop("libovra", "detection task", [&](std::string *fault) {
        // Each run gets a newly loaded engine, prepared without failures, so that just the task's
        // own calls are points and nothing carries over from the run before.
        FAULT_IF(ovra_ctx_init(flags) != 0 || !load_all(), "init or load failed");
        ovra_od_result results[4]{};
        ovra_od_param p{};
        p.net_id = OVRA_NET_OBJ_DETECTION;
        p.score_thresh = 0.5f;
        p.results = results;
        // Room for 4 results going in, the number of detections coming out.
        p.num = 4;
        p.frame = frame;
        int rc;
        {
            counted c;
            rc = ovra_proc_task(OVRA_TASK_OD, &p);
        }
        ovra_ctx_deinit();
        released(fault);
        if (rc != 0) {
            // A caller may look at the count without the return code, so a failed task must have
            // set it back from 4 to 0.
            FAULT_IF(rc != -1 || p.num != 0, "a failed task reported results");
            return outcome::refused;
        }
        FAULT_IF(p.num != 1, std::to_string(p.num) + " detections, not 1");
        return outcome::normal;
    });

    run_loop("libovra", "landmark task", [&](std::string *fault) {
        FAULT_IF(ovra_ctx_init(flags) != 0 || !load_all(), "init or load failed");
        ovra_bbox box{0.3f, 0.2f, 0.6f, 0.8f};
        ovra_flm flm{};
        ovra_flm_param p{};
        p.bbox = &box;
        p.flm = &flm;
        p.face_num = 1;
        p.in_buf = frame;
        int rc;
        {
            counted c;
            rc = ovra_proc_task(OVRA_TASK_FLM, &p);
        }
        ovra_ctx_deinit();
        released(fault);
        FAULT_IF(rc != 0 && rc != -1, "the task gave " + std::to_string(rc));
        // A face whose networks fail is dropped: the task still succeeds, with fewer faces.
        static const int faces = p.face_num;
        FAULT_IF(faces != 1, "the run without failure found no landmarks");
        if (rc != 0 || p.face_num != faces)
            return outcome::refused;
        return outcome::normal;
    });

    run_loop("libovra", "recognition task (detection, landmarks, recognition)",
             [&](std::string *fault) {
                 FAULT_IF(ovra_ctx_init(flags) != 0 || !load_all(), "init or load failed");
                 ovra_bbox bbox[2]{};
                 ovra_flm flm[2]{};
                 ovra_fr_score scores[2]{};
                 // Room for the features of two faces at 2048 bytes each, matching the two boxes,
                 // landmarks and scores above.
                 std::vector<uint8_t> features(2 * 2048);
                 ovra_fr_param p{};
                 p.type = OVRA_FR_ALL;
                 p.det_thresh = 0.5f;
                 p.bbox = bbox;
                 p.flm = flm;
                 p.scores = scores;
                 // Going in, the number of faces there is room for; coming out, the number
                 // recognised, which is 1 with these models.
                 p.face_num = 2;
                 p.in_buf = frame;
                 p.feature_buf = {features.data(), 0, static_cast<uint32_t>(features.size())};
                 int rc;
                 {
                     counted c;
                     rc = ovra_proc_task(OVRA_TASK_FR, &p);
                 }
                 ovra_ctx_deinit();
                 released(fault);
                 FAULT_IF(rc != 0 && rc != -1, "the task gave " + std::to_string(rc));
                 static const int faces = p.face_num;
                 FAULT_IF(faces != 1, "the run without failure recognised no face");
                 // A dropped face lowers the count while the task still gives 0, so both are
                 // compared before the run passes as normal.
                 if (rc != 0 || p.face_num != faces)
                     return outcome::refused;
                 return outcome::normal;
             });
}

} // namespace
