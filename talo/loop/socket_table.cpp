// The socket table: descriptor registrations, the read and write sets built from them, and
// the dispatch of ready descriptors.
//
// The table is the list of records, newest first. Beside it the loop keeps what a walk of
// the table would give it (each descriptor's live record, their read set and its highest
// descriptor), updated by every add and delete, so that a pass costs the same however many
// registrations there are: it copies the set, and finds the ready records from the bits
// select() leaves. Registrations with prepare or after callbacks, which must run in table
// order while the sets are built or dispatched, make those passes walk the table instead.
#include <talo/loop.h>
#include <talo/net.h>

#include "base/alloc.h"
#include "talo/loop/loop_internal.h"
#include "talo/loop/loop_state.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <new>
#include <type_traits>

namespace talo::loop {

namespace {

using fd_bits = std::make_unsigned_t<fd_word>;

bool live(const inet_socket *rec)
{
    return rec->on_event != nullptr;
}

fd_word bit_of(int fd)
{
    return static_cast<fd_word>(fd_bits{1} << (fd % bits_per_word));
}

void unwatch(loop_state &s, int fd)
{
    std::atomic<fd_word> &word = s.watched[fd / bits_per_word];
    word.store(word.load(std::memory_order_relaxed) & ~bit_of(fd), std::memory_order_relaxed);
    if (fd != s.highest_watched.load(std::memory_order_relaxed))
        return;
    int highest = 0;
    for (int w = fd / bits_per_word; w >= 0 && highest == 0; --w) {
        const auto bits = static_cast<fd_bits>(s.watched[w].load(std::memory_order_relaxed));
        if (bits != 0)
            highest = w * bits_per_word + (bits_per_word - 1) - std::countl_zero(bits);
    }
    s.highest_watched.store(highest, std::memory_order_relaxed);
}

// Under lock: what a walk would now find for rec, which was just added.
void index_added(loop_state &s, inet_socket *rec)
{
    const int fd = rec->fd;
    s.by_fd[fd] = rec;
    const uint64_t order = s.next_order.load(std::memory_order_relaxed);
    full_record(rec)->order = order;
    watch(s, fd);
    if (rec->prepare != nullptr)
        s.with_prepare.fetch_add(1, std::memory_order_relaxed);
    if (rec->after != nullptr)
        s.with_after.fetch_add(1, std::memory_order_relaxed);
    // Last: a pass that sees this order also sees the registration in the read set.
    s.next_order.store(order + 1, std::memory_order_release);
}

// Under lock: marks rec deleted (the loop frees it in its next pass) and takes it out of
// what a walk would find.
void unregister(loop_state &s, inet_socket *rec)
{
    const int fd = rec->fd;
    rec->fd = -1;
    rec->on_event = nullptr;
    s.by_fd[fd] = nullptr;
    // The wake-up socket stays watched whoever else registered it.
    if (fd >= 1 && fd != s.wake_fd.load(std::memory_order_relaxed))
        unwatch(s, fd);
    if (rec->prepare != nullptr)
        s.with_prepare.fetch_sub(1, std::memory_order_relaxed);
    if (rec->after != nullptr)
        s.with_after.fetch_sub(1, std::memory_order_relaxed);
    s.deleted_sockets.fetch_add(1, std::memory_order_relaxed);
}

inet_socket *find_id(loop_state &s, int id)
{
    list_head *table = &s.sockets;
    for (list_head *p = table->next; p != table; p = p->next) {
        inet_socket *rec = record_of<inet_socket>(p);
        if (live(rec) && rec->id == id)
            return rec;
    }
    return nullptr;
}

// The walk of the table in order: on_event for ready descriptors, then after.
void dispatch_walk(loop_state &s, fd_set &read_set, fd_set &write_set)
{
    list_head *table = &s.sockets;
    for (list_head *p = table->next; p != table; p = p->next) {
        inet_socket *rec = record_of<inet_socket>(p);
        // Deleting only marks a record: the one we stand on stays linked, and so does its
        // next, whatever the callbacks do. Marked records wait for the next pass.
        if (!live(rec) || !watched(s, rec))
            continue;
        const int fd = rec->fd; // 0 to 1023: the add call refuses anything else
        if (FD_ISSET(fd, &read_set) || FD_ISSET(fd, &write_set))
            rec->on_event(fd);
        if (live(rec) && rec->after != nullptr)
            rec->after(&read_set);
    }
}

// Unlinks and frees a deleted record.
void drop(inet_socket *rec)
{
    list_del(&rec->list);
    delete full_record(rec);
}

} // namespace

void watch(loop_state &s, int fd)
{
    if (fd < 1 || fd > max_watched_fd)
        return;
    std::atomic<fd_word> &word = s.watched[fd / bits_per_word];
    word.store(word.load(std::memory_order_relaxed) | bit_of(fd), std::memory_order_relaxed);
    if (fd > s.highest_watched.load(std::memory_order_relaxed))
        s.highest_watched.store(fd, std::memory_order_relaxed);
}

int fill_sets(loop_state &s, fd_set &read_set, fd_set &write_set)
{
    FD_ZERO(&read_set);
    FD_ZERO(&write_set);
    int max_fd = 0;
    list_head *table = &s.sockets;
    for (list_head *p = table->next, *next; p != table; p = next) {
        next = p->next;
        inet_socket *rec = record_of<inet_socket>(p);
        if (!live(rec)) {
            drop(rec);
            continue;
        }
        max_fd = sock_fd_add(rec->fd, max_fd, &read_set);
        // A prepare callback may report a descriptor the sets cannot hold; select() is
        // never asked to read past them.
        if (rec->prepare != nullptr)
            max_fd = std::min(rec->prepare(max_fd, &read_set, &write_set), max_watched_fd);
    }
    s.deleted_sockets.store(0, std::memory_order_relaxed);
    return max_fd;
}

void sweep_sockets(loop_state &s)
{
    list_head *table = &s.sockets;
    for (list_head *p = table->next, *next; p != table; p = next) {
        next = p->next;
        inet_socket *rec = record_of<inet_socket>(p);
        if (!live(rec))
            drop(rec);
    }
    s.deleted_sockets.store(0, std::memory_order_relaxed);
}

void dispatch(loop_state &s, fd_set &read_set, fd_set &write_set, int words)
{
    if (s.with_prepare.load(std::memory_order_relaxed) != 0 ||
        s.with_after.load(std::memory_order_relaxed) != 0) {
        dispatch_walk(s, read_set, write_set);
        return;
    }
    // The records a walk would call, found from the ready bits: a descriptor's live record
    // is the one a walk would meet, if it was registered before the sets were built.
    // Records registered by the callbacks below are not among them, as a walk would not
    // reach them either.
    const fd_word *read_words = words_of(read_set);
    const fd_word *write_words = words_of(write_set);
    int n = 0;
    for (int w = 0; w < words; ++w) {
        for (auto bits = static_cast<fd_bits>(read_words[w] | write_words[w]); bits != 0;
             bits &= bits - 1) {
            const int fd = w * bits_per_word + std::countr_zero(bits);
            if (inet_socket *rec = s.by_fd[fd]; rec != nullptr && watched(s, rec))
                s.ready[n++] = rec;
        }
    }
    // In table order, newest first.
    std::sort(s.ready.begin(), s.ready.begin() + n, [](inet_socket *a, inet_socket *b) {
        return full_record(a)->order > full_record(b)->order;
    });
    for (int i = 0; i < n; ++i) {
        inet_socket *rec = s.ready[i];
        // A callback before may have deleted it.
        if (live(rec))
            rec->on_event(rec->fd);
    }
}

int del_socket_fd(int fd)
{
    lock_guard guard;
    loop_state &s = state();
    if (fd < 0 || fd > max_watched_fd || s.by_fd[fd] == nullptr)
        return -1;
    unregister(s, s.by_fd[fd]);
    return 0;
}

} // namespace talo::loop

using namespace talo::loop;

extern "C" int inet_add_socket(int fd, inet_event_cb on_event, inet_prepare_cb prepare,
                               inet_after_cb after)
{
    if (fd < 0 || fd > max_watched_fd || on_event == nullptr)
        return -1;
    lock_guard guard;
    loop_state &s = state();
    if (s.by_fd[fd] != nullptr) {
        std::printf("%s():sock %d add failed, duplicate.\n", __func__, fd);
        return -1;
    }
    auto *full = new (base::may_fail) socket_record{};
    if (full == nullptr)
        return -1;
    inet_socket *rec = &full->rec;
    list_head *table = &s.sockets;
    rec->id = new_id(rec, table);
    rec->fd = fd;
    rec->on_event = on_event;
    rec->prepare = prepare;
    rec->after = after;
    list_add(&rec->list, table);
    index_added(s, rec);
    return rec->id;
}

extern "C" int inet_del_socket(int id)
{
    lock_guard guard;
    loop_state &s = state();
    inet_socket *rec = find_id(s, id);
    if (rec == nullptr)
        return -1;
    unregister(s, rec);
    return 0;
}
