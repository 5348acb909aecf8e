// kiro: the bus tools. See tool.h and the README for the commands.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "tools/kiro/tool.h"

namespace {

void usage(std::FILE *f)
{
    std::fputs(
        "usage: kiro logd [--json]\n"
        "       kiro listen [--count N] ID MID...\n"
        "       kiro send [--wait MS] [--to DST] [--hex] ID MID TEXT\n"
        "       kiro log [--wait MS] [--level N] [--push] ID TEXT\n"
        "\n"
        "  logd    the log collector, endpoint 5000: prints every log record (ids 33, 34)\n"
        "          as one line, or as one JSON object a line with --json\n"
        "  listen  endpoint ID: prints every frame of the ids MID...\n"
        "  send    endpoint ID: sends TEXT (hex bytes with --hex) as message MID to every\n"
        "          endpoint that handles it (found by probing for MS milliseconds, 200 by\n"
        "          default), or to endpoint DST only\n"
        "  log     writes TEXT as one log record of level N (2 by default) from a message box\n"
        "          opened as endpoint ID, once the collector has answered (within MS ms)\n"
        "\n"
        "       kiro --version\n"
        "\n"
        "The netlink protocol is the build's, or KIRO_NETLINK_PROTOCOL from the environment.\n",
        f);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        usage(argc < 2 ? stderr : stdout);
        return argc < 2 ? kiro_tool::exit_usage : kiro_tool::exit_ok;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        // The tool's version, and that of the library it runs with.
        std::printf("kiro %s (libkiro %s)\n", KIRO_VERSION_STRING, kiro_version());
        return kiro_tool::exit_ok;
    }
    kiro_tool::block_stop_signals();
    std::signal(SIGPIPE, SIG_IGN);

    // The library prints its diagnostics on standard output; the tool's own output goes to
    // a copy of it, and the library's to standard error.
    std::fflush(stdout);
    const int out_fd = dup(STDOUT_FILENO);
    std::FILE *out = out_fd >= 0 ? fdopen(out_fd, "w") : nullptr;
    if (out == nullptr || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::perror("kiro: standard output");
        return kiro_tool::exit_failed;
    }
    setvbuf(out, nullptr, _IOLBF, 0);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    kiro_tool::set_out(out);

    const char *command = argv[1];
    int status = kiro_tool::exit_usage;
    if (std::strcmp(command, "logd") == 0)
        status = kiro_tool::logd_main(argc - 1, argv + 1);
    else if (std::strcmp(command, "listen") == 0)
        status = kiro_tool::listen_main(argc - 1, argv + 1);
    else if (std::strcmp(command, "send") == 0)
        status = kiro_tool::send_main(argc - 1, argv + 1);
    else if (std::strcmp(command, "log") == 0)
        status = kiro_tool::log_main(argc - 1, argv + 1);
    else
        std::fprintf(stderr, "kiro: unknown command '%s'\n", command);
    if (status == kiro_tool::exit_usage)
        usage(stderr);
    std::fclose(out);
    return status;
}
