// kiro: the bus tools. The commands, their options and their help; see tool.h.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/kiro/tool.h"

namespace kiro_tool {

namespace {

struct command {
    const char *name;
    option_spec options[4]; // ends at the first without a name
    const char *operands;   // "ID MID TEXT"; "[ID]" is optional, "MID..." one or more
    const char *summary;
    const char *help;
    int (*run)(const arguments &);
};

const command commands[] = {
    {"logd",
     {{"--json", nullptr}},
     "",
     "the log collector, endpoint 5000: prints every log record",
     "The log collector: endpoint 5000, asking for ids 33 (msg_debug) and 34 (msg_push_log).\n"
     "Prints every record it gets as one line,\n"
     "  TIME L<level> FUNCTION():LINE TEXT      (P<level> for a record of msg_push_log)\n"
     "with control characters escaped, or as one JSON object a line. Runs until SIGINT or\n"
     "SIGTERM, then says goodbye on the bus.\n"
     "\n"
     "  --json      one JSON object a line: time, mid, level, func, line, text, sender\n",
     logd_main},
    {"listen",
     {{"--count", "N"}},
     "ID MID...",
     "endpoint ID: prints every frame of the ids MID...",
     "Endpoint ID asks for the message ids MID... (33 to 65535) and prints every frame of\n"
     "them: time, id, sender port, length, and the payload as text in quotes or as hex bytes.\n"
     "Runs until SIGINT or SIGTERM.\n"
     "\n"
     "  --count N   end after N frames\n",
     listen_main},
    {"send",
     {{"--wait", "MS"}, {"--to", "DST"}, {"--hex", nullptr}},
     "ID MID TEXT",
     "endpoint ID: sends TEXT as message MID to every endpoint that handles it",
     "Endpoint ID sends TEXT as message MID (33 to 20480). It first listens MS milliseconds\n"
     "while the other endpoints answer its probe, then sends to every endpoint that handles\n"
     "MID and prints the endpoints it reached. Local ids (above 20480) never leave their\n"
     "endpoint and are refused. Exits 1 when no endpoint handles MID (or DST is not on the\n"
     "bus), 2 when an endpoint did not get the message.\n"
     "\n"
     "  --wait MS   how long to listen for answers (200 ms)\n"
     "  --to DST    send to endpoint DST alone, at once\n"
     "  --hex       TEXT is hex bytes, with at most one space or colon between two bytes\n"
     "              (\"01 02 ff\", \"6f:6b\", \"0102ff\")\n",
     send_main},
    {"log",
     {{"--wait", "MS"}, {"--level", "N"}, {"--push", nullptr}},
     "ID TEXT",
     "endpoint ID: writes TEXT as one log record to the log collector",
     "Endpoint ID waits for the log collector (endpoint 5000) to answer its probe, then\n"
     "sends TEXT as one log record, as a camera process does: the record msg_debug makes\n"
     "(message 33), or msg_push_log (34) with --push, through the endpoint's log socket.\n"
     "A record holds 158 bytes of text: a longer TEXT is cut at a character boundary, and\n"
     "the tool says so. Exits 1 when no collector answered, 2 when the record did not reach\n"
     "it.\n"
     "\n"
     "  --wait MS   how long to wait for the collector (200 ms)\n"
     "  --level N   the record's level, 0 to 2 (2)\n"
     "  --push      a record of msg_push_log (message 34)\n",
     log_main},
    {"list",
     {{"--wait", "MS"}, {"--json", nullptr}},
     "[ID]",
     "prints every endpoint that answers a probe, with the ids it handles",
     "Probes the bus and prints every endpoint that answers within MS milliseconds, one a\n"
     "line and sorted, with the message ids it handles: \"5000: 33 34\". Only ids 33 to 20480\n"
     "are shown: ids up to 32 are the bus's own, and local ids never leave their endpoint;\n"
     "an endpoint that handles none of them does not answer a probe. With ID, asks that\n"
     "endpoint alone and ends as soon as it answers; exits 1 when it is not on the bus or\n"
     "does not answer. The tool's endpoint takes a port that the kernel picks, as it does for\n"
     "any socket it binds itself: the process id when free, else one of 2^31 and above; no\n"
     "other endpoint holds it.\n"
     "\n"
     "  --wait MS   how long to wait for answers (200 ms)\n"
     "  --json      one JSON array: [{\"id\":5000,\"mids\":[33,34]},...]\n",
     list_main},
    {"watch",
     {{"--count", "N"}, {"--wait", "MS"}, {"--json", nullptr}},
     "",
     "prints advertise, probe and leave traffic as it happens",
     "Joins the bus's three control groups and prints their traffic as it happens, one\n"
     "event a line: an endpoint advertising the ids it handles, probing for the others, or\n"
     "leaving the bus:\n"
     "  TIME advertise from 7002: 41 40 2 1 3\n"
     "  TIME probe from 7010\n"
     "  TIME leave from 7002\n"
     "The watcher is no endpoint: it sends nothing and never answers a probe, so it appears\n"
     "in no endpoint's table. For the same reason it does not see the answers to a probe,\n"
     "which go to the prober alone. Runs until SIGINT or SIGTERM.\n"
     "\n"
     "  --count N   end after N events\n"
     "  --wait MS   end after MS milliseconds\n"
     "  --json      one JSON object a line: time, event, from, src_id, and the ids of an\n"
     "              advertise\n",
     watch_main},
};

const command *current = nullptr;

std::string usage_line(const command &c)
{
    std::string s = std::string("kiro ") + c.name;
    for (const option_spec &o : c.options) {
        if (o.name == nullptr)
            break;
        s += std::string(" [") + o.name + (o.value ? std::string(" ") + o.value : "") + "]";
    }
    if (*c.operands != '\0')
        s += std::string(" ") + c.operands;
    return s;
}

constexpr const char *top_usage = "kiro COMMAND [OPTION]... [ARG]...";

void print_help(std::FILE *f)
{
    std::fprintf(f, "usage: %s\n\nThe camera's bus tool. Commands:\n\n", top_usage);
    for (const command &c : commands)
        std::fprintf(f, "  %s\n      %s\n", usage_line(c).c_str(), c.summary);
    std::fputs(
        "\n"
        "'kiro COMMAND --help' describes a command; 'kiro --version' prints the version.\n"
        "\n"
        "Standard output holds what a command prints for you; its diagnostics, and those of\n"
        "the bus library, go to standard error. Exit status: 0 done; 1 nobody handles the id,\n"
        "answered or is there; 2 the bus refused or a message was not delivered; 64 a usage\n"
        "error; 128+N when signal N stopped a command before it was done.\n"
        "\n"
        "The netlink protocol is the build's, or KIRO_NETLINK_PROTOCOL from the environment.\n",
        f);
}

void print_command_help(const command &c)
{
    std::fprintf(stdout, "usage: %s\n\n%s", usage_line(c).c_str(), c.help);
}

const option_spec *find_option(const command &c, const std::string &name)
{
    for (const option_spec &o : c.options) {
        if (o.name == nullptr)
            break;
        if (name == o.name)
            return &o;
    }
    return nullptr;
}

// Checks the operand count against c.operands.
int check_operands(const command &c, const std::vector<const char *> &given)
{
    std::vector<std::string> names;
    std::string spec = c.operands;
    for (std::size_t start = 0; start < spec.size();) {
        const std::size_t end = std::min(spec.find(' ', start), spec.size());
        names.push_back(spec.substr(start, end - start));
        start = end + 1;
    }
    const bool variadic = !names.empty() && names.back().ends_with("...");
    std::size_t required = 0;
    for (const auto &n : names)
        if (n.front() != '[')
            ++required;
    if (given.size() < required) {
        std::string missing = names[given.size()];
        if (missing.ends_with("..."))
            missing.resize(missing.size() - 3);
        return usage_error("missing %s", missing.c_str());
    }
    if (!variadic && given.size() > names.size())
        return usage_error("unexpected argument '%s'", given[names.size()]);
    return exit_ok;
}

} // namespace

const char *arguments::value(const char *name) const
{
    const char *v = nullptr;
    for (const auto &[n, value] : options_)
        if (std::strcmp(n, name) == 0)
            v = value != nullptr ? value : "";
    return v;
}

bool arguments::has(const char *name) const
{
    return value(name) != nullptr;
}

int usage_error(const char *format, ...)
{
    std::fprintf(stderr, "kiro%s%s: ", current ? " " : "", current ? current->name : "");
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\nusage: %s\n", current ? usage_line(*current).c_str() : top_usage);
    return exit_usage;
}

std::optional<std::uint32_t> number_arg(const char *text, const char *name, std::uint32_t lo,
                                        std::uint32_t hi, const char *what)
{
    if (text != nullptr && *text >= '0' && *text <= '9') {
        errno = 0;
        char *end = nullptr;
        const unsigned long long v = std::strtoull(text, &end, 10);
        if (errno == 0 && *end == '\0' && v >= lo && v <= hi)
            return static_cast<std::uint32_t>(v);
    }
    usage_error("bad %s '%s': %s from %u to %u", name, text ? text : "", what, lo, hi);
    return std::nullopt;
}

int run_command(int argc, char **argv)
{
    for (const command &c : commands)
        if (std::strcmp(argv[1], c.name) == 0)
            current = &c;
    if (current == nullptr)
        return usage_error("unknown command '%s'", argv[1]);

    arguments args;
    int i = 2;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--help" || arg == "-h") {
            print_command_help(*current);
            return exit_ok;
        }
        if (arg.size() < 2 || arg[0] != '-')
            break;
        const std::size_t eq = arg.find('=');
        const option_spec *o = find_option(*current, arg.substr(0, eq));
        if (o == nullptr)
            return usage_error("unknown option '%s'", arg.substr(0, eq).c_str());
        const char *value = nullptr;
        if (o->value == nullptr) {
            if (eq != std::string::npos)
                return usage_error("%s takes no value", o->name);
        } else if (eq != std::string::npos) {
            value = argv[i] + eq + 1;
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            return usage_error("%s needs a value (%s)", o->name, o->value);
        }
        args.options_.emplace_back(o->name, value);
    }
    for (; i < argc; ++i)
        args.operands_.push_back(argv[i]);
    if (const int rc = check_operands(*current, args.operands_); rc != exit_ok)
        return rc;

    route_library_diagnostics();
    if (!watch_stop_signals()) {
        std::fprintf(stderr, "kiro %s: cannot watch for signals: %s\n", current->name,
                     std::strerror(errno));
        return exit_failed;
    }
    const int status = current->run(args);
    flush_library_diagnostics();
    return status;
}

} // namespace kiro_tool

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    // A record, frame or event reaches a pipe as soon as it is printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2)
        return kiro_tool::usage_error("missing command");
    const std::string first = argv[1];
    if (first == "--help" || first == "-h") {
        kiro_tool::print_help(stdout);
        return kiro_tool::exit_ok;
    }
    if (first == "--version") {
        // The tool's version, and that of the library it runs with.
        std::printf("kiro %s (libkiro %s)\n", KIRO_VERSION_STRING, kiro_version());
        return kiro_tool::exit_ok;
    }
    if (first.starts_with("-"))
        return kiro_tool::usage_error("unknown option '%s'", argv[1]);
    const int status = kiro_tool::run_command(argc, argv);
    // What a command printed for the user must have reached its reader.
    if (std::fflush(kiro_tool::out()) != 0 && status == kiro_tool::exit_ok)
        return kiro_tool::exit_failed;
    return status;
}
