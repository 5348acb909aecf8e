// The timer table: one-shot and periodic timers, and the catch-up of periodic timers that
// the loop finds late.
//
// Beside the table the loop keeps the earliest expiry of its live timers, updated by every
// add and by every walk. A pass that finds no timer due walks nothing: the time to that
// expiry is what a walk would give. A delete leaves the expiry early and asks the next
// pass for a walk, which frees the deleted timer and finds the expiry again.
#include <talo/loop.h>

#include "base/alloc.h"
#include "talo/loop/loop_internal.h"
#include "talo/loop/loop_state.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <limits>
#include <new>

namespace talo::loop {

namespace {

constexpr uint64_t longest_wait_us = 1000000;
constexpr uint64_t max_interval_ms = std::numeric_limits<uint64_t>::max() / 1000;

bool live(const inet_timer *t)
{
    return t->callback != nullptr;
}

void drop(loop_state &s, inet_timer *t);

// A deadline far beyond the clock's range stays there rather than wrapping to the past.
uint64_t later(uint64_t now_us, uint64_t delay_us)
{
    const uint64_t sum = now_us + delay_us;
    return sum < now_us ? std::numeric_limits<uint64_t>::max() : sum;
}

void run_once(loop_state &s, inet_timer *t)
{
    t->callback(t->arg, 1);
    drop(s, t);
}

// Calls a periodic timer for every period it missed and keeps it on its grid: the next
// expiry is the next multiple of the interval after the original one.
uint64_t run_periodic(inet_timer *t, uint64_t now_us)
{
    const uint64_t period = t->interval * 1000;
    const uint64_t late = now_us - t->expiry;
    const uint64_t missed = late / period + 1;
    const int count = missed > INT_MAX ? INT_MAX : static_cast<int>(missed);
    const uint64_t next_delay = period - late % period;
    t->expiry = later(now_us, next_delay);
    // A callback that deletes its own timer ends the series.
    for (int i = 0; i < count && live(t); ++i)
        t->callback(t->arg, count);
    return next_delay;
}

void drop(loop_state &s, inet_timer *t)
{
    list_del(&t->list);
    delete t;
    s.timer_records.fetch_sub(1, std::memory_order_relaxed);
}

uint64_t walk(loop_state &s, uint64_t now_us)
{
    uint64_t wait = longest_wait_us;
    // Timers the callbacks add lower it as they come.
    s.next_expiry = std::numeric_limits<uint64_t>::max();
    s.timers_deleted = false;
    list_head *table = &s.timers;
    // Callbacks only mark records and add new ones at the front, behind the walk, so the
    // record after the current one stays linked through every call.
    for (list_head *p = table->next, *next; p != table; p = next) {
        next = p->next;
        inet_timer *t = record_of<inet_timer>(p);
        if (!live(t)) {
            drop(s, t);
            continue;
        }
        if (now_us < t->expiry)
            wait = std::min(wait, t->expiry - now_us);
        else if (t->mode == INET_TIMER_ONCE) {
            run_once(s, t);
            continue;
        } else
            wait = std::min(wait, run_periodic(t, now_us));
        // A callback may have deleted it (timers_deleted is then set again).
        if (live(t))
            s.next_expiry = std::min(s.next_expiry, t->expiry);
    }
    return wait;
}

} // namespace

uint64_t run_timers(loop_state &s, uint64_t now_us)
{
    if (s.timers_deleted || now_us >= s.next_expiry)
        return walk(s, now_us);
    return std::min(longest_wait_us, s.next_expiry - now_us);
}

} // namespace talo::loop

using namespace talo::loop;

extern "C" int inet_add_high_precision_timer(inet_timer_cb callback, void *arg,
                                             uint64_t interval_ms, int mode)
{
    if (callback == nullptr || interval_ms == 0 || interval_ms > max_interval_ms ||
        (mode != INET_TIMER_PERIODIC && mode != INET_TIMER_ONCE))
        return -1;
    lock_guard guard;
    auto *t = new (base::may_fail) inet_timer{};
    if (t == nullptr)
        return -1;
    loop_state &s = state();
    list_head *table = &s.timers;
    t->id = new_id(t, table);
    t->mode = mode;
    t->interval = interval_ms;
    t->expiry = later(static_cast<uint64_t>(sys()->now_us()), interval_ms * 1000);
    t->callback = callback;
    t->arg = arg;
    list_add(&t->list, table);
    s.timer_records.fetch_add(1, std::memory_order_relaxed);
    s.next_expiry = std::min(s.next_expiry, t->expiry);
    wake_loop();
    return t->id;
}

extern "C" int inet_add_timer(inet_timer_cb callback, void *arg, uint32_t interval_s, int mode)
{
    return inet_add_high_precision_timer(callback, arg, uint64_t{interval_s} * 1000, mode);
}

extern "C" int inet_del_timer(int id)
{
    lock_guard guard;
    loop_state &s = state();
    list_head *table = &s.timers;
    for (list_head *p = table->next; p != table; p = p->next) {
        inet_timer *t = record_of<inet_timer>(p);
        if (live(t) && t->id == id) {
            t->callback = nullptr;
            s.timers_deleted = true;
            return 0;
        }
    }
    return -1;
}
