// The servers of a query (the application's provider and the built-in pair), and the real
// calls behind the resolver's seam.
#include <talo/clock.h>
#include <talo/dns.h>

#include "talo/dns/dns_internal.h"
#include "talo/dns/servers.h"

#include "base/unique_fd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#ifndef TALO_DNS_DEFAULT_SERVERS
#error "the build sets TALO_DNS_DEFAULT_SERVERS from the TALO_DNS_SERVERS cache variable"
#endif

namespace talo::dns {

namespace {

int32_t real_uptime()
{
    return get_sys_uptime();
}

// The kernel's random pool. Before it has gathered enough entropy (early in the boot of a
// small device) getrandom() would block, and a name must still resolve then: /dev/urandom
// gives what the pool has without waiting.
bool real_random_bytes(void *buf, std::size_t len)
{
    // A short result counts as failure, so the identifier is never partly filled.
    if (getrandom(buf, len, GRND_NONBLOCK) == static_cast<ssize_t>(len))
        return true;
    base::unique_fd urandom(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    return urandom && read(urandom.get(), buf, len) == static_cast<ssize_t>(len);
}

int real_builtin_servers(std::span<uint32_t, 2> out)
{
    return configured_servers(out);
}

constexpr sys_ops real_ops = {real_uptime, real_random_bytes, real_builtin_servers};

// Initialised at compile time, so it is ready for code that runs during static initialisation.
constinit base::seam<sys_ops> sys_seam(real_ops);

// One dotted address of the len characters at text; no heap, so the parse cannot fail
// for want of memory.
bool parse_address(const char *text, std::size_t len, uint32_t *out)
{
    char dotted[INET_ADDRSTRLEN];
    if (len >= sizeof dotted)
        return false;
    std::memcpy(dotted, text, len);
    dotted[len] = '\0';
    in_addr a{};
    if (inet_pton(AF_INET, dotted, &a) != 1 || a.s_addr == 0)
        return false;
    *out = a.s_addr;
    return true;
}

struct server_pair {
    std::array<uint32_t, 2> addrs{};
    int count = 0;
};

// An unset variable and one that does not parse both give a count of 0, and then the build's
// default list is used.
server_pair load_configured()
{
    server_pair pair;
    const char *env = std::getenv("TALO_DNS_SERVERS");
    if (env != nullptr)
        pair.count = parse_server_list(env, pair.addrs);
    if (pair.count == 0)
        pair.count = parse_server_list(TALO_DNS_DEFAULT_SERVERS, pair.addrs);
    return pair;
}

} // namespace

base::seam<sys_ops> &sys()
{
    return sys_seam;
}

int parse_server_list(const char *text, std::span<uint32_t, 2> out)
{
    if (text == nullptr)
        return 0;
    const std::string_view list(text);
    const std::size_t comma = list.find(',');
    const std::string_view first = list.substr(0, comma);
    std::array<uint32_t, 2> parsed{};
    if (!parse_address(first.data(), first.size(), &parsed[0]))
        return 0;
    int count = 1;
    if (comma != std::string_view::npos) {
        const std::string_view second = list.substr(comma + 1);
        if (!parse_address(second.data(), second.size(), &parsed[1]))
            return 0;
        count = 2;
    }
    std::copy_n(parsed.begin(), count, out.begin());
    return count;
}

int configured_servers(std::span<uint32_t, 2> out)
{
    // Loaded once, on the first call; later changes to the environment variable have no effect.
    static const server_pair pair = load_configured();
    std::copy_n(pair.addrs.begin(), pair.count, out.begin());
    return pair.count;
}

bool ask_provider(server_triple &out)
{
    // Cleared first, so that a server the provider does not set reads as none. After a false
    // return out may still hold what a failing provider stored.
    out = {};
    const dns_server_provider provider = state().provider;
    if (provider == nullptr || provider(&out[0], &out[1], &out[2]) != 0)
        return false;
    return out != server_triple{};
}

// At most three provided and two built-in servers are stored, which is exactly max_queries. For
// example, provided {A, 0, B} with built-in {B, C} gives A, B, C and returns 3.
std::size_t query_servers(const server_triple &provided, std::array<uint32_t, max_queries> &out)
{
    std::size_t n = 0;
    for (uint32_t s : provided)
        if (s != 0)
            out[n++] = s;
    std::array<uint32_t, 2> builtin{};
    // The call goes through a replaceable seam, so its count is limited to the size of the array
    // before it is used as a loop bound.
    const int builtin_count = std::clamp(sys()->builtin_servers(builtin), 0, 2);
    for (int i = 0; i < builtin_count; ++i) {
        const uint32_t s = builtin[static_cast<std::size_t>(i)];
        if (s != 0 && std::find(provided.begin(), provided.end(), s) == provided.end())
            out[n++] = s;
    }
    return n;
}

} // namespace talo::dns

using namespace talo::dns;

// Replaces the earlier provider; null removes it, after which a start that needs a server fails
// with DNS_ERR_NO_SERVER. The lock keeps the change from falling in the middle of a start.
extern "C" int register_get_dns_server_handle(dns_server_provider provider)
{
    resolver_lock lock;
    state().provider = provider;
    return 0;
}
