// The answer handler: runs on the loop thread whenever a query socket is readable, checks
// that the datagram answers one of the record's queries, and merges its addresses.
#include <talo/dns.h>

#include "talo/net/socket_seam.h"
#include "talo/dns/answer_parser.h"
#include "talo/dns/dns_internal.h"
#include "talo/dns/query_packet.h"
#include "talo/dns/resolver_state.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace talo::dns {

namespace {

constexpr uint16_t dns_port = 53;
constexpr uint16_t flag_response = 0x8000;
constexpr uint16_t rcode_mask = 0x000F;

using datagram_buffer = std::array<uint8_t, DNS_MAX_DATAGRAM>;

// The slot of the query this datagram answers, or -1: it must come from port 53 of the
// query's server, carry its identifier and ask its question.
int answered_slot(const dns_query &q, std::span<const uint8_t> d, const sockaddr_in &from)
{
    if (from.sin_family != AF_INET || from.sin_port != htons(dns_port) || d.size() < header_len)
        return -1;
    const auto id = static_cast<uint16_t>(d[0] << 8 | d[1]);
    for (std::size_t i = 0; i < max_queries; ++i) {
        if (q.servers[i] != 0 && q.servers[i] == from.sin_addr.s_addr && q.query_ids[i] == id)
            return same_question(d, q.name) ? static_cast<int>(i) : -1;
    }
    return -1;
}

bool successful_response(std::span<const uint8_t> d)
{
    const auto flags = static_cast<uint16_t>(d[2] << 8 | d[3]);
    return (flags & flag_response) != 0 && (flags & rcode_mask) == 0;
}

// Adds the new addresses among found, at most up to eight in all, in a random order.
void merge(dns_query &q, std::span<const uint32_t> found)
{
    std::array<uint32_t, max_addresses> gathered{};
    std::size_t g = 0;
    const auto stored = std::span(q.addrs).first(q.count);
    for (uint32_t a : found) {
        if (q.count + g >= max_addresses)
            break;
        const auto so_far = std::span(gathered).first(g);
        if (a == 0 || std::find(stored.begin(), stored.end(), a) != stored.end() ||
            std::find(so_far.begin(), so_far.end(), a) != so_far.end())
            continue;
        gathered[g++] = a;
    }
    std::array<bool, max_addresses> taken{};
    for (std::size_t i = 0; i < g; ++i) {
        auto slot = static_cast<std::size_t>(random()) % g;
        while (taken[slot])
            slot = (slot + 1) % g;
        taken[slot] = true;
        q.addrs[q.count + slot] = gathered[i];
    }
    q.count += static_cast<unsigned>(g);
}

// An answer that brought no address: the query fails only once nothing else can come.
void answer_failed(dns_query &q, int code)
{
    if (q.pending > 0)
        return;
    release(q);
    if (q.count == 0)
        report_failure(q, code);
}

// A stray descriptor: one the loop still calls us for, although no record has it.
void drop_unknown(int fd)
{
    talo::loop::del_socket_fd(fd);
    close(fd);
}

} // namespace

int on_answer(int fd)
{
    resolver_lock lock;
    dns_query *q = find_query_by_socket(fd);
    if (q == nullptr) {
        drop_unknown(fd);
        return 0;
    }
    datagram_buffer buffer;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = talo::net::sys()->recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                                 reinterpret_cast<sockaddr *>(&from), &from_len);
    if (n < 0) {
        // A datagram with a bad checksum wakes select() and is then dropped: nothing came.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return 0;
        // Nothing more can be read from a socket that fails.
        q->pending = 0;
        answer_failed(*q, DNS_ERR_RECEIVE);
        return 0;
    }
    const std::span<const uint8_t> d(buffer.data(), static_cast<std::size_t>(n));
    const int slot = answered_slot(*q, d, from);
    if (slot < 0)
        return 0; // not an answer to any query of ours: no effect at all
    q->servers[static_cast<std::size_t>(slot)] = 0;
    --q->pending;
    if (!successful_response(d)) {
        answer_failed(*q, DNS_ERR_BAD_ANSWER);
        return 0;
    }
    std::array<uint32_t, max_addresses> found{};
    const std::size_t k = collect_addresses(d, q->question_len, found);
    merge(*q, std::span(found).first(k));
    if (q->count == 0) {
        answer_failed(*q, DNS_ERR_NO_ADDRESS);
        return 0;
    }
    const int32_t now = sys()->uptime();
    q->updated = now;
    if (q->pending <= 0)
        release(*q);
    if (q->next == 0) {
        const uint32_t addr = take_next(*q, now);
        q->on_success(addr, q->user); // may free the record: nothing touches it after
    }
    return 0;
}

} // namespace talo::dns
