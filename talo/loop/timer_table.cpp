// The timer table: one-shot and periodic timers, and the catch-up of periodic timers that
// the loop finds late.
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

// A deadline far beyond the clock's range stays there rather than wrapping to the past.
uint64_t later(uint64_t now_us, uint64_t delay_us)
{
    const uint64_t sum = now_us + delay_us;
    return sum < now_us ? std::numeric_limits<uint64_t>::max() : sum;
}

void run_once(inet_timer *t)
{
    t->callback(t->arg, 1);
    drop(t);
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

} // namespace

uint64_t run_timers(uint64_t now_us)
{
    uint64_t wait = longest_wait_us;
    list_head *table = &state().timers;
    // Callbacks only mark records and add new ones at the front, behind the walk, so the
    // record after the current one stays linked through every call.
    for (list_head *p = table->next, *next; p != table; p = next) {
        next = p->next;
        inet_timer *t = record_of<inet_timer>(p);
        if (!live(t))
            drop(t);
        else if (now_us < t->expiry)
            wait = std::min(wait, t->expiry - now_us);
        else if (t->mode == INET_TIMER_ONCE)
            run_once(t);
        else
            wait = std::min(wait, run_periodic(t, now_us));
    }
    return wait;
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
    list_head *table = &state().timers;
    t->id = new_id(t, table);
    t->mode = mode;
    t->interval = interval_ms;
    t->expiry = later(static_cast<uint64_t>(sys()->now_us()), interval_ms * 1000);
    t->callback = callback;
    t->arg = arg;
    list_add(&t->list, table);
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
    list_head *table = &state().timers;
    for (list_head *p = table->next; p != table; p = p->next) {
        inet_timer *t = record_of<inet_timer>(p);
        if (live(t) && t->id == id) {
            t->callback = nullptr;
            return 0;
        }
    }
    return -1;
}
