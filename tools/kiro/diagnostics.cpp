// Where the library's diagnostics go. The bus library prints them on standard output, as it
// does in every program; the tool keeps its standard output for what a command prints for
// the user, so it gives the library a stream of its own that writes to standard error, line
// by line, and leaves out the report of a send refused because its destination left.
//
// The stream replaces the C library's stdout pointer, which glibc allows ("stdout is a
// normal variable"); the library's printf then writes through it, from any thread, under the
// stream's own lock.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/kiro/tool.h"

namespace kiro_tool {

namespace {

std::FILE *results = nullptr; // the process's standard output
std::FILE *library = nullptr; // what the library now calls stdout

std::string partial;           // a line not yet ended
std::vector<std::string> held; // lines kept back by a held_diagnostics
int holding = 0;               // held_diagnostics alive
std::string refused_suffix;    // ": sendto error: Connection refused"
constexpr const char send_prefix[] = "[network_send()]:";

// A send refused with ECONNREFUSED: on netlink, nothing holds the destination port any more.
bool is_departure(const std::string &line)
{
    return line.starts_with(send_prefix) && line.ends_with(refused_suffix);
}

void emit(const std::string &line)
{
    if (is_departure(line))
        return;
    if (holding > 0) {
        held.push_back(line);
        return;
    }
    std::fputs(line.c_str(), stderr);
    std::fputc('\n', stderr);
}

ssize_t write_lines(void *, const char *buf, size_t size)
{
    partial.append(buf, size);
    std::size_t start = 0;
    for (std::size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1)
        emit(partial.substr(start, nl - start));
    partial.erase(0, start);
    return static_cast<ssize_t>(size);
}

void flush_partial()
{
    if (library != nullptr)
        std::fflush(library);
    if (!partial.empty()) {
        // A diagnostic without its line feed ("mlen ... is longer than ...") ends here.
        std::string line;
        line.swap(partial);
        emit(line);
    }
}

} // namespace

std::FILE *out()
{
    return results != nullptr ? results : stdout;
}

void route_library_diagnostics()
{
    if (library != nullptr)
        return;
    refused_suffix = std::string(": sendto error: ") + std::strerror(ECONNREFUSED);
    cookie_io_functions_t io{};
    io.write = write_lines;
    library = fopencookie(nullptr, "w", io);
    if (library == nullptr) {
        // Without the stream the library's lines still reach the terminal, on stdout.
        std::fprintf(stderr, "kiro: cannot route the library's diagnostics: %s\n",
                     std::strerror(errno));
        return;
    }
    setvbuf(library, nullptr, _IOLBF, 0);
    std::fflush(stdout);
    results = stdout;
    stdout = library;
}

void flush_library_diagnostics()
{
    flush_partial();
    std::fflush(stderr);
}

held_diagnostics::held_diagnostics()
{
    flush_partial();
    ++holding;
}

held_diagnostics::~held_diagnostics()
{
    flush_partial();
    if (--holding == 0) {
        std::vector<std::string> lines;
        lines.swap(held);
        for (const auto &line : lines)
            emit(line);
    }
}

void held_diagnostics::drop()
{
    flush_partial();
    held.clear();
}

} // namespace kiro_tool
