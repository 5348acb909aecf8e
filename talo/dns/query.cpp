// Requests: starting, serving, stopping and freeing the query of a key.
#include <talo/dns.h>
#include <talo/loop.h>
#include <talo/net.h>

#include "base/alloc.h"
#include "talo/dns/dns_internal.h"
#include "talo/dns/query_packet.h"
#include "talo/dns/resolver_state.h"
#include "talo/dns/servers.h"

#include <arpa/inet.h>

#include <cstring>
#include <new>

namespace talo::dns {

namespace {

// A dotted IPv4 address that needs no server.
bool usable_dotted_address(const char *name, uint32_t *addr)
{
    in_addr a{};
    if (inet_pton(AF_INET, name, &a) != 1 || valid_ip_addr(a.s_addr) == 0)
        return false;
    *addr = a.s_addr;
    return true;
}

// Forgets the record's addresses and queries, as for a new one.
void reset(dns_query &q, int32_t now)
{
    // Only the query's results and clock start over. The key and the list link stay, so
    // find_query() still finds the record. The socket, registration and timer are not touched
    // here, so release() has to run first or they would be lost.
    q.pending = 0;
    q.next = q.count = 0;
    q.addrs = {};
    q.query_ids = {};
    q.servers = {};
    q.updated = now;
    q.ttl = query_ttl_s;
}

dns_query *create(const char *name, dns_success_cb on_success, dns_failure_cb on_failure,
                  void *user, int32_t now)
{
    auto *q = new (base::may_fail) dns_query{};
    if (q == nullptr)
        return nullptr;
    std::strcpy(q->name, name); // the caller checked that it fits
    q->question_len = dns_query_field_length(name);
    q->updated = now;
    q->on_success = on_success;
    q->on_failure = on_failure;
    q->user = user;
    list_add(&q->list, &state().queries);
    return q;
}

// Sends the record's queries and has the loop watch their socket and run the tick. A
// failure releases what was obtained and is reported.
void send_queries(dns_query &q, const server_triple &provided)
{
    std::array<uint32_t, max_queries> servers{};
    const std::size_t n = query_servers(provided, servers);
    // The first send that succeeds opens the socket and later ones share it. Slots are filled only
    // by successful sends: if the second of three servers fails, slots 0 and 1 hold the first and
    // third, and pending is 2.
    for (std::size_t i = 0; i < n; ++i) {
        uint16_t id;
        bool sent;
        if (q.sock < 0) {
            q.sock = open_and_send(q.name, servers[i], &id);
            sent = q.sock >= 0;
        } else {
            sent = send_query(q.name, servers[i], q.sock, &id);
        }
        if (!sent)
            continue;
        const auto slot = static_cast<std::size_t>(q.pending++);
        q.query_ids[slot] = id;
        q.servers[slot] = servers[i];
    }
    // Nothing was sent, so there is nothing to release. The record stays listed without addresses,
    // which makes it one the sweep deletes.
    if (q.sock < 0) {
        report_failure(q, DNS_ERR_SEND);
        return;
    }
    q.reg_id = inet_add_socket(q.sock, on_answer, nullptr, nullptr);
    if (q.reg_id < 0) {
        release(q);
        report_failure(q, DNS_ERR_LOOP_SOCKET);
        return;
    }
    // The timer keeps a bare pointer to the record, so it must be deleted before the record is.
    // With ttl at 5, the fifth tick ends the query.
    q.timer_id = inet_add_timer(tick, &q, 1, INET_TIMER_PERIODIC);
    if (q.timer_id < 0) {
        release(q);
        report_failure(q, DNS_ERR_LOOP_TIMER);
    }
}

// Stops the record of the key; false when there is none.
bool stop(const char *name, dns_success_cb on_success, dns_failure_cb on_failure, void *user,
          bool remove)
{
    if (name == nullptr)
        return false;
    resolver_lock lock;
    dns_query *q = find_query(name, on_success, on_failure, user);
    if (q == nullptr)
        return false;
    // Releasing comes before the delete because the timer still points at the record. No callback
    // is told that the query ended.
    release(*q);
    if (remove) {
        list_del(&q->list);
        delete q;
    }
    return true;
}

} // namespace

} // namespace talo::dns

using namespace talo::dns;

// Returns 0 in every case; the outcome is told only through the callbacks, which may run before
// this function returns. Past the dotted address they run with the resolver's lock held.
extern "C" int dns_query_start(const char *name, dns_success_cb on_success,
                               dns_failure_cb on_failure, void *user)
{
    // The bounded length check reads at most one byte past the limit, and it is what makes the
    // strcpy() in create() fit.
    if (name == nullptr || on_success == nullptr ||
        strnlen(name, DNS_MAX_NAME + 1) > DNS_MAX_NAME) {
        if (on_failure != nullptr)
            on_failure(user, DNS_ERR_BAD_REQUEST);
        return 0;
    }
    if (uint32_t addr; usable_dotted_address(name, &addr)) {
        on_success(addr, user);
        return 0;
    }

    resolver_lock lock;
    resolver_state &s = state();
    server_triple provided;
    if (!ask_provider(provided)) {
        // Zeros never equal a successful provider answer, so the next start that gets servers
        // counts as a change and skips the stored addresses.
        s.last_servers = {};
        if (on_failure != nullptr)
            on_failure(user, DNS_ERR_NO_SERVER);
        return 0;
    }
    const bool servers_changed = provided != s.last_servers;
    s.last_servers = provided;

    const int32_t now = sys()->uptime();
    dns_query *q = find_query(name, on_success, on_failure, user);
    if (q != nullptr && !servers_changed) {
        // Each start uses up one stored address: with two left, two calls are served from the
        // record and the third sends new queries.
        if (const uint32_t addr = take_next(*q, now); addr != 0) {
            on_success(addr, user);
            return 0;
        }
    }
    // This also restarts a query that is still running: its socket is closed and its identifiers
    // are forgotten, so late answers to it no longer count.
    if (q != nullptr) {
        release(*q);
        reset(*q, now);
    } else {
        q = create(name, on_success, on_failure, user, now);
        if (q == nullptr) {
            if (on_failure != nullptr)
                on_failure(user, DNS_ERR_NO_MEMORY);
            return 0;
        }
    }
    send_queries(*q, provided);
    return 0;
}

// Keeps the record, so a later start with the same key can still be served from its stored
// addresses. Returns -1 for a null name or an unknown key.
extern "C" int dns_query_stop(const char *name, dns_success_cb on_success,
                              dns_failure_cb on_failure, void *user)
{
    return stop(name, on_success, on_failure, user, false) ? 0 : -1;
}

// Like dns_query_stop(), but the record and its addresses are deleted too.
extern "C" int dns_query_free(const char *name, dns_success_cb on_success,
                              dns_failure_cb on_failure, void *user)
{
    return stop(name, on_success, on_failure, user, true) ? 0 : -1;
}
