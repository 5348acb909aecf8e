/*
 * dns_internal.h - what the tests reach inside the DNS resolver. Internal: nothing here
 * is exported.
 */
#ifndef TALO_DNS_DNS_INTERNAL_H
#define TALO_DNS_DNS_INTERNAL_H

#include "base/seam.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace talo::dns {

// What the resolver takes from outside itself: the uptime clock that ages stored
// addresses, the random bytes of query identifiers, and the built-in server pair. Tests
// swap them to age records without waiting an hour, to see which identifier a query
// carries, and to point the built-in servers at loopback servers of their own.
struct sys_ops {
    // Seconds since boot.
    int32_t (*uptime)();
    // Fills buf with len unpredictable bytes; false when there are none to be had.
    bool (*random_bytes)(void *buf, std::size_t len);
    // The built-in servers (network order) into out, in the order they are tried; returns
    // how many (0 to 2).
    int (*builtin_servers)(std::span<uint32_t, 2> out);
};

base::seam<sys_ops> &sys();

// Reads a server pair setting, "a.b.c.d" or "a.b.c.d,e.f.g.h" (dotted IPv4, non-zero,
// nothing else around them), into out. Returns how many addresses it holds, or 0 when the
// text is not of that form (out is then left alone).
int parse_server_list(const char *text, std::span<uint32_t, 2> out);

// The built-in pair the library uses unless a test swaps it: the TALO_DNS_SERVERS
// environment variable as it was at the first call, or else the build's default.
int configured_servers(std::span<uint32_t, 2> out);

// The answer handler the resolver registers for its query sockets (on_event of the loop).
int on_answer(int fd);

// One run of the sweep that the resolver's 300-second timer does.
void sweep();

} // namespace talo::dns

#endif /* TALO_DNS_DNS_INTERNAL_H */
