// Log records on standard error: a process started with OVRA_LOG_STDERR=1 writes every
// record that passes the filters as a line in kiro logd's form, with or without a message
// box; without the variable nothing is written. Each case runs this program again as a
// fresh child process (the setting is read once per process), with the child's standard
// error read through a pipe.
#include <kiro.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kiro/bus_test.h"

extern char **environ;

namespace {

constexpr const char *child_test = "LogStderrChild.DISABLED_Logs";

// The child's part: logs with and without a box, the results as the log call promises.
TEST(LogStderrChild, DISABLED_Logs)
{
    if (std::getenv("KIRO_TEST_LOG_CHILD") == nullptr)
        GTEST_SKIP() << "run as a child by the LogStderr tests";
    EXPECT_EQ(msg_debug(2, "child_main", 12, "no box %d", 1), -1);
    EXPECT_EQ(msg_debug(0, "child_main", 13, "below the threshold"), -1);
    ASSERT_EQ(msg_add_debug_keywords("keep"), 0);
    EXPECT_EQ(msg_debug(2, "child_main", 14, "dropped by the keywords"), -1);
    EXPECT_EQ(msg_debug(2, "child_main", 15, "keep\tthis\n\x01 caf\xc3\xa9 \xff"), -1);
    msg_reset_debug_keywords();
    EXPECT_EQ(msg_push_log(0, "pusher", 16, "pushed"), -1); // not filtered
    if (bus_test::problem().empty()) {
        ASSERT_EQ(msg_box_init(4600), 0);
        EXPECT_EQ(msg_debug(2, "child_main", 20, "with a box"), 0);
        EXPECT_EQ(msg_debug(1, "child_main", 21, "below the threshold"), 0);
        EXPECT_EQ(msg_push_log(1, "pusher", 22, "pushed with a box"), 0);
    }
    std::fflush(stderr);
}

struct child_result {
    int status = -1;
    std::string err;
};

// Runs the child's part in a new process of this program with env added to (and
// OVRA_LOG_STDERR taken from) the environment.
child_result run_child(const std::vector<std::string> &env)
{
    child_result result;
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        return result;
    std::vector<std::string> args;
    const char *emulator = std::getenv("CAM_EMULATOR");
    if (emulator != nullptr && *emulator != '\0')
        args.emplace_back(emulator);
    args.insert(args.end(), {self, std::string("--gtest_filter=") + child_test,
                             "--gtest_also_run_disabled_tests"});
    std::vector<std::string> vars = env;
    vars.insert(vars.end(), {"KIRO_TEST_LOG_CHILD=1", "TZ=UTC"});
    for (char **e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "OVRA_LOG_STDERR=", 16) != 0 && std::strncmp(*e, "TZ=", 3) != 0)
            vars.emplace_back(*e);
    std::vector<char *> argv, envp;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &v : vars)
        envp.push_back(v.data());
    envp.push_back(nullptr);

    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0)
        return result;
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(err[1]);
    char buf[4096];
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;)
        result.err.append(buf, static_cast<std::size_t>(n));
    close(err[0]);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    return result;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(LogStderr, EveryRecordThatPassesTheFiltersIsALineInTheCollectorsForm)
{
    const child_result run = run_child({"OVRA_LOG_STDERR=1"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> expected{
        "L2 child_main():12 no box 1",
        "L2 child_main():15 keep\\tthis\\n\\x01 caf\xc3\xa9 \\xff",
        "P0 pusher():16 pushed",
    };
    if (bus_test::problem().empty()) // the child has a box too
        expected.insert(expected.end(),
                        {"L2 child_main():20 with a box", "P1 pusher():22 pushed with a box"});
    const auto lines = lines_of(run.err);
    ASSERT_EQ(lines.size(), expected.size()) << run.err;
    const std::regex time_form("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} ");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_TRUE(std::regex_search(lines[i], time_form));
        EXPECT_EQ(lines[i].substr(20), expected[i]);
    }
    EXPECT_EQ(run.err.back(), '\n');
}

TEST(LogStderr, WithoutTheVariableNothingIsWritten)
{
    for (const char *value : {"", "0", "yes"}) {
        SCOPED_TRACE(value);
        const child_result run = run_child(
            *value == '\0' ? std::vector<std::string>{}
                           : std::vector<std::string>{std::string("OVRA_LOG_STDERR=") + value});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
    }
}

} // namespace
