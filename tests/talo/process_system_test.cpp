// sarv_system with real child processes: "/bin/sh -c" runs every command here.
#include <talo/clock.h>

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path &p)
{
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Some user-mode emulators (qemu-arm 7.2 on recent kernels) crash every forked child before
// it runs a single instruction of ours; sarv_system cannot be exercised there.
bool forked_child_runs()
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A scratch directory for the files the commands leave behind.
class SarvSystem : public ::testing::Test {
protected:
    void SetUp() override
    {
        static const bool can_fork = forked_child_runs();
        if (!can_fork)
            GTEST_SKIP() << "a forked child cannot run here";
        std::string tmpl = ::testing::TempDir() + "talo_system_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << std::strerror(errno);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        if (!dir_.empty())
            fs::remove_all(dir_);
    }

    std::string in_dir(const std::string &name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

TEST_F(SarvSystem, ReturnsZeroOnceTheCommandHasEnded)
{
    // Whatever the exit status, and also for a command the shell cannot find.
    for (const char *tail : {"exit 3", "true", "exit 1", "/nonexistent/talo-command"}) {
        SCOPED_TRACE(tail);
        const std::string marker = in_dir("done");
        fs::remove(marker);
        const std::string cmd = "sleep 0.1; echo done > '" + marker + "'; " + tail;
        EXPECT_EQ(sarv_system(cmd.c_str()), 0);
        EXPECT_EQ(read_file(marker), "done\n"); // the call waited for the command
    }
}

TEST(SarvSystemInput, NullCommandRunsNothing)
{
    EXPECT_EQ(sarv_system(nullptr), -1);
}

// The shell leaves a file open_<n> for each of the listed descriptors it has.
std::string probe_fds(const std::string &dir, std::initializer_list<int> fds)
{
    std::string cmd = "for n in";
    for (int fd : fds)
        cmd += " " + std::to_string(fd);
    cmd += "; do [ -L /proc/$$/fd/$n ] && : > '" + dir + "'/open_$n; done; true";
    return cmd;
}

TEST_F(SarvSystem, CommandInheritsNoDescriptorAboveTwo)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    struct rlimit lim {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    ASSERT_GT(lim.rlim_cur, 64U);
    const int high = static_cast<int>(std::min<rlim_t>(lim.rlim_cur - 1, 300));
    ASSERT_EQ(dup2(p[1], high), high);

    ASSERT_EQ(sarv_system(probe_fds(dir_.string(), {1, 2, p[0], p[1], high}).c_str()), 0);
    EXPECT_TRUE(fs::exists(dir_ / "open_1"));
    EXPECT_TRUE(fs::exists(dir_ / "open_2"));
    EXPECT_FALSE(fs::exists(dir_ / ("open_" + std::to_string(p[0]))));
    EXPECT_FALSE(fs::exists(dir_ / ("open_" + std::to_string(p[1]))));
    EXPECT_FALSE(fs::exists(dir_ / ("open_" + std::to_string(high))));

    // The caller's descriptors stay open.
    EXPECT_EQ(write(high, "x", 1), 1);
    char c = 0;
    EXPECT_EQ(read(p[0], &c, 1), 1);
    close(high);
    close(p[0]);
    close(p[1]);
}

TEST_F(SarvSystem, ClosesUpToTheSoftLimitOnly)
{
    // A descriptor at or above a lowered soft limit is outside the range that is closed.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_GT(saved.rlim_cur, 200U);
    ASSERT_EQ(dup2(2, 100), 100);
    ASSERT_EQ(dup2(2, 99), 99);
    struct rlimit lowered = saved;
    lowered.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

    const int rc = sarv_system(probe_fds(dir_.string(), {99, 100}).c_str());
    setrlimit(RLIMIT_NOFILE, &saved);
    close(99);
    close(100);
    ASSERT_EQ(rc, 0);
    EXPECT_FALSE(fs::exists(dir_ / "open_99"));
    EXPECT_TRUE(fs::exists(dir_ / "open_100"));
}

// ---------------------------------------------------------------- signals

std::atomic<int> usr1_count{0};
void on_usr1(int)
{
    ++usr1_count;
}
void on_int(int) {}
void on_quit(int) {}

// Saves and restores the signal state a test changes.
class SarvSystemSignals : public SarvSystem {
protected:
    void SetUp() override
    {
        SarvSystem::SetUp();
        if (IsSkipped())
            return;
        ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask_), 0);
        for (int sig : {SIGINT, SIGQUIT, SIGUSR1, SIGUSR2})
            sigaction(sig, nullptr, &actions_[sig]);
        saved_ = true;
    }
    void TearDown() override
    {
        if (saved_) {
            for (auto &[sig, act] : actions_)
                sigaction(sig, &act, nullptr);
            pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
        }
        SarvSystem::TearDown();
    }

    static void install(int sig, void (*handler)(int), int flags, int also_blocked)
    {
        struct sigaction act {};
        act.sa_handler = handler;
        act.sa_flags = flags;
        sigemptyset(&act.sa_mask);
        if (also_blocked)
            sigaddset(&act.sa_mask, also_blocked);
        ASSERT_EQ(sigaction(sig, &act, nullptr), 0);
    }

    bool saved_ = false;
    sigset_t mask_{};
    std::map<int, struct sigaction> actions_;
};

bool same_action(const struct sigaction &a, const struct sigaction &b)
{
    if (a.sa_handler != b.sa_handler || a.sa_flags != b.sa_flags)
        return false;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&a.sa_mask, sig) != sigismember(&b.sa_mask, sig))
            return false;
    return true;
}

bool same_mask(const sigset_t &a, const sigset_t &b)
{
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&a, sig) != sigismember(&b, sig))
            return false;
    return true;
}

// The SigBlk and SigIgn masks of a /proc/<pid>/status text.
std::map<std::string, uint64_t> signal_masks(const std::string &status)
{
    std::map<std::string, uint64_t> out;
    std::istringstream in(status);
    std::string key, hex;
    while (in >> key >> hex)
        out[key.substr(0, key.size() - 1)] = std::stoull(hex, nullptr, 16);
    return out;
}

bool has(uint64_t mask, int sig)
{
    return (mask >> (sig - 1)) & 1;
}

// Under a user-mode emulator the kernel does not see the program's signal state.
bool kernel_sees_signal_state()
{
    std::ifstream in("/proc/self/status");
    struct sigaction ign {
    }, old{};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGUSR2, &ign, &old);
    std::string line;
    bool seen = false;
    while (std::getline(in, line))
        if (line.rfind("SigIgn:", 0) == 0)
            seen = has(std::stoull(line.substr(7), nullptr, 16), SIGUSR2);
    sigaction(SIGUSR2, &old, nullptr);
    return seen;
}

TEST_F(SarvSystemSignals, CallerSignalStateComesBackUnchanged)
{
    install(SIGINT, on_int, SA_RESTART, SIGUSR2);
    install(SIGQUIT, on_quit, 0, 0);
    sigset_t custom;
    sigemptyset(&custom);
    sigaddset(&custom, SIGUSR2);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &custom, nullptr), 0);

    struct sigaction int_before {
    }, quit_before{};
    sigaction(SIGINT, nullptr, &int_before);
    sigaction(SIGQUIT, nullptr, &quit_before);

    // The command records the caller's signal state while it runs, and its own.
    const std::string cmd = "grep -E '^Sig(Blk|Ign):' /proc/$PPID/status > '" + in_dir("caller") +
                            "'; grep '^SigIgn:' /proc/$$/status > '" + in_dir("shell") +
                            "'; exit 3";
    ASSERT_EQ(sarv_system(cmd.c_str()), 0);

    struct sigaction int_after {
    }, quit_after{};
    sigset_t mask_after;
    sigaction(SIGINT, nullptr, &int_after);
    sigaction(SIGQUIT, nullptr, &quit_after);
    pthread_sigmask(SIG_SETMASK, nullptr, &mask_after);
    EXPECT_TRUE(same_action(int_before, int_after));
    EXPECT_TRUE(same_action(quit_before, quit_after));
    EXPECT_TRUE(same_mask(custom, mask_after));

    if (!kernel_sees_signal_state())
        GTEST_SKIP() << "signal state is emulated; /proc does not show it";
    // While the command ran the caller blocked SIGCHLD and ignored SIGINT and SIGQUIT ...
    auto caller = signal_masks(read_file(dir_ / "caller"));
    EXPECT_TRUE(has(caller["SigBlk"], SIGCHLD));
    EXPECT_TRUE(has(caller["SigBlk"], SIGUSR2));
    EXPECT_TRUE(has(caller["SigIgn"], SIGINT));
    EXPECT_TRUE(has(caller["SigIgn"], SIGQUIT));
    // ... and the command got the caller's handlers (reset to the default by exec) rather
    // than "ignore". Its mask cannot be seen from here: dash clears it when it starts.
    auto shell = signal_masks(read_file(dir_ / "shell"));
    EXPECT_FALSE(has(shell["SigIgn"], SIGINT));
    EXPECT_FALSE(has(shell["SigIgn"], SIGQUIT));
}

TEST_F(SarvSystemSignals, InterruptedWaitIsResumed)
{
    // A handler without SA_RESTART interrupts waitpid while the command still runs.
    install(SIGUSR1, on_usr1, 0, 0);
    usr1_count = 0;
    const std::string marker = in_dir("done");
    const std::string cmd = "kill -USR1 $PPID; sleep 0.2; echo done > '" + marker + "'";
    ASSERT_EQ(sarv_system(cmd.c_str()), 0);
    EXPECT_EQ(usr1_count.load(), 1);
    EXPECT_EQ(read_file(marker), "done\n");
}

TEST_F(SarvSystemSignals, InterruptAndQuitAreIgnoredWhileTheCommandRuns)
{
    // The caller's handlers would count them; the process ignores both during the call.
    static std::atomic<int> hits{0};
    hits = 0;
    install(
        SIGINT, [](int) { ++hits; }, 0, 0);
    install(
        SIGQUIT, [](int) { ++hits; }, 0, 0);
    ASSERT_EQ(sarv_system("kill -INT $PPID; kill -QUIT $PPID; sleep 0.1"), 0);
    EXPECT_EQ(hits.load(), 0);
}

void *run_in_thread(void *cmd)
{
    sarv_system(static_cast<const char *>(cmd));
    return nullptr;
}

TEST_F(SarvSystemSignals, OverlappingCallsGiveTheHandlersBack)
{
    // The second call starts while the first has the signals ignored, and ends after it.
    install(SIGINT, on_int, 0, 0);
    install(SIGQUIT, on_quit, 0, 0);
    struct sigaction int_before {
    }, quit_before{};
    sigaction(SIGINT, nullptr, &int_before);
    sigaction(SIGQUIT, nullptr, &quit_before);

    char cmd[] = "sleep 0.3";
    std::thread first(run_in_thread, cmd);
    usleep(100 * 1000);
    std::thread second(run_in_thread, cmd);
    first.join();
    second.join();

    struct sigaction int_after {
    }, quit_after{};
    sigaction(SIGINT, nullptr, &int_after);
    sigaction(SIGQUIT, nullptr, &quit_after);
    EXPECT_TRUE(same_action(int_before, int_after));
    EXPECT_TRUE(same_action(quit_before, quit_after));
}

TEST_F(SarvSystemSignals, CancelledCallerRestoresSignalsAndReapsTheCommand)
{
    install(SIGINT, on_int, 0, 0);
    install(SIGQUIT, on_quit, 0, 0);
    struct sigaction int_before {
    }, quit_before{};
    sigaction(SIGINT, nullptr, &int_before);
    sigaction(SIGQUIT, nullptr, &quit_before);

    const std::string marker = in_dir("started");
    std::string cmd = ": > '" + marker + "'; exec sleep 20";
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, run_in_thread, cmd.data()), 0);
    while (!fs::exists(marker))
        usleep(10 * 1000);
    ASSERT_EQ(pthread_cancel(thread), 0); // the caller is waiting for the command
    void *result = nullptr;
    ASSERT_EQ(pthread_join(thread, &result), 0);
    EXPECT_EQ(result, PTHREAD_CANCELED);

    struct sigaction int_after {
    }, quit_after{};
    sigaction(SIGINT, nullptr, &int_after);
    sigaction(SIGQUIT, nullptr, &quit_after);
    EXPECT_TRUE(same_action(int_before, int_after));
    EXPECT_TRUE(same_action(quit_before, quit_after));
    // The command was ended and reaped: this process has no child left, not even a zombie.
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

} // namespace
