// The resolver's timers: the one-second tick of a running query, which ends it after five
// seconds, and the sweep, which every 300 seconds deletes records that serve nothing more.
// Also dns_list_init(), which starts the sweep.
#include <talo/dns.h>
#include <talo/loop.h>

#include "talo/dns/dns_internal.h"
#include "talo/dns/resolver_state.h"

namespace talo::dns {

namespace {

constexpr uint32_t sweep_interval_s = 300;

bool serves_nothing(const dns_query &q, int32_t now)
{
    return q.sock < 0 && (now - q.updated >= address_lifetime_s || q.next >= q.count);
}

void sweep_timer(void *, int)
{
    sweep();
}

} // namespace

void tick(void *record, int)
{
    resolver_lock lock;
    // The timer is deleted, under the same locks, before its record is released or freed,
    // so the record is still there.
    auto &q = *static_cast<dns_query *>(record);
    if (--q.ttl > 0)
        return;
    release(q);
    if (q.count == 0)
        report_failure(q, DNS_ERR_TIMEOUT);
}

void sweep()
{
    resolver_lock lock;
    const int32_t now = sys()->uptime();
    list_head *table = &state().queries;
    for (list_head *p = table->next, *next; p != table; p = next) {
        next = p->next;
        auto *q = reinterpret_cast<dns_query *>(p);
        if (serves_nothing(*q, now)) {
            list_del(&q->list);
            delete q;
        }
    }
}

} // namespace talo::dns

using namespace talo::dns;

extern "C" int dns_list_init(void)
{
    resolver_lock lock;
    resolver_state &s = state();
    if (s.initialised)
        return 0;
    // Without the timer a later call tries again; requests work meanwhile, unswept.
    s.initialised =
        inet_add_timer(sweep_timer, nullptr, sweep_interval_s, INET_TIMER_PERIODIC) >= 0;
    return 0;
}
