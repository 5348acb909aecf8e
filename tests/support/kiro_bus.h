// Driving bus endpoints from tests and benchmarks: receive until something is true, and read
// what an endpoint has learnt about its neighbours. Part of cam_test_support_kiro, which
// links kiro_static.
#ifndef SUPPORT_KIRO_BUS_H
#define SUPPORT_KIRO_BUS_H

#include <kiro.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace support {

using namespace std::chrono_literals;

// Receives and dispatches on handler's main socket (waiting for it to become readable) until
// done() holds or timeout has passed; returns done(). done is checked after every frame.
bool pump_until(kiro_handler *handler, const std::function<bool()> &done,
                std::chrono::milliseconds timeout = 2s);

// Receives and dispatches everything that arrives on handler's socket for duration.
void pump_for(kiro_handler *handler, std::chrono::milliseconds duration);

// Receives and dispatches what is waiting on handler's socket right now; the number of
// frames kiro_receive accepted.
int pump_waiting(kiro_handler *handler);

// The ids that neighbour id advertised to handler, in advertised order, or nothing when
// handler does not know id. Read under handler's main lock.
std::optional<std::vector<std::uint32_t>> neighbor_mids(kiro_handler *handler, std::uint32_t id);

// True when handler knows neighbour id and that it handles mid.
bool knows(kiro_handler *handler, std::uint32_t id, std::uint32_t mid);

} // namespace support

#endif // SUPPORT_KIRO_BUS_H
