// The message box: the process's own endpoint, created once and reached through
// g_msg_box_handler, with the id checks of the application-facing calls.
#include <kiro.h>

#include "kiro/box/box.h"
#include "kiro/diag.h"

extern "C" {
kiro_handler *g_msg_box_handler = nullptr;
}

namespace kiro::box {

namespace {

constexpr int frames_per_call = 20;

} // namespace

bool refused(std::uint32_t mid)
{
    return mid <= KIRO_MID_CONTROL_MAX || (mid >= 12289 && mid <= KIRO_MID_NETWORK_MAX);
}

// The pointer is written once, before other threads use the box; reading it atomically keeps
// a log call on another thread that races with msg_box_init well defined.
kiro_handler *box()
{
    return __atomic_load_n(&g_msg_box_handler, __ATOMIC_ACQUIRE);
}

} // namespace kiro::box

using namespace kiro::box;

extern "C" int msg_box_init(uint32_t id)
{
    if (box() != nullptr)
        return 0;
    kiro_handler *handler = kiro_create_handler(id);
    if (handler == nullptr)
        return -1;
    reset_keywords();
    __atomic_store_n(&g_msg_box_handler, handler, __ATOMIC_RELEASE);
    return 0;
}

extern "C" int msg_attach_handler(uint32_t mid, kiro_event_cb callback)
{
    if (refused(mid))
        return -1;
    return kiro_attach_event(box(), mid, callback);
}

extern "C" int msg_detach_handler(uint32_t mid, kiro_event_cb callback)
{
    if (refused(mid))
        return -1;
    return kiro_detach_event(box(), mid, callback);
}

extern "C" int msg_get_fd(void)
{
    return kiro_get_sockfd(box());
}

extern "C" int msg_recv_handler(int fd)
{
    kiro_handler *handler = box();
    if (fd != kiro_get_sockfd(handler)) {
        KIRO_DIAG("msg_recv_handler: invalid fd.\n");
        return -1;
    }
    // A bounded batch keeps the application's loop responsive while frames keep coming.
    int rc = 0;
    for (int i = 0; i < frames_per_call && rc == 0; ++i)
        rc = kiro_receive(handler);
    return rc;
}

extern "C" int msg_send(uint32_t mid, const void *data, uint32_t mlen)
{
    if (refused(mid))
        return -1;
    return kiro_send(box(), mid, data, mlen);
}

extern "C" int msg_sendto(uint32_t mid, const void *data, uint32_t mlen, uint32_t dst_id)
{
    kiro_handler *handler = box();
    if (refused(mid))
        return -1;
    if (mid > KIRO_MID_NETWORK_MAX && dst_id != kiro_get_uid(handler))
        return -1;
    return kiro_sendto(handler, kiro_get_sockfd(handler), mid, data, mlen, dst_id);
}
