// The bus endpoint's internals: the record behind a kiro_handler, the control messages and
// the table helpers shared by its files. Internal to libkiro.
#ifndef KIRO_ENDPOINT_ENDPOINT_H
#define KIRO_ENDPOINT_ENDPOINT_H

#include <kiro.h>

#include <cstddef>
#include <cstdint>

namespace kiro::endpoint {

// What an endpoint owns beyond the public record, in the same allocation. The advertise
// lock is held from taking an id list to putting it on the wire, so advertisements leave in
// the order their lists were taken and a neighbour never ends with an older list. It is
// taken before the main lock, never while holding it.
//
// The receive lock is held by kiro_receive for the whole call, callbacks included (a
// cleanup handler releases it when the thread is cancelled there), so that frames are
// dispatched one at a time even when a waiting thread and the application's loop both
// receive. It is taken before the main lock and the others, never while holding one.
struct endpoint_record {
    kiro_handler pub;
    pthread_mutex_t *advertise_mutex;
    pthread_mutex_t *receive_mutex;
    pthread_t receiving;      // the thread inside kiro_receive, 0 when none; atomic
    pthread_t receiver;       // the thread that called kiro_receive last, 0 before; atomic
                              // (the receiving a wait does for its caller does not count)
    bool told_neighbors_full; // said once that the neighbour table is full; main lock
    std::uint32_t overruns;   // receive queue overruns seen; atomic
    bool told_overrun;        // said once that frames were lost; atomic
};

// Which thread receives an endpoint's frames, as the calling thread sees it.
enum class receive_role {
    free,           // no thread but the caller has called kiro_receive yet: the caller may
    other_thread,   // another thread called it last: that one is the endpoint's receiver
    inside_callback // the caller runs one of the endpoint's callbacks
};
receive_role role_of_caller(kiro_handler *handler);

// kiro_receive for a non-null handler. A thread that receives only while it waits for a
// neighbour (as_receiver false) does not become the endpoint's receiver, so that another
// waiting thread goes on receiving for itself.
int receive_frame(kiro_handler *handler, bool as_receiver);

// The number of neighbours that advertised mid, read under the main lock; -2 (with a
// diagnostic) for a null handler.
int neighbors_handling(kiro_handler *handler, std::uint32_t mid);

inline endpoint_record &record_of(kiro_handler *handler)
{
    return *reinterpret_cast<endpoint_record *>(handler);
}

template <typename T> T *entry_of(list_head *node)
{
    return reinterpret_cast<T *>(reinterpret_cast<char *>(node) - offsetof(T, list));
}

// Visits every record of a table; fn may unlink and free the record it is given.
template <typename T, typename Fn> void for_each_entry(list_head &table, Fn &&fn)
{
    for (list_head *node = table.next, *next = node->next; node != &table;
         node = next, next = node->next)
        fn(entry_of<T>(node));
}

// Table helpers; the caller holds the main lock.
kiro_event *find_event(kiro_handler *handler, std::uint32_t mid, kiro_event_cb callback);
bool handles_mid(kiro_handler *handler, std::uint32_t mid);
kiro_neighbor *find_neighbor(kiro_handler *handler, std::uint32_t id);
void free_neighbor(kiro_neighbor *neighbor); // unlinks it first

// Group send of control message mid to group mid (dst_id 0).
int kiro_broadcast(kiro_handler *handler, std::uint32_t mid, const void *data, std::uint32_t len);

// Group advertise of every id in the handler table, in table order.
int kiro_advertise(kiro_handler *handler);

// The control handlers attached to every endpoint at creation.
int kiro_advertise_cb(kiro_handler *handler, const void *payload, std::uint32_t len,
                      std::uint32_t sender);
int kiro_probe_cb(kiro_handler *handler, const void *payload, std::uint32_t len,
                  std::uint32_t sender);
int kiro_delete_neighbor(kiro_handler *handler, const void *payload, std::uint32_t len,
                         std::uint32_t sender);

// 1 when neighbor advertised mid, else 0 (with a diagnostic for a null neighbour or mid 0).
int kiro_neighbor_find_mid(const kiro_neighbor *neighbor, std::uint32_t mid);

// Removes a neighbour whose port is gone after a send to it failed with ECONNREFUSED; the
// caller holds the main lock.
void forget_if_gone(kiro_handler *handler, kiro_neighbor *neighbor, int send_errno);

} // namespace kiro::endpoint

#endif // KIRO_ENDPOINT_ENDPOINT_H
