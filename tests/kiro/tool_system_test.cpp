// The kiro tool as a developer runs it: logd collecting the records of a process, listen
// printing frames, send delivering a message, log writing a record, list asking who is there
// and watch showing the control traffic. Every run is a real process on the bus in this
// program's private network namespace.
#include <kiro.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kiro/bus_test.h"
#include "kiro/child_process.h"
#include "kiro/raw_netlink.h"
#include "support/kiro_bus.h"
#include "support/log_collector.h"
#include "support/stdout_capture.h"

namespace {

using namespace bus_test;
using namespace std::chrono_literals;

// Each test starts the tool as a child, waits for its first line or its end, and compares its
// output and exit status with what the bus saw. This process takes part as the box 4300 or through
// endpoints of its own. Both sides have to know each other before a message is sent, so most steps
// wait for a condition first.
constexpr uint32_t box_id = 4300;

// The tool running in a child process, its standard output and error read through pipes.
class tool_run {
public:
    // If the pipes cannot be made, pid_ stays -1 and wait() returns -1 at once, so a test sees a
    // failed run.
    explicit tool_run(std::vector<std::string> args)
    {
#ifdef KIRO_TOOL_PATH
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            return;
        std::fflush(stdout);
        pid_ = fork();
        if (pid_ == 0) {
            // dup2 clears the close-on-exec flag on the copies. The tool thus keeps its standard
            // output and error, while the original pipe ends vanish at the exec.
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            std::vector<char *> argv;
            static std::string path = KIRO_TOOL_PATH;
            argv.push_back(path.data());
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            // Reached only when execv failed. _exit skips the exit handlers and stdio buffers
            // inherited from the test program, and wait() then reports 127.
            _exit(127);
        }
        // The parent must give up its write ends, or reading would not meet the end of the stream
        // once the tool is gone and rest() would block.
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
#else
        (void)args;
#endif
    }
    ~tool_run()
    {
        // pid_ is -1 once wait() has collected the child, so a number the system may have given to
        // another process is not killed. A tool still running is killed and reaped here, which
        // leaves no zombie.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {out_, err_})
            if (fd >= 0)
                close(fd);
    }

    // The next line of standard output (without its line feed), if one comes in time.
    std::optional<std::string> line(std::chrono::milliseconds timeout = 3s)
    {
        return next_line(out_, out_buf_, timeout);
    }
    std::optional<std::string> err_line(std::chrono::milliseconds timeout = 3s)
    {
        return next_line(err_, err_buf_, timeout);
    }

    // Call it only while the tool has not been collected by wait(), since pid_ names no child
    // after that.
    void signal(int sig) const
    {
        kill(pid_, sig);
    }

    // The exit status, or -1 when it was killed or did not end in time.
    int wait(std::chrono::milliseconds timeout = 5s)
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
            int status = 0;
            // WNOHANG makes this a poll every 2 ms, so the time limit holds even for a tool that
            // hangs. When time runs out pid_ is kept, and the destructor ends the process.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(2ms);
        }
        return -1;
    }

    // The rest of standard output (or error) once the tool has ended.
    std::string rest()
    {
        return rest_of(out_, out_buf_);
    }
    std::string err_rest()
    {
        return rest_of(err_, err_buf_);
    }

private:
    static std::string rest_of(int fd, std::string &buf)
    {
        std::string all;
        all.swap(buf);
        char chunk[4096];
        for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
            all.append(chunk, static_cast<std::size_t>(n));
        return all;
    }

    static std::optional<std::string> next_line(int fd, std::string &buf,
                                                std::chrono::milliseconds timeout)
    {
        // One deadline covers the whole line, however many pieces it comes in, as each poll gets
        // just the time that is left.
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // A read may bring several lines. Of "ab\ncd" this call returns "ab" and leaves "cd"
            // in buf for the next one, which is why each stream has its own buffer.
            const auto nl = buf.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                return l;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            // A negative timeout would make poll wait forever, so a passed deadline becomes 0.
            // Output that is already waiting is still read then, which line(0ms) depends on.
            if (poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0)
                return std::nullopt;
            char chunk[4096];
            const ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0)
                return std::nullopt;
            buf.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::string out_buf_, err_buf_;
};

class Tool : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_BUS();
#ifndef KIRO_TOOL_PATH
        GTEST_SKIP() << "the tools are not part of this build";
#endif
        // Every test comes through here, but the first call alone opens the box. Later ones return
        // 0 and leave it as it is.
        ASSERT_EQ(msg_box_init(box_id), 0);
        msg_set_debug_level(2);
    }
};

// The box has read the collector's advertisements of both log ids.
bool collector_known()
{
    // The box learns of other endpoints while it receives, so it has to be pumped here. A record
    // logged before that would not be sent to the collector.
    return support::pump_until(g_msg_box_handler, [] {
        return support::knows(g_msg_box_handler, 5000, 33) &&
               support::knows(g_msg_box_handler, 5000, 34);
    });
}

// Receives on endpoints in a thread until it goes, so that they answer probes.
class pumping {
public:
    explicit pumping(std::vector<kiro_handler *> handlers)
        : thread_([this, handlers] {
              // Each endpoint is served for 5 ms in turn, so the stop flag is seen after one round
              // at the latest. The endpoints must outlive this object.
              while (!stop_.load())
                  for (kiro_handler *h : handlers)
                      support::pump_for(h, 5ms);
          })
    {
    }
    ~pumping()
    {
        stop_.store(true);
        thread_.join();
    }

private:
    // Declared before the thread because members are set up in this order, and the thread reads
    // the flag as soon as it starts.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

const std::string stamp = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ";

TEST_F(Tool, LogdPrintsEveryRecordOnOneLineAndEndsOnSigterm)
{
    tool_run logd({"logd"});
    ASSERT_EQ(logd.err_line(), "kiro logd: collecting log records as endpoint 5000");
    ASSERT_TRUE(collector_known());

    msg_debug(2, "cam_main", 77, "[libovra] model %d loaded", 3);
    msg_debug(1, "cam_main", 78, "below the threshold");
    msg_push_log(0, "cam_main", 79, "pushed");
    msg_debug(2, "cam_main", 80, "\x1b]0;title\a line\nbreak"); // must not reach the terminal raw
    const std::vector<std::string> expected = {
        stamp + "L2 cam_main\\(\\):77 \\[libovra\\] model 3 loaded",
        stamp + "P0 cam_main\\(\\):79 pushed",
        stamp + "L2 cam_main\\(\\):80 \\\\x1b\\]0;title\\\\x07 line\\\\nbreak",
    };
    for (const auto &e : expected) {
        const auto l = logd.line();
        ASSERT_TRUE(l);
        EXPECT_TRUE(std::regex_match(*l, std::regex(e))) << *l << "\n  !~ " << e;
    }
    // C1 controls (CSI, NEL), the bidirectional controls and the line and paragraph
    // separators drive a terminal as C0 ones do; other characters stay as they are.
    msg_debug(2,
              "\xe2\x80\xae"
              "fn",
              81,
              "\xc2\x9b"
              "31m\xc2\x85|\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xaa\xe2\x80\xae\xe2\x81\xa6"
              "\xe2\x81\xa9\xe2\x80\xa8\xe2\x80\xa9|\xc2\xa0"
              "caf\xc3\xa9 \xe4\xb8\xad\xf0\x9f\x93\xb7");
    const auto l = logd.line();
    ASSERT_TRUE(l);
    EXPECT_TRUE(l->ends_with(" L2 \\u202efn():81 \\u009b31m\\u0085|\\u061c\\u200e\\u200f\\u202a"
                             "\\u202e\\u2066\\u2069\\u2028\\u2029|\xc2\xa0"
                             "caf\xc3\xa9 \xe4\xb8\xad\xf0\x9f\x93\xb7"))
        << *l;
    logd.signal(SIGTERM);
    EXPECT_EQ(logd.wait(), 0);
    // It said goodbye: the box forgets the collector.
    EXPECT_TRUE(support::pump_until(
        g_msg_box_handler, [] { return !support::neighbor_mids(g_msg_box_handler, 5000); }));
}

TEST_F(Tool, LogdWritesJsonLinesAndEndsOnSigint)
{
    tool_run logd({"logd", "--json"});
    ASSERT_TRUE(logd.err_line());
    ASSERT_TRUE(collector_known());
    msg_debug(2, "f", -1, "say \"hi\"\\\t\xff!\xc2\x9b\xe2\x80\xae");
    const auto l = logd.line();
    ASSERT_TRUE(l);
    const std::regex json(
        "\\{\"time\":(\\d+),\"mid\":33,\"level\":2,\"func\":\"f\",\"line\":-1,"
        "\"text\":\"say \\\\\"hi\\\\\"\\\\\\\\\\\\t\\\\ufffd!\\\\u009b\\\\u202e\",\"sender\":(\\d+)"
        "\\}");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*l, m, json)) << *l;
    EXPECT_NEAR(std::stod(m[1]), static_cast<double>(time(nullptr)), 5);
    EXPECT_EQ(std::stoul(m[2]), port_of(g_msg_box_handler->log_fd));
    logd.signal(SIGINT);
    EXPECT_EQ(logd.wait(), 0);
    support::pump_until(g_msg_box_handler,
                        [] { return !support::neighbor_mids(g_msg_box_handler, 5000); });
}

TEST_F(Tool, ListenPrintsTheFramesOfItsIds)
{
    tool_run listen({"listen", "--count", "3", "7002", "40", "41"});
    ASSERT_EQ(listen.err_line(), "kiro listen: endpoint 7002 listening");
    kiro_handler *h = nullptr;
    support::capture_stdout([&] { h = kiro_create_handler(7001); });
    endpoint_ptr a(h);
    ASSERT_TRUE(support::pump_until(a.get(), [&] { return support::knows(a.get(), 7002, 41); }));

    ASSERT_EQ(kiro_sendto(a.get(), a->fd, 42, "not asked for", 13, 7002), 0);
    ASSERT_EQ(kiro_send(a.get(), 40, "hello camera", 12), 0);
    ASSERT_EQ(kiro_send(a.get(), 41, "\x01\x02\xff", 3), 0);
    ASSERT_EQ(kiro_send(a.get(), 40,
                        "\xc2\x9b"
                        "2J",
                        4),
              0);
    EXPECT_EQ(listen.wait(), 0); // after three frames
    const std::string out = listen.rest();
    EXPECT_TRUE(
        std::regex_match(out, std::regex(stamp + "mid 40 from 7001, 12 bytes: \"hello camera\"\n" +
                                         stamp + "mid 41 from 7001, 3 bytes: 01 02 ff\n" + stamp +
                                         "mid 40 from 7001, 4 bytes: \"\\\\u009b2J\"\n")))
        << out;
}

// The datagram an endpoint would send for a frame of its own. (Not make_datagram: GCC 12
// sees a copy out of bounds in its vector insert that is not there.)
std::vector<std::uint8_t> datagram_of(const std::vector<std::uint8_t> &frame, std::uint32_t pid)
{
    std::vector<std::uint8_t> d((16 + frame.size() + 3) & ~std::size_t{3}, 0);
    base::store_le32(d.data(), static_cast<std::uint32_t>(frame.size()));
    base::store_le32(d.data() + 12, pid);
    std::memcpy(d.data() + 16, frame.data(), frame.size());
    return d;
}

// Sends datagram to group (a number) from s. Without a kernel side of the protocol the
// group gets it and port 0 refuses it, as the bus counts it.
bool group_send(const raw_socket &s, const std::vector<std::uint8_t> &datagram, std::uint32_t group)
{
    return s.send(datagram, 0, 1u << (group - 1)) || errno == ECONNREFUSED;
}

// Big frames sent to a port as fast as it takes them, so that it always has one waiting,
// until the object goes. A blocking sender waits while the port's queue is full and is woken
// only once the queue is empty; several senders refill it before the receiver, busy with the
// last frame (its CRC), looks again.
class flood {
public:
    flood(std::uint32_t port, std::uint16_t mid)
    {
        const auto datagram =
            datagram_of(make_frame(7777, port, mid, std::string(KIRO_MAX_PAYLOAD, 'x')), 0);
        for (int i = 0; i < 4; ++i)
            threads_.emplace_back([this, port, datagram] {
                raw_socket s;
                const timeval patience{0, 100000};
                setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
                while (!stop_.load())
                    if (!s.send(datagram, port))
                        std::this_thread::sleep_for(1ms); // not there yet, or any more
            });
    }
    ~flood()
    {
        stop_.store(true);
        for (auto &t : threads_)
            t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

TEST_F(Tool, StopsOnASignalOrItsDeadlineWhileFramesKeepArriving)
{
    struct stop_case {
        std::vector<std::string> args;
        std::uint32_t port;
        bool ready_line; // says on standard error when it is on the bus
        int signal;      // 0: its deadline ends it
        int status;
    };
    const std::vector<stop_case> cases = {
        {{"logd"}, 5000, true, SIGTERM, 0},
        {{"listen", "7002", "40"}, 7002, true, SIGINT, 0},
        {{"send", "--wait", "60000", "7010", "40", "x"}, 7010, false, SIGTERM, 128 + SIGTERM},
        {{"send", "--wait", "300", "7011", "40", "x"}, 7011, false, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + std::to_string(c.port));
        tool_run t(c.args);
        if (c.ready_line) {
            ASSERT_TRUE(t.err_line());
        }
        flood stream(c.port, 41); // an id none of them handles: received and dropped
        std::this_thread::sleep_for(400ms);
        if (c.signal != 0)
            t.signal(c.signal);
        EXPECT_EQ(t.wait(3s), c.status);
    }
}

// What b and c got, on the pumping thread.
std::mutex got_mutex;
// Each entry is receiver, sender and payload, such as "7002 7010 hello". The pumping thread
// appends while the test reads the size, so both take got_mutex.
std::vector<std::string> got;
int count_40(kiro_handler *h, const void *payload, uint32_t len, uint32_t sender)
{
    std::lock_guard<std::mutex> lock(got_mutex);
    // The length is passed on because nothing here promises a terminating zero behind the payload.
    got.push_back(std::to_string(h->id) + " " + std::to_string(sender) + " " +
                  std::string(static_cast<const char *>(payload), len));
    return 0;
}

TEST_F(Tool, SendDeliversToEveryEndpointThatHandlesTheId)
{
    got.clear();
    kiro_handler *b = nullptr, *c = nullptr;
    support::capture_stdout([&] {
        b = kiro_create_handler(7002);
        c = kiro_create_handler(7003);
    });
    endpoint_ptr pb(b), pc(c);
    ASSERT_EQ(kiro_attach_event(b, 40, count_40), 0);
    ASSERT_EQ(kiro_attach_event(c, 40, count_40), 0);
    // (b and c answer the probes of tools that may have ended: they say so on stdout.)
    support::stdout_capture quiet;
    {
        pumping p({b, c});
        tool_run send({"send", "7010", "40", "hello"});
        EXPECT_EQ(send.wait(), 0);
        EXPECT_EQ(send.rest(), "sent mid 40 (5 bytes) to 2 endpoints: 7002 7003\n");
        tool_run nobody({"send", "7011", "42", "x"});
        EXPECT_EQ(nobody.wait(), 1);
        EXPECT_EQ(nobody.rest(), "no endpoint handles mid 42\n");
        tool_run direct({"send", "--to", "7003", "--hex", "7012", "40", "6f:6b"});
        EXPECT_EQ(direct.wait(), 0);
        EXPECT_EQ(direct.rest(), "sent mid 40 (2 bytes) to 7003\n");
        tool_run absent({"send", "--to", "7009", "7013", "40", "x"});
        EXPECT_EQ(absent.wait(), 1);
        EXPECT_EQ(absent.rest(), "no endpoint 7009 on the bus\n");
        EXPECT_EQ(absent.err_rest(), "");
        const auto until = std::chrono::steady_clock::now() + 2s;
        auto arrived = [] {
            std::lock_guard<std::mutex> lock(got_mutex);
            return got.size();
        };
        while (std::chrono::steady_clock::now() < until && arrived() < 3)
            std::this_thread::sleep_for(5ms);
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got,
              (std::vector<std::string>{"7002 7010 hello", "7003 7010 hello", "7003 7012 ok"}));
}

TEST_F(Tool, SendReportsTheEndpointsItReachedNotThoseItMeantTo)
{
    tool_run gone({"listen", "7002", "40"}), stays({"listen", "7003", "40"});
    ASSERT_TRUE(gone.err_line());
    ASSERT_TRUE(stays.err_line());
    tool_run send({"send", "--wait", "1500", "7010", "40", "hello"});
    std::this_thread::sleep_for(500ms); // both have answered its probe
    gone.signal(SIGKILL);               // no leave: the sender still counts on it
    EXPECT_EQ(send.wait(), 2);
    EXPECT_EQ(send.rest(), "sent mid 40 (5 bytes) to 1 endpoint: 7003\n");
    EXPECT_EQ(send.err_rest(),
              "kiro send: endpoint 7002 did not get mid 40: it has left the bus\n");
    const auto l = stays.line();
    ASSERT_TRUE(l);
    EXPECT_TRUE(l->ends_with(" mid 40 from 7010, 5 bytes: \"hello\"")) << *l;
}

TEST_F(Tool, LogWritesOneRecordToTheCollector)
{
    support::log_collector logs(box_id);
    ASSERT_TRUE(logs.ok()) << logs.why();
    tool_run log({"log", "--level", "1", "7100", "from the shell"});
    EXPECT_EQ(log.wait(), 0);
    EXPECT_EQ(log.err_rest(), "");
    const auto rec = logs.wait_for_text("from the shell");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->mid, 33u);
    EXPECT_EQ(rec->level, 1u);
    EXPECT_EQ(rec->func, "kiro_log");
    EXPECT_NEAR(rec->time, static_cast<double>(time(nullptr)), 5);
    EXPECT_EQ(rec->size, sizeof(kiro_log_record));

    tool_run push({"log", "--push", "--level", "0", "7101", "pushed"});
    EXPECT_EQ(push.wait(), 0);
    const auto pushed = logs.wait_for_text("pushed");
    ASSERT_TRUE(pushed);
    EXPECT_EQ(pushed->mid, 34u);
    EXPECT_EQ(pushed->level, 0u);

    // A record holds 158 bytes of text: the cut falls before the character it would split,
    // and the tool says so.
    const std::string long_text = std::string(157, 'a') + "\xc3\xa9" + "tail";
    tool_run cut({"log", "7102", long_text});
    EXPECT_EQ(cut.wait(), 0);
    EXPECT_EQ(cut.err_rest(), "kiro log: a record holds 158 bytes of text: sent the first 157 of "
                              "163\n");
    const auto short_rec = logs.wait_for_text(std::string(157, 'a'));
    ASSERT_TRUE(short_rec);
    EXPECT_EQ(short_rec->text, std::string(157, 'a'));
}

TEST_F(Tool, LogFailsWhenTheCollectorLeavesBeforeTheRecordReachesIt)
{
    // A collector of our own that answers the probe of the tool's endpoint and is gone
    // before the tool, stopped meanwhile, sends the record.
    auto collector = std::make_unique<raw_socket>(5000, 1u << (KIRO_MID_PROBE - 1));
    ASSERT_TRUE(collector->ok());
    tool_run log({"log", "--wait", "3000", "7120", "lost record"});
    std::optional<received> probe;
    while ((probe = collector->receive(3s)) &&
           !(probe->mid() == KIRO_MID_PROBE && probe->port == 7120)) {
    }
    ASSERT_TRUE(probe);
    log.signal(SIGSTOP);
    std::string ids(8, '\0');
    base::store_le32(ids.data(), 33);
    base::store_le32(ids.data() + 4, 34);
    ASSERT_TRUE(
        collector->send(datagram_of(make_frame(5000, 7120, KIRO_MID_ADVERTISE, ids), 5000), 7120));
    collector.reset();
    log.signal(SIGCONT);
    EXPECT_EQ(log.wait(), 2);
    EXPECT_EQ(log.err_rest(),
              "kiro log: the log collector (endpoint 5000) left before the record reached it\n");
    EXPECT_EQ(log.rest(), "");
}

// A usage error: exit 64, and on standard error the error, naming what was wrong, and the
// command's usage line, nothing more.
TEST_F(Tool, UsageErrorsNameTheBadValueAndShowOneUsageLine)
{
    struct usage_case {
        std::vector<std::string> args;
        std::string error;
        std::string usage;
    };
    const std::string send_usage = "usage: kiro send [--wait MS] [--to DST] [--hex] ID MID TEXT";
    const std::string top_usage = "usage: kiro COMMAND [OPTION]... [ARG]...";
    const std::vector<usage_case> cases = {
        {{}, "kiro: missing command", top_usage},
        {{"bogus"}, "kiro: unknown command 'bogus'", top_usage},
        {{"--bogus"}, "kiro: unknown option '--bogus'", top_usage},
        {{"logd", "--xml"}, "kiro logd: unknown option '--xml'", "usage: kiro logd [--json]"},
        {{"logd", "extra"}, "kiro logd: unexpected argument 'extra'", "usage: kiro logd [--json]"},
        {{"listen", "7002"},
         "kiro listen: missing MID",
         "usage: kiro listen [--count N] ID MID..."},
        {{"listen", "7002", "5"},
         "kiro listen: bad MID '5': a message id from 33 to 65535",
         "usage: kiro listen [--count N] ID MID..."},
        {{"listen", "--count", "0", "7002", "40"},
         "kiro listen: bad --count '0': a number of frames from 1 to 4294967295",
         "usage: kiro listen [--count N] ID MID..."},
        {{"send", "7002", "40"}, "kiro send: missing TEXT", send_usage},
        {{"send", "0", "40", "x"},
         "kiro send: bad ID '0': an endpoint id from 1 to 4294967295",
         send_usage},
        {{"send", "7002", "32", "x"},
         "kiro send: bad MID '32': a message id from 33 to 65535",
         send_usage},
        {{"send", "7002", "30000", "x"},
         "kiro send: MID 30000 is a local id (above 20480), which never leaves its endpoint",
         send_usage},
        {{"send", "--to", "7002", "7009", "30000", "x"},
         "kiro send: MID 30000 is a local id (above 20480), which never leaves its endpoint",
         send_usage},
        {{"send", "--wait"}, "kiro send: --wait needs a value (MS)", send_usage},
        {{"send", "--wait", "soon", "7002", "40", "x"},
         "kiro send: bad --wait 'soon': a time in milliseconds from 0 to 4294967295",
         send_usage},
        {{"send", "--hex=1", "7002", "40", "ab"}, "kiro send: --hex takes no value", send_usage},
        {{"log", "--level", "9", "7100", "x"},
         "kiro log: bad --level '9': a level from 0 to 2",
         "usage: kiro log [--wait MS] [--level N] [--push] ID TEXT"},
        {{"list", "7002", "7003"},
         "kiro list: unexpected argument '7003'",
         "usage: kiro list [--wait MS] [--json] [ID]"},
        {{"watch", "--count", "-1"},
         "kiro watch: bad --count '-1': a number of events from 1 to 4294967295",
         "usage: kiro watch [--count N] [--wait MS] [--json]"},
    };
    for (const auto &c : cases) {
        std::string shown;
        for (const auto &a : c.args)
            shown += a + " ";
        tool_run t(c.args);
        EXPECT_EQ(t.wait(), 64) << shown;
        EXPECT_EQ(t.err_rest(), c.error + "\n" + c.usage + "\n") << shown;
        EXPECT_EQ(t.rest(), "") << shown;
    }
    // Hex bytes: a separator only between two bytes, and at most one.
    for (const std::string hex : {"a b", "abc", " ab", "ab ", "ab  cd", "ab::cd", "a:b", "xy"}) {
        tool_run t({"send", "--hex", "7002", "40", hex});
        EXPECT_EQ(t.wait(), 64) << hex;
        EXPECT_EQ(t.err_rest(), "kiro send: bad TEXT '" + hex +
                                    "' for --hex: pairs of hex digits, at most one space or colon "
                                    "between two bytes\n" +
                                    send_usage + "\n")
            << hex;
    }
}

TEST_F(Tool, PrintsHelpForEachCommandAndItsVersion)
{
    for (const std::string command : {"logd", "listen", "send", "log", "list", "watch"}) {
        for (const std::string flag : {"--help", "-h"}) {
            tool_run t({command, flag});
            EXPECT_EQ(t.wait(), 0) << command;
            const std::string help = t.rest();
            EXPECT_TRUE(help.starts_with("usage: kiro " + command + " ")) << help;
            EXPECT_GT(std::count(help.begin(), help.end(), '\n'), 3) << help;
            EXPECT_EQ(t.err_rest(), "") << command;
        }
    }
    tool_run all({"--help"});
    EXPECT_EQ(all.wait(), 0);
    const std::string help = all.rest();
    for (const std::string command : {"logd", "listen", "send", "log", "list", "watch"})
        EXPECT_NE(help.find("\n  kiro " + command + " "), std::string::npos) << command;
    tool_run version({"--version"});
    EXPECT_EQ(version.wait(), 0);
    EXPECT_EQ(version.rest(), std::string("kiro ") + CAM_PROJECT_VERSION + " (libkiro " +
                                  CAM_PROJECT_VERSION + ")\n");
}

TEST_F(Tool, RefusesWhatItCannotDo)
{
    // An id that is taken.
    tool_run logd({"logd"});
    ASSERT_TRUE(logd.err_line());
    tool_run second({"logd"});
    EXPECT_EQ(second.wait(), 2);
    // No collector listens to a log record from the shell.
    logd.signal(SIGTERM);
    EXPECT_EQ(logd.wait(), 0);
    tool_run log({"log", "--wait", "50", "7101", "lost"});
    EXPECT_EQ(log.wait(), 1);
    EXPECT_EQ(log.rest(), "no log collector (endpoint 5000) asks for message 33\n");
}

// A probe from an endpoint that is gone by the time the answer goes out: the answering
// endpoint's send is refused, and nothing is wrong with it. The library's other
// diagnostics still reach standard error, and never standard output.
TEST_F(Tool, APeerThatLeftIsNoErrorOnStandardError)
{
    tool_run logd({"logd"}), listen({"listen", "7002", "40"});
    for (tool_run *t : {&logd, &listen}) {
        ASSERT_TRUE(t->err_line());
        t->signal(SIGSTOP);
    }
    {
        raw_socket prober(7777);
        ASSERT_TRUE(prober.ok());
        ASSERT_TRUE(group_send(prober, datagram_of(make_frame(7777, 0, KIRO_MID_PROBE, ""), 7777),
                               KIRO_MID_PROBE));
    }
    raw_socket sender;
    auto bad_crc = make_frame(7778, 0, 40, "abcd");
    bad_crc.back() ^= 1;
    for (std::uint32_t port : {5000u, 7002u})
        ASSERT_TRUE(sender.send(datagram_of(bad_crc, 7778), port));
    for (tool_run *t : {&logd, &listen}) {
        t->signal(SIGCONT);
        const auto l = t->err_line();
        ASSERT_TRUE(l);
        EXPECT_TRUE(std::regex_match(
            *l,
            std::regex(
                "\\[kiro_msg_sanity_check\\(\\)\\]:\\[\\d+\\]: receive message with wrong CRC")))
            << *l;
        t->signal(SIGTERM);
        EXPECT_EQ(t->wait(), 0);
        EXPECT_EQ(t->rest(), "");
    }
}

int ignore_frame(kiro_handler *, const void *, uint32_t, uint32_t)
{
    return 0;
}

// An endpoint in a child process that handles 43 and the local id 30000; told "more", it
// attaches 44 (and so advertises to the group); told anything else, it leaves.
int endpoint_7003(channel ch)
{
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        return 1;
    kiro_handler *h = kiro_create_handler(7003);
    if (h == nullptr || kiro_attach_event(h, 43, ignore_frame) != 0 ||
        kiro_attach_event(h, 30000, ignore_frame) != 0)
        return 1;
    ch.say("ready");
    for (;;) {
        pollfd p[2] = {{h->fd, POLLIN, 0}, {ch.fd(), POLLIN, 0}};
        poll(p, 2, -1);
        support::pump_waiting(h);
        if (p[1].revents == 0)
            continue;
        const auto m = ch.hear(0);
        if (m != "more")
            break;
        kiro_attach_event(h, 44, ignore_frame);
        ch.say("done");
    }
    kiro_destroy_handler(h);
    return 0;
}

TEST_F(Tool, ListShowsTheEndpointsThatAnswerNow)
{
    tool_run watch({"watch"}); // on the bus too, but no endpoint
    ASSERT_TRUE(watch.err_line());
    {
        tool_run nobody({"list", "--json", "--wait", "50"});
        EXPECT_EQ(nobody.wait(), 0);
        EXPECT_EQ(nobody.rest(), "[]\n");
        EXPECT_EQ(nobody.err_rest(), "kiro list: no endpoint answered within 50 ms\n");
    }
    tool_run logd({"logd"}), a({"listen", "7001", "40"}), b({"listen", "7002", "42", "41"});
    for (tool_run *t : {&logd, &a, &b})
        ASSERT_TRUE(t->err_line());
    child_process c(endpoint_7003);
    ASSERT_EQ(c.hear(), "ready");

    const std::string five_thousand = "5000: 33 34\n", seven = "7001: 40\n", two = "7002: 41 42\n";
    {
        tool_run list({"list"});
        EXPECT_EQ(list.wait(), 0);
        EXPECT_EQ(list.rest(), five_thousand + seven + two + "7003: 43\n");
    }
    {
        // A group advertise during the wait lists control and local ids too; only the ids
        // from 33 to 20480 are shown.
        tool_run list({"list", "--wait", "1500", "--json"});
        std::this_thread::sleep_for(300ms);
        c.say("more");
        ASSERT_EQ(c.hear(), "done");
        EXPECT_EQ(list.wait(), 0);
        EXPECT_EQ(list.rest(), "[{\"id\":5000,\"mids\":[33,34]},{\"id\":7001,\"mids\":[40]},"
                               "{\"id\":7002,\"mids\":[41,42]},{\"id\":7003,\"mids\":[43,44]}]\n");
    }
    {
        // Asked alone, an endpoint ends the wait as soon as it answers; two runs at once
        // take ports of their own.
        const auto start = std::chrono::steady_clock::now();
        tool_run one({"list", "--wait", "5000", "7002"}), other({"list", "--wait", "5000", "5000"});
        EXPECT_EQ(one.wait(), 0);
        EXPECT_EQ(other.wait(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        EXPECT_EQ(one.rest(), two);
        EXPECT_EQ(other.rest(), five_thousand);
    }

    // 7002 dies without a word: an endpoint that learnt it before still has it in its
    // table (there is no ageing), but a list is a fresh probe, which it does not answer.
    kiro_handler *h = nullptr;
    support::capture_stdout([&] { h = kiro_create_handler(7004); });
    endpoint_ptr older(h);
    ASSERT_TRUE(support::pump_until(older.get(), [&] { return support::knows(h, 7002, 41); }));
    b.signal(SIGKILL);
    EXPECT_EQ(b.wait(), -1);
    a.signal(SIGTERM); // 7001 says goodbye
    EXPECT_EQ(a.wait(), 0);
    {
        tool_run list({"list"});
        EXPECT_EQ(list.wait(), 0);
        EXPECT_EQ(list.rest(), five_thousand + "7003: 43 44\n");
        tool_run killed({"list", "7002"}), quiet({"list", "--wait", "100", "7004"});
        EXPECT_EQ(killed.wait(), 1);
        EXPECT_EQ(killed.rest(), "no endpoint 7002 on the bus\n");
        EXPECT_EQ(quiet.wait(), 1); // there, but it handles no id to answer with
        EXPECT_EQ(quiet.rest(), "endpoint 7004 did not answer within 100 ms\n");
    }
    support::pump_for(older.get(), 50ms);
    EXPECT_TRUE(support::knows(h, 7002, 41));
    EXPECT_FALSE(support::neighbor_mids(h, 7001));

    // The watcher saw 7001 leave, and nothing from 7002.
    bool left = false;
    while (auto l = watch.line(1s)) {
        EXPECT_EQ(l->find("leave from 7002"), std::string::npos) << *l;
        left = left || std::regex_match(*l, std::regex(stamp + "leave from 7001"));
        if (left)
            break;
    }
    EXPECT_TRUE(left);
    c.say("quit");
    EXPECT_EQ(c.wait(), 0);
}

// An endpoint in a child process that handles 45; told anything, it answers with the ids of
// its neighbours and leaves.
int endpoint_7006(channel ch)
{
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        return 1;
    kiro_handler *h = kiro_create_handler(7006);
    if (h == nullptr || kiro_attach_event(h, 45, ignore_frame) != 0)
        return 1;
    ch.say("ready");
    for (;;) {
        pollfd p[2] = {{h->fd, POLLIN, 0}, {ch.fd(), POLLIN, 0}};
        poll(p, 2, -1);
        support::pump_waiting(h);
        if (p[1].revents != 0)
            break;
    }
    (void)ch.hear(0);
    std::string ids;
    for (list_head *n = h->neighbors.next; n != &h->neighbors; n = n->next)
        ids += std::to_string(reinterpret_cast<kiro_neighbor *>(n)->id) + " ";
    ch.say(ids);
    kiro_destroy_handler(h);
    return 0;
}

TEST_F(Tool, WatchShowsAdvertiseProbeAndLeaveAndAnswersNoProbe)
{
    tool_run watch({"watch", "--json"});
    const auto ready = watch.err_line();
    ASSERT_TRUE(ready);
    std::smatch port_match;
    ASSERT_TRUE(std::regex_search(*ready, port_match, std::regex("as port (\\d+),"))) << *ready;
    const auto watcher = static_cast<std::uint32_t>(std::stoul(port_match[1]));

    child_process c(endpoint_7006);
    ASSERT_EQ(c.hear(), "ready");
    kiro_handler *h = nullptr;
    support::capture_stdout([&] { h = kiro_create_handler(7005); }); // probes: 7006 answers
    endpoint_ptr e(h);
    ASSERT_TRUE(support::pump_until(h, [&] { return support::knows(h, 7006, 45); }));
    support::pump_for(h, 100ms);
    // Neither the prober nor the endpoint that answered has the watcher in its table.
    EXPECT_FALSE(support::neighbor_mids(h, watcher));
    std::vector<std::uint32_t> known;
    for (list_head *n = h->neighbors.next; n != &h->neighbors; n = n->next)
        known.push_back(reinterpret_cast<kiro_neighbor *>(n)->id);
    EXPECT_EQ(known, std::vector<std::uint32_t>{7006});
    c.say("table");
    EXPECT_EQ(c.hear(), "7005 ");
    EXPECT_EQ(c.wait(), 0); // 7006 left

    const std::string time = "\\{\"time\":\\d+,";
    const std::vector<std::string> expected = {
        time + "\"event\":\"advertise\",\"from\":7006,\"src_id\":7006,\"dst_id\":0,\"ids\":\\[2,1,"
               "3\\]\\}",
        time + "\"event\":\"probe\",\"from\":7006,\"src_id\":7006,\"dst_id\":0\\}",
        time + "\"event\":\"advertise\",\"from\":7006,\"src_id\":7006,\"dst_id\":0,\"ids\":\\[45,2,"
               "1,3\\]\\}",
        time + "\"event\":\"advertise\",\"from\":7005,\"src_id\":7005,\"dst_id\":0,\"ids\":\\[2,1,"
               "3\\]\\}",
        time + "\"event\":\"probe\",\"from\":7005,\"src_id\":7005,\"dst_id\":0\\}",
        time + "\"event\":\"leave\",\"from\":7006,\"src_id\":7006,\"dst_id\":0\\}",
    };
    for (const auto &x : expected) {
        const auto l = watch.line();
        ASSERT_TRUE(l);
        EXPECT_TRUE(std::regex_match(*l, std::regex(x))) << *l << "\n  !~ " << x;
    }
    watch.signal(SIGINT);
    EXPECT_EQ(watch.wait(), 0);
}

TEST_F(Tool, WatchEndsAfterItsCountOrItsTime)
{
    tool_run counted({"watch", "--count", "3"}), timed({"watch", "--wait", "300"});
    ASSERT_TRUE(counted.err_line());
    ASSERT_TRUE(timed.err_line());
    {
        kiro_handler *h = nullptr;
        support::capture_stdout([&] { h = kiro_create_handler(7007); });
        endpoint_ptr e(h); // advertises and probes; its leave is the fourth event
    }
    EXPECT_EQ(timed.wait(), 0);
    EXPECT_EQ(counted.wait(), 0);
    EXPECT_TRUE(std::regex_match(counted.rest(),
                                 std::regex(stamp + "advertise from 7007: 2 1 3\n" + stamp +
                                            "probe from 7007\n" + stamp + "leave from 7007\n")));
    const std::string seen = timed.rest();
    EXPECT_TRUE(
        std::regex_match(seen, std::regex(stamp + "advertise from 7007: 2 1 3\n" + stamp +
                                          "probe from 7007\n" + stamp + "leave from 7007\n")))
        << seen;
}

TEST_F(Tool, WatchShowsWhatEndpointsWouldRefuse)
{
    tool_run watch({"watch", "--count", "2"});
    ASSERT_TRUE(watch.err_line());
    raw_socket odd(7778);
    ASSERT_TRUE(group_send(
        odd, datagram_of(make_frame(7779, 0, KIRO_MID_ADVERTISE, std::string(4, '\0')), 7778),
        KIRO_MID_ADVERTISE));
    auto broken = make_frame(7778, 0, KIRO_MID_PROBE, "");
    broken[6] ^= 1; // reserved: the CRC no longer matches
    ASSERT_TRUE(group_send(odd, datagram_of(broken, 7778), KIRO_MID_PROBE));
    ASSERT_TRUE(group_send(odd, datagram_of(make_frame(7778, 0, KIRO_MID_LEAVE, "x"), 7778),
                           KIRO_MID_LEAVE));
    EXPECT_EQ(watch.wait(), 0);
    const std::string seen = watch.rest();
    EXPECT_TRUE(std::regex_match(
        seen, std::regex(stamp +
                         "advertise from 7778 \\(frame says 7779\\): 0 \\(malformed: endpoints "
                         "refuse it\\)\n" +
                         stamp + "leave from 7778\n")))
        << seen;
    const std::string errors = watch.err_rest();
    EXPECT_NE(errors.find("receive message with wrong CRC\n"), std::string::npos) << errors;
    EXPECT_NE(errors.find("kiro watch: dropped a broken frame from 7778\n"), std::string::npos)
        << errors;
}

} // namespace
