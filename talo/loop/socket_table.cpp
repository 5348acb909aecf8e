// The socket table: descriptor registrations, the read and write sets built from them, and
// the dispatch of ready descriptors.
#include <talo/loop.h>
#include <talo/net.h>

#include "talo/loop/loop_internal.h"
#include "talo/loop/loop_state.h"

#include <algorithm>
#include <cstdio>
#include <new>

namespace talo::loop {

namespace {

bool live(const inet_socket *rec)
{
    return rec->on_event != nullptr;
}

bool registered(int fd)
{
    list_head *table = &state().sockets;
    for (list_head *p = table->next; p != table; p = p->next) {
        const inet_socket *rec = record_of<inet_socket>(p);
        if (live(rec) && rec->fd == fd)
            return true;
    }
    return false;
}

} // namespace

int fill_sets(fd_set &read_set, fd_set &write_set)
{
    int max_fd = 0;
    loop_state &s = state();
    s.first_watched = nullptr;
    list_head *table = &s.sockets;
    for (list_head *p = table->next, *next; p != table; p = next) {
        next = p->next;
        inet_socket *rec = record_of<inet_socket>(p);
        if (!live(rec)) {
            drop(rec);
            continue;
        }
        if (s.first_watched == nullptr)
            s.first_watched = rec;
        max_fd = sock_fd_add(rec->fd, max_fd, &read_set);
        // A prepare callback may report a descriptor the sets cannot hold; select() is
        // never asked to read past them.
        if (rec->prepare != nullptr)
            max_fd = std::min(rec->prepare(max_fd, &read_set, &write_set), max_watched_fd);
    }
    return max_fd;
}

void dispatch(fd_set &read_set, fd_set &write_set)
{
    loop_state &s = state();
    list_head *table = &s.sockets;
    // Records registered since fill_sets stand in front of the first one it watched (which
    // stays linked: only fill_sets unlinks). A ready bit in the sets belongs to whatever the
    // number was when select() ran, so those records wait for the next pass.
    list_head *p = table->next;
    while (p != table && record_of<inet_socket>(p) != s.first_watched)
        p = p->next;
    for (; p != table; p = p->next) {
        inet_socket *rec = record_of<inet_socket>(p);
        // Deleting only marks a record: the one we stand on stays linked, and so does its
        // next, whatever the callbacks do. Marked records wait for the next fill_sets.
        if (!live(rec))
            continue;
        const int fd = rec->fd; // 0 to 1023: the add call refuses anything else
        if (FD_ISSET(fd, &read_set) || FD_ISSET(fd, &write_set))
            rec->on_event(fd);
        if (live(rec) && rec->after != nullptr)
            rec->after(&read_set);
    }
}

int del_socket_fd(int fd)
{
    lock_guard guard;
    list_head *table = &state().sockets;
    for (list_head *p = table->next; p != table; p = p->next) {
        inet_socket *rec = record_of<inet_socket>(p);
        if (live(rec) && rec->fd == fd) {
            rec->fd = -1;
            rec->on_event = nullptr;
            return 0;
        }
    }
    return -1;
}

} // namespace talo::loop

using namespace talo::loop;

extern "C" int inet_add_socket(int fd, inet_event_cb on_event, inet_prepare_cb prepare,
                               inet_after_cb after)
{
    if (fd < 0 || fd > max_watched_fd || on_event == nullptr)
        return -1;
    lock_guard guard;
    if (registered(fd)) {
        std::printf("%s():sock %d add failed, duplicate.\n", __func__, fd);
        return -1;
    }
    auto *rec = new (std::nothrow) inet_socket{};
    if (rec == nullptr)
        return -1;
    list_head *table = &state().sockets;
    rec->id = new_id(rec, table);
    rec->fd = fd;
    rec->on_event = on_event;
    rec->prepare = prepare;
    rec->after = after;
    list_add(&rec->list, table);
    return rec->id;
}

extern "C" int inet_del_socket(int id)
{
    lock_guard guard;
    list_head *table = &state().sockets;
    for (list_head *p = table->next; p != table; p = p->next) {
        inet_socket *rec = record_of<inet_socket>(p);
        if (live(rec) && rec->id == id) {
            rec->fd = -1;
            rec->on_event = nullptr;
            return 0;
        }
    }
    return -1;
}
