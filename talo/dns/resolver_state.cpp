// The resolver's state and what every part of it does with a record: find it, release its
// network activity, hand out its addresses.
#include <talo/loop.h>

#include "talo/dns/resolver_state.h"

#include <unistd.h>

#include <cstring>

namespace talo::dns {

namespace {

dns_query *record_of(list_head *node)
{
    static_assert(offsetof(dns_query, list) == 0);
    return reinterpret_cast<dns_query *>(node);
}

template <typename Match> dns_query *find_if(Match match)
{
    list_head *table = &state().queries;
    for (list_head *p = table->next; p != table; p = p->next) {
        dns_query *q = record_of(p);
        if (match(*q))
            return q;
    }
    return nullptr;
}

} // namespace

resolver_state &state()
{
    static resolver_state *const s = new resolver_state;
    return *s;
}

dns_query *find_query(const char *name, dns_success_cb on_success, dns_failure_cb on_failure,
                      void *user)
{
    return find_if([&](const dns_query &q) {
        return q.on_success == on_success && q.on_failure == on_failure && q.user == user &&
               std::strcmp(q.name, name) == 0;
    });
}

dns_query *find_query_by_socket(int fd)
{
    return find_if([fd](const dns_query &q) { return q.sock == fd; });
}

void release(dns_query &q)
{
    if (q.timer_id != -1)
        inet_del_timer(q.timer_id);
    // The registration goes before the descriptor, so the loop never watches a closed one.
    if (q.reg_id != -1)
        inet_del_socket(q.reg_id);
    if (q.sock != -1)
        close(q.sock);
    q.timer_id = q.reg_id = q.sock = -1;
}

uint32_t take_next(dns_query &q, int32_t now)
{
    if (q.count == 0 || now - q.updated >= address_lifetime_s || q.next >= q.count)
        return 0;
    return q.addrs[q.next++];
}

void report_failure(const dns_query &q, int code)
{
    if (q.on_failure != nullptr)
        q.on_failure(q.user, code);
}

} // namespace talo::dns
