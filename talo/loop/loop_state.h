/*
 * loop_state.h - the process-wide state shared by the loop's own files.
 */
#ifndef TALO_LOOP_LOOP_STATE_H
#define TALO_LOOP_LOOP_STATE_H

#include <talo/list.h>
#include <talo/loop.h>

#include "base/lock.h"

#include <sys/select.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace talo::loop {

// select() watches descriptors 1 to this; nothing outside that range enters an fd_set.
constexpr int max_watched_fd = FD_SETSIZE - 1;

struct loop_state {
    loop_state()
    {
        INIT_LIST_HEAD(&sockets);
        INIT_LIST_HEAD(&timers);
    }

    // Both tables, newest first, guarded by lock.
    list_head sockets;
    list_head timers;
    base::recursive_mutex lock;
    bool initialised = false; // guarded by lock

    // Written under lock by inet_init(); the loop reads it without the lock.
    std::atomic<int> wake_fd{-1};
    char wake_path[32] = {};

    // The select() time-out of the next pass; only the loop thread uses it.
    uint64_t next_wait_us = 1000;

    // The newest socket record whose descriptor the current pass's sets hold (null: none).
    // Records are added at the front, so every record in front of it was registered after
    // the sets were built: its descriptor number may have been another descriptor's when
    // select() found it ready. Guarded by lock.
    inet_socket *first_watched = nullptr;
};

// Constructed on first use and never destroyed: the loop thread may still run while the
// process exits.
loop_state &state();

// The record that embeds node (list is each record's first member).
template <typename T> T *record_of(list_head *node)
{
    static_assert(offsetof(T, list) == 0);
    return reinterpret_cast<T *>(node);
}

// A new id for record, unique among the records of table (T embeds its list_head as
// `list`). The low 31 bits of the record's address are mixed with random(), so ids are
// 0 to 2^31 - 1 on every host, as wide as the int they are returned in. Call under lock.
template <typename T> int new_id(const T *record, list_head *table)
{
    const auto low_bits = static_cast<long>(reinterpret_cast<std::uintptr_t>(record) & 0x7FFFFFFF);
    for (;;) {
        const int id = static_cast<int>(low_bits ^ random());
        bool taken = id == -1;
        for (list_head *p = table->next; !taken && p != table; p = p->next)
            taken = record_of<T>(p)->id == id;
        if (!taken)
            return id;
    }
}

// Unlinks and frees a marked record.
template <typename T> void drop(T *record)
{
    list_del(&record->list);
    delete record;
}

// Socket table (socket_table.cpp). Both walks unlink and free deleted records.
// Puts every live descriptor into read_set, lets prepare callbacks add theirs, and returns
// the highest descriptor (0 when none).
int fill_sets(fd_set &read_set, fd_set &write_set);
// Calls on_event for ready descriptors and after callbacks, for the records fill_sets put in
// the sets; one registered since waits for the next pass.
void dispatch(fd_set &read_set, fd_set &write_set);

// Timer table (timer_table.cpp): runs the timers due at now_us and returns the time until
// the next one is due, at most one second.
uint64_t run_timers(uint64_t now_us);

// Wake-up socket (wakeup.cpp).
void wake_loop();
void drain_wakeup(int fd);

} // namespace talo::loop

#endif /* TALO_LOOP_LOOP_STATE_H */
