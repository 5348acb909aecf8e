// A log collector inside a test: the log records the process sends with msg_debug and
// msg_push_log, caught by a real bus endpoint 5000 (ids 33 and 34), as another process would
// catch them. Part of cam_test_support_kiro, which links kiro_static.
//
//     std::string why;
//     if (!support::enter_private_netns(&why))   // first, before any thread starts
//         GTEST_SKIP() << why;
//     support::log_collector logs;              // opens the box if there is none
//     ASSERT_TRUE(logs.ok()) << logs.why();
//     msg_set_debug_level(0);
//     ... code that logs ...
//     auto rec = logs.wait_for_text("[libovra] model loaded");
//
// The collector receives on a thread of its own. Its constructor and destructor receive on
// the message box's socket (dispatching whatever waits there) until the box has learnt that
// the collector came, or went; at other times the test owns the box's socket.
#ifndef SUPPORT_LOG_COLLECTOR_H
#define SUPPORT_LOG_COLLECTOR_H

#include <kiro.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace support {

// One record as it arrived.
struct log_entry {
    std::uint32_t mid = 0; // 33 from msg_debug, 34 from msg_push_log
    std::uint32_t level = 0;
    std::int32_t line = 0;
    std::int32_t time = 0;
    std::string func;
    std::string text;
    std::uint32_t sender = 0;        // netlink port the record came from
    std::uint32_t size = 0;          // payload length
    std::vector<std::uint8_t> bytes; // the payload as it arrived
};

class log_collector {
public:
    // Opens the message box as box_id unless the process has one, then creates endpoint 5000.
    explicit log_collector(std::uint32_t box_id = 4900);
    ~log_collector();
    log_collector(const log_collector &) = delete;
    log_collector &operator=(const log_collector &) = delete;

    bool ok() const { return ok_; }
    const std::string &why() const { return why_; }

    // Endpoint 5000 itself (attach or detach 33 on it to change what it asks for, then
    // sync_box()).
    kiro_handler *endpoint() const { return endpoint_; }

    // Receives on the box's socket until the box has read endpoint 5000's latest advertise.
    bool sync_box(std::chrono::milliseconds timeout = std::chrono::seconds(2));

    // The records collected so far, oldest first; clear() forgets them.
    std::vector<log_entry> records() const;
    void clear();

    // Waits until at least count records have arrived (or timeout); the records.
    std::vector<log_entry> wait_for(std::size_t count,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(2));

    // Waits for a record whose text contains needle (or timeout).
    std::optional<log_entry>
    wait_for_text(const std::string &needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(2));

private:
    static int on_debug(kiro_handler *handler, const void *payload, std::uint32_t len,
                        std::uint32_t sender);
    static int on_push(kiro_handler *handler, const void *payload, std::uint32_t len,
                       std::uint32_t sender);
    static int on_record(std::uint32_t mid, kiro_handler *handler, const void *payload,
                         std::uint32_t len, std::uint32_t sender);
    void run();

    bool ok_ = false;
    std::string why_;
    kiro_handler *endpoint_ = nullptr;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<log_entry> records_;
};

} // namespace support

#endif // SUPPORT_LOG_COLLECTOR_H
