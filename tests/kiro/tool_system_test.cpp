// The kiro tool as a developer runs it: logd collecting the records of a process, listen
// printing frames, send delivering a message, log writing a record. Every run is a real
// process on the bus in this program's private network namespace.
#include <kiro.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kiro/bus_test.h"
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

    // The rest of standard output once the tool has ended.
    std::string rest()
    {
        // What earlier line() calls read ahead comes first, to keep the order of the output.
        std::string all = out_buf_;
        out_buf_.clear();
        while (auto l = line(0ms))
            all += *l + "\n";
        char buf[4096];
        // This read blocks until the pipe is closed at the other end, hence the rule that the tool
        // must have ended.
        for (ssize_t n; (n = read(out_, buf, sizeof buf)) > 0;)
            all.append(buf, static_cast<std::size_t>(n));
        return all;
    }

private:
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

TEST_F(Tool, LogdPrintsEveryRecordOnOneLineAndEndsOnSigterm)
{
    tool_run logd({"logd"});
    // This line tells that logd is up, so the test does not have to guess how long the start
    // takes.
    ASSERT_EQ(logd.err_line(), "kiro logd: collecting log records as endpoint 5000");
    ASSERT_TRUE(collector_known());

    msg_debug(2, "cam_main", 77, "[libovra] model %d loaded", 3);
    // No line is expected for this one. As the pushed record must be the second line printed, a
    // stray one would show.
    msg_debug(1, "cam_main", 78, "below the threshold");
    msg_push_log(0, "cam_main", 79, "pushed");
    msg_debug(2, "cam_main", 80, "\x1b]0;title\a line\nbreak"); // must not reach the terminal raw
    const std::string stamp = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ";
    // L marks a record from msg_debug and P a pushed one, each followed by its level. Control
    // characters come out as visible escapes: byte 0x1b as \x1b, the bell as \x07 and the line
    // feed as \n, so one record stays on one line.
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
    msg_debug(2, "f", -1, "say \"hi\"\\\t\xff!");
    const auto l = logd.line();
    ASSERT_TRUE(l);
    const std::regex json(
        "\\{\"time\":(\\d+),\"mid\":33,\"level\":2,\"func\":\"f\",\"line\":-1,"
        "\"text\":\"say \\\\\"hi\\\\\"\\\\\\\\\\\\t\\\\ufffd!\",\"sender\":(\\d+)\\}");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*l, m, json)) << *l;
    EXPECT_NEAR(std::stod(m[1]), static_cast<double>(time(nullptr)), 5);
    EXPECT_EQ(std::stoul(m[2]), port_of(g_msg_box_handler->log_fd));
    logd.signal(SIGINT);
    EXPECT_EQ(logd.wait(), 0);
    // Until the box has dropped this collector, collector_known() in a later test could succeed on
    // the old entry.
    support::pump_until(g_msg_box_handler,
                        [] { return !support::neighbor_mids(g_msg_box_handler, 5000); });
}

TEST_F(Tool, ListenPrintsTheFramesOfItsIds)
{
    tool_run listen({"listen", "--count", "2", "7002", "40", "41"});
    ASSERT_EQ(listen.err_line(), "kiro listen: endpoint 7002 listening");
    kiro_handler *h = nullptr;
    support::capture_stdout([&] { h = kiro_create_handler(7001); });
    endpoint_ptr a(h);
    // kiro_send goes to the endpoints known to handle an id, so sending has to wait until 7002 is
    // known for 41, the last id it was given.
    ASSERT_TRUE(support::pump_until(a.get(), [&] { return support::knows(a.get(), 7002, 41); }));

    // Sent straight to 7002 although it did not ask for 42. If this frame counted, --count 2 would
    // be used up before the one with id 41 arrived.
    ASSERT_EQ(kiro_sendto(a.get(), a->fd, 42, "not asked for", 13, 7002), 0);
    ASSERT_EQ(kiro_send(a.get(), 40, "hello camera", 12), 0);
    ASSERT_EQ(kiro_send(a.get(), 41, "\x01\x02\xff", 3), 0);
    EXPECT_EQ(listen.wait(), 0); // after two frames
    const std::string out = listen.rest();
    const std::string stamp = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ";
    EXPECT_TRUE(
        std::regex_match(out, std::regex(stamp + "mid 40 from 7001, 12 bytes: \"hello camera\"\n" +
                                         stamp + "mid 41 from 7001, 3 bytes: 01 02 ff\n")))
        << out;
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
        // The tool finds b and c only if they answer its probes, so they must be served while it
        // runs. The end of this block joins the thread, after which got can be read without the
        // lock.
        pumping p({b, c});
        tool_run send({"send", "7010", "40", "hello"});
        EXPECT_EQ(send.wait(), 0);
        const std::string out = send.rest();
        // The order in which the two endpoints are found is not fixed, so either one is accepted.
        EXPECT_TRUE(out == "sent mid 40 (5 bytes) to 2 endpoints: 7002 7003\n" ||
                    out == "sent mid 40 (5 bytes) to 2 endpoints: 7003 7002\n")
            << out;
        tool_run nobody({"send", "7011", "42", "x"});
        EXPECT_EQ(nobody.wait(), 1);
        EXPECT_EQ(nobody.rest(), "no endpoint handles mid 42\n");
        // 6f and 6b are the bytes of "ok", so --hex sends 2 bytes, and --to leaves out 7002.
        tool_run direct({"send", "--to", "7003", "--hex", "7012", "40", "6f:6b"});
        EXPECT_EQ(direct.wait(), 0);
        EXPECT_EQ(direct.rest(), "sent mid 40 (2 bytes) to 7003\n");
        // The tool reports what it sent, not what was handled. The three deliveries, two of
        // "hello" and one of "ok", may therefore still be on their way and get up to 2 s.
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

TEST_F(Tool, LogWritesOneRecordToTheCollector)
{
    support::log_collector logs(box_id);
    ASSERT_TRUE(logs.ok()) << logs.why();
    // Level 1 arrives although SetUp set the threshold to 2, because that setting belongs to this
    // process and the tool runs in its own.
    tool_run log({"log", "--level", "1", "7100", "from the shell"});
    EXPECT_EQ(log.wait(), 0);
    const auto rec = logs.wait_for_text("from the shell");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->mid, 33u);
    EXPECT_EQ(rec->level, 1u);
    EXPECT_EQ(rec->func, "kiro_log");
}

TEST_F(Tool, RefusesWhatItCannotDo)
{
    const std::vector<std::vector<std::string>> usage = {
        {},
        {"bogus"},
        {"logd", "--xml"},
        {"listen", "7002"},
        {"listen", "7002", "5"},
        {"listen", "7002", "70000"},
        {"send", "7002", "40"},
        {"send", "7002", "32", "x"},
        {"send", "7002", "30000", "x"},
        {"send", "--hex", "7002", "40", "abc"},
        {"log", "--level", "3", "7100", "x"},
    };
    // Each of these must end with 64, the status for wrong usage. Among them are 70000, which does
    // not fit the 16-bit message id, and "abc", whose odd number of hex digits makes no whole
    // bytes.
    for (const auto &args : usage) {
        tool_run t(args);
        std::string shown;
        for (const auto &a : args)
            shown += a + " ";
        EXPECT_EQ(t.wait(), 64) << shown;
    }
    // An id that is taken.
    tool_run logd({"logd"});
    // Waiting for the first line makes sure that endpoint 5000 is taken before the second logd
    // tries it. That one has to end with 2, a status apart from the 64 for usage.
    ASSERT_TRUE(logd.err_line());
    tool_run second({"logd"});
    EXPECT_EQ(second.wait(), 2);
    // No collector listens to a log record from the shell.
    logd.signal(SIGTERM);
    // The collector must be gone before the next run, or the record would be delivered and the
    // status would not be 1.
    EXPECT_EQ(logd.wait(), 0);
    tool_run log({"log", "--wait", "50", "7101", "lost"});
    EXPECT_EQ(log.wait(), 1);
    EXPECT_EQ(log.rest(), "no log collector (endpoint 5000) asks for message 33\n");
}

} // namespace
