/*
 * loop_state.h - the process-wide state shared by the loop's own files.
 */
#ifndef TALO_LOOP_LOOP_STATE_H
#define TALO_LOOP_LOOP_STATE_H

#include <talo/list.h>
#include <talo/loop.h>

#include "base/lock.h"

#include <sys/select.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <type_traits>

namespace talo::loop {

// select() watches descriptors 1 to this; nothing outside that range enters an fd_set.
constexpr int max_watched_fd = FD_SETSIZE - 1;

// An fd_set as the words the C library keeps it in: bit fd % bits_per_word of word
// fd / bits_per_word.
using fd_word = __fd_mask;
constexpr int bits_per_word = static_cast<int>(8 * sizeof(fd_word));
constexpr int set_words = FD_SETSIZE / bits_per_word;
static_assert(sizeof(fd_set) == set_words * sizeof(fd_word));

inline fd_word *words_of(fd_set &set)
{
    return __FDS_BITS(&set);
}

// A socket registration as the loop allocates it: the record the header shows, and the
// order of registration, which gives the table's order (newest first) without a walk.
struct socket_record {
    inet_socket rec;
    uint64_t order;
};
static_assert(offsetof(socket_record, rec) == 0);

inline socket_record *full_record(inet_socket *rec)
{
    return reinterpret_cast<socket_record *>(rec);
}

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

    // The select() time-out of the next pass, also as a timeval; only the loop thread uses
    // them.
    uint64_t next_wait_us = 1000;
    timeval next_timeout = {0, 1000};

    // ---- what the socket table would give a walk, kept as registrations change

    // Under lock: the live registration of each descriptor. The order the next one gets is
    // written under lock, after the rest of the registration, and read by the loop without
    // it as it builds the sets.
    std::array<inet_socket *, FD_SETSIZE> by_fd{};
    std::atomic<uint64_t> next_order{0};
    // The read set of every live registration and of the wake-up socket (descriptors 1 to
    // 1023) and its highest descriptor (0 when none): written under lock, read by the loop
    // without it when it copies them for select(). A registration that changes meanwhile
    // is watched from the next pass, as one made while the loop waits.
    std::array<std::atomic<fd_word>, set_words> watched{};
    std::atomic<int> highest_watched{0};
    // Live registrations with a prepare or an after callback. Either makes the loop walk
    // the table as it builds the sets (prepare callbacks see the sets being built in table
    // order) or as it dispatches (after callbacks run in table order among the others).
    std::atomic<int> with_prepare{0};
    std::atomic<int> with_after{0};
    // Deleted registrations still linked, freed by the next pass.
    std::atomic<int> deleted_sockets{0};

    // ---- the timer table's next deadline

    // Records in the timer table, live or deleted (written under lock).
    std::atomic<int> timer_records{0};
    // Under lock: the earliest expiry of a live timer. Exact while timers_deleted is
    // false; a delete leaves it early, and the next pass walks the table.
    uint64_t next_expiry = std::numeric_limits<uint64_t>::max();
    bool timers_deleted = false;

    // ---- the loop thread's own

    // The sets a pass hands to select(), and how many of their words it filled.
    fd_set read_set;
    fd_set write_set;
    int set_words_used = 0;
    // The order of the first registration made after this pass's sets were built. A ready
    // bit belongs to whatever descriptor had the number when select() ran: one registered
    // since may have taken the number of a descriptor another thread deleted and closed
    // meanwhile, so it is dispatched from the next pass on.
    uint64_t watched_below = 0;
    // The ready registrations of a dispatch.
    std::array<inet_socket *, FD_SETSIZE> ready{};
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

// Socket table (socket_table.cpp). Call under lock.
// Adds fd (1 to 1023, else nothing) to the read set the table keeps.
void watch(loop_state &s, int fd);
// Puts every live descriptor into the read set by walking the table, lets prepare
// callbacks add theirs, frees deleted records, and returns the highest descriptor (0 when
// none). The sets are cleared first.
int fill_sets(loop_state &s, fd_set &read_set, fd_set &write_set);
// Frees the deleted records.
void sweep_sockets(loop_state &s);
// Calls on_event for the registrations whose descriptor is set in either set, in table
// order, and the after callbacks. words: the words of the sets that may hold a bit.
void dispatch(loop_state &s, fd_set &read_set, fd_set &write_set, int words);

// Whether rec was registered before the pass's sets were built (see watched_below).
inline bool watched(const loop_state &s, inet_socket *rec)
{
    return full_record(rec)->order < s.watched_below;
}

// dispatch() for a pass in which select() reported one ready descriptor, the common case,
// inline: the one live record of that descriptor, if any, is all a walk would call.
inline __attribute__((always_inline)) void dispatch_one(loop_state &s, fd_set &read_set,
                                                        fd_set &write_set, int words)
{
    if (s.with_prepare.load(std::memory_order_relaxed) != 0 ||
        s.with_after.load(std::memory_order_relaxed) != 0) {
        dispatch(s, read_set, write_set, words);
        return;
    }
    const fd_word *read_words = words_of(read_set);
    const fd_word *write_words = words_of(write_set);
    for (int w = 0; w < words; ++w) {
        const auto bits =
            static_cast<std::make_unsigned_t<fd_word>>(read_words[w] | write_words[w]);
        if (bits == 0)
            continue;
        const int fd = w * bits_per_word + std::countr_zero(bits);
        if (inet_socket *rec = s.by_fd[fd]; rec != nullptr && watched(s, rec))
            rec->on_event(fd);
        return;
    }
}

// Timer table (timer_table.cpp). Call under lock: runs the timers due at now_us and returns
// the time until the next one is due, at most one second.
uint64_t run_timers(loop_state &s, uint64_t now_us);

// Wake-up socket (wakeup.cpp).
void wake_loop();
void drain_wakeup(int fd);

} // namespace talo::loop

#endif /* TALO_LOOP_LOOP_STATE_H */
