/*
 * servers.h - which servers a query goes to: the application's provider, then the
 * built-in pair. Internal.
 */
#ifndef TALO_DNS_SERVERS_H
#define TALO_DNS_SERVERS_H

#include "talo/dns/resolver_state.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace talo::dns {

// Asks the registered provider for its three servers. False when there is no provider, it
// fails, or it gives three zero addresses. Call under resolver_lock.
bool ask_provider(server_triple &out);

// The servers to query, in order: the non-zero ones of the provider, then each built-in
// server that is none of the provider's three. Returns how many were stored.
std::size_t query_servers(const server_triple &provided, std::array<uint32_t, max_queries> &out);

} // namespace talo::dns

#endif /* TALO_DNS_SERVERS_H */
