// Asking the message box whether another endpoint handles an id, now or within a time: what
// an application needs before its first send, since the box learns its neighbours only from
// the frames it receives.
#include <kiro.h>

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "kiro/box/box.h"
#include "kiro/endpoint/endpoint.h"

namespace {

using namespace kiro::endpoint;

// The longest the wait looks away from the neighbour table.
constexpr std::int64_t step_ms = 10;

// Ids that may reach a neighbour through the box: network ids it does not refuse.
bool askable(std::uint32_t mid)
{
    return !kiro::box::refused(mid) && mid <= KIRO_MID_NETWORK_MAX;
}

std::int64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(std::int64_t ms)
{
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Receives and dispatches the box's frames as msg_recv_handler does, waiting up to ms for
// the first.
void receive_for(kiro_handler *handler, std::int64_t ms)
{
    pollfd p{kiro_get_sockfd(handler), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(ms)) <= 0)
        return;
    for (int i = 0; i < 20 && receive_frame(handler, false) != KIRO_ERR_NOTHING; ++i) {
    }
}

} // namespace

extern "C" int msg_find_handler(uint32_t mid)
{
    if (!askable(mid))
        return -1;
    return neighbors_handling(kiro::box::box(), mid);
}

extern "C" int msg_wait_handler(uint32_t mid, int timeout_ms)
{
    if (!askable(mid))
        return -1;
    kiro_handler *handler = kiro::box::box();
    const std::int64_t end = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    for (bool last = false;;) {
        const int found = neighbors_handling(handler, mid);
        if (found != 0 || last)
            return found;
        const receive_role role = role_of_caller(handler);
        // The receiving thread is this one, busy with a callback: nothing could change.
        if (role == receive_role::inside_callback)
            return 0;
        std::int64_t ms = step_ms;
        if (end >= 0) {
            const std::int64_t left = std::max<std::int64_t>(end - now_ms(), 0);
            if (left <= ms) {
                ms = left;
                last = true;
            }
        }
        if (role == receive_role::free)
            receive_for(handler, ms);
        else
            sleep_ms(ms); // the application's receiving thread dispatches the advertisements
    }
}
