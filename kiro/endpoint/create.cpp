// Creating and destroying an endpoint. Creation is all or nothing: a failing step releases
// exactly what the steps before it obtained.
#include <kiro.h>

#include <cstdlib>
#include <new>

#include "base/alloc.h"
#include "kiro/diag.h"
#include "kiro/endpoint/endpoint.h"

namespace kiro::endpoint {

namespace {

constexpr int receive_buffer_bytes = 131072;
constexpr std::uint32_t send_timeout_ms = 10;

const network_module &net()
{
    return g_network_module;
}

void release_fd(int &fd)
{
    if (fd >= 0)
        net().network_release(fd);
    fd = -1;
}

void release_mutex(pthread_mutex_t *&mutex)
{
    if (mutex != nullptr)
        net().destroy_mutex(&mutex);
}

// Releases what the endpoint holds; a leave goes out first only for an endpoint that was
// complete (it has told the others about itself).
void tear_down(kiro_handler *handler, bool announced)
{
    endpoint_record &rec = record_of(handler);
    if (handler->fd >= 0 && announced)
        kiro_broadcast(handler, KIRO_MID_LEAVE, nullptr, 0);
    release_fd(handler->fd);
    release_fd(handler->ls_fd);
    release_fd(handler->log_fd);
    release_mutex(handler->mutex);
    release_mutex(handler->log_mutex);
    release_mutex(rec.advertise_mutex);
    release_mutex(rec.receive_mutex);
    delete[] handler->recv_buf;
    for_each_entry<kiro_event>(handler->handlers, [](kiro_event *ev) { delete ev; });
    for_each_entry<kiro_neighbor>(handler->neighbors, free_neighbor);
    std::free(&rec);
}

// Steps 3 to 14 of creation; false once one fails (it has printed why).
bool build(kiro_handler *handler, std::uint32_t id)
{
    endpoint_record &rec = record_of(handler);
    if (net().init_mutex(&handler->mutex) != 0) {
        KIRO_DIAG("kiro init mutex fail.\n");
        return false;
    }
    if (net().init_mutex(&handler->log_mutex) != 0) {
        KIRO_DIAG("kiro init log_mutex fail.\n");
        return false;
    }
    if (net().init_mutex(&rec.advertise_mutex) != 0) {
        KIRO_DIAG("kiro init advertise_mutex fail.\n");
        return false;
    }
    if (net().init_mutex(&rec.receive_mutex) != 0) {
        KIRO_DIAG("kiro init receive_mutex fail.\n");
        return false;
    }
    // Control ids can be attached only now, while the main socket is not open.
    if (kiro_attach_event(handler, KIRO_MID_PROBE, kiro_probe_cb) != 0 ||
        kiro_attach_event(handler, KIRO_MID_ADVERTISE, kiro_advertise_cb) != 0 ||
        kiro_attach_event(handler, KIRO_MID_LEAVE, kiro_delete_neighbor) != 0)
        return false;
    if ((handler->fd = net().network_init()) < 0) {
        KIRO_DIAG("sock_create_netlink fail.\n");
        return false;
    }
    if ((handler->ls_fd = net().network_init()) < 0) {
        KIRO_DIAG("create local send sock fail.\n");
        return false;
    }
    if ((handler->log_fd = net().network_init()) < 0) {
        KIRO_DIAG("create log send sock fail.\n");
        return false;
    }
    handler->id = id;
    if (net().network_set_rcvbuf(handler->fd, receive_buffer_bytes) != 0) {
        KIRO_DIAG("fd sock_set_rcvbuf fail.\n");
        return false;
    }
    if (net().network_set_nonblocking(handler->fd) != 0) {
        KIRO_DIAG("fd sock set_non_blocking fail.\n");
        return false;
    }
    if (net().network_set_sndtimeo(handler->fd, send_timeout_ms) != 0) {
        KIRO_DIAG("fd sock_set_sndtimeo fail.\n");
        return false;
    }
    if (net().network_set_sndtimeo(handler->ls_fd, send_timeout_ms) != 0) {
        KIRO_DIAG("ls_fd sock_set_sndtimeo fail.\n");
        return false;
    }
    if (net().network_set_sndtimeo(handler->log_fd, send_timeout_ms) != 0) {
        KIRO_DIAG("log_fd sock_set_sndtimeo fail.\n");
        return false;
    }
    handler->recv_buf = new (base::may_fail) std::uint8_t[KIRO_MAX_FRAME];
    if (handler->recv_buf == nullptr) {
        KIRO_DIAG("kiro receive buffer alloc fail.\n");
        return false;
    }
    return net().network_bind(handler->fd, id, handler->groups) == 0;
}

} // namespace

} // namespace kiro::endpoint

using namespace kiro::endpoint;

extern "C" kiro_handler *kiro_create_handler(uint32_t id)
{
    // Port 0 is the kernel's: bound to it, the socket would get another port, and the
    // endpoint's copies to itself would go to the kernel.
    if (id == 0) {
        KIRO_DIAG("params sanity check failed.\n");
        return nullptr;
    }
    auto *rec = static_cast<endpoint_record *>(base::alloc::calloc(1, sizeof(endpoint_record)));
    if (rec == nullptr) {
        KIRO_DIAG("kiro_handler malloc fail.\n");
        return nullptr;
    }
    kiro_handler *handler = &rec->pub;
    handler->fd = handler->ls_fd = handler->log_fd = -1;
    INIT_LIST_HEAD(&handler->handlers);
    INIT_LIST_HEAD(&handler->neighbors);
    handler->handler_count = 0;
    if (!build(handler, id)) {
        tear_down(handler, false);
        return nullptr;
    }
    // The others learn this endpoint from the advertise and tell it about themselves in
    // reply to the probe; a lost one is made good by their later advertisements.
    kiro_advertise(handler);
    kiro_broadcast(handler, KIRO_MID_PROBE, nullptr, 0);
    return handler;
}

extern "C" void kiro_destroy_handler(kiro_handler *handler)
{
    if (handler != nullptr)
        tear_down(handler, true);
}

extern "C" int64_t kiro_get_uid(const kiro_handler *handler)
{
    if (handler == nullptr) {
        KIRO_DIAG("params sanity check failed.\n");
        return KIRO_ERR_INVALID;
    }
    return handler->id;
}

extern "C" int kiro_get_sockfd(const kiro_handler *handler)
{
    if (handler == nullptr) {
        KIRO_DIAG("params sanity check failed.\n");
        return KIRO_ERR_INVALID;
    }
    return handler->fd;
}

extern "C" int kiro_get_log_sockfd(const kiro_handler *handler)
{
    if (handler == nullptr) {
        KIRO_DIAG("params sanity check failed.\n");
        return KIRO_ERR_INVALID;
    }
    return handler->log_fd;
}
