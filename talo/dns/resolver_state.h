/*
 * resolver_state.h - the resolver's process-wide state and its query records, shared by
 * the resolver's own files.
 */
#ifndef TALO_DNS_RESOLVER_STATE_H
#define TALO_DNS_RESOLVER_STATE_H

#include <talo/dns.h>
#include <talo/list.h>

#include "talo/loop/loop_internal.h"

#include "base/lock.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace talo::dns {

constexpr std::size_t max_addresses = 8;
// Three servers of the provider and the two built-in ones.
constexpr std::size_t max_queries = 5;
constexpr int query_ttl_s = 5;
// Stored addresses are handed out for this long after they arrived.
constexpr int address_lifetime_s = 3600;

using server_triple = std::array<uint32_t, 3>;

// One record per key (name, callbacks, user value). It is active while it has a socket:
// from the sending of its queries until every query is answered, its five seconds are
// over, or it is stopped. After that it only hands out its stored addresses.
struct dns_query {
    list_head list;
    int sock = -1;      // the query socket, -1 when there is none
    int reg_id = -1;    // its registration with the loop
    int timer_id = -1;  // the one-second tick
    int8_t pending = 0; // queries sent and not yet answered
    char name[DNS_MAX_NAME + 1] = {};
    int question_len = 0;  // dns_query_field_length(name)
    int updated = 0;       // uptime when started or when addresses last arrived
    int ttl = query_ttl_s; // seconds the query may still wait for answers
    unsigned next = 0;     // index of the next address to hand out
    unsigned count = 0;    // stored addresses
    std::array<uint32_t, max_addresses> addrs{}; // network order, never 0
    // Identifier and server of every query sent on sock. An answered query's server is
    // set to 0, so that only one answer of each counts.
    std::array<uint16_t, max_queries> query_ids{};
    std::array<uint32_t, max_queries> servers{};
    dns_success_cb on_success = nullptr;
    dns_failure_cb on_failure = nullptr;
    void *user = nullptr;
};

struct resolver_state {
    resolver_state() { INIT_LIST_HEAD(&queries); }

    list_head queries; // dns_query records, newest first
    base::recursive_mutex lock;
    dns_server_provider provider = nullptr;
    server_triple last_servers{}; // the provider's last answer, zeros for none
    bool initialised = false;
};

// Constructed on first use and never destroyed: the loop thread may still run while the
// process exits.
resolver_state &state();

// Holds the resolver's lock for its scope, and the event loop's lock before it: the loop
// holds its own while it calls the answer handler, the tick and the sweep, so taking the
// two in that order everywhere means no two threads ever wait for each other. Thread
// cancellation stays off while they are held.
class resolver_lock {
public:
    resolver_lock() : own_(state().lock.native()) {}
    resolver_lock(const resolver_lock &) = delete;
    resolver_lock &operator=(const resolver_lock &) = delete;

private:
    talo::loop::lock_guard loop_;
    base::mutex_lock own_;
};

// The following run under resolver_lock.

// The record of the key, or null.
dns_query *find_query(const char *name, dns_success_cb on_success, dns_failure_cb on_failure,
                      void *user);
// The record whose socket is fd, or null.
dns_query *find_query_by_socket(int fd);

// Ends the record's network activity: deletes its tick timer and loop registration and
// closes its socket. Its stored addresses stay.
void release(dns_query &q);

// The next stored address to hand out (moving on by one), or 0 when there is none left or
// the addresses are an hour old.
uint32_t take_next(dns_query &q, int32_t now);

// Calls the record's failure callback, if it has one, with code.
void report_failure(const dns_query &q, int code);

// The tick: every second of a running query.
void tick(void *record, int count);

} // namespace talo::dns

#endif /* TALO_DNS_RESOLVER_STATE_H */
