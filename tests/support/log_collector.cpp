/*
 * Catches log records on a bus endpoint and keeps them for a test to read or wait for. A thread
 * polls the endpoint, and its callbacks find the collector through one process-wide pointer,
 * decode the payload and append it to a list. One mutex guards that list, and a condition variable
 * wakes the waiting test. Construction claims the pointer, creates the endpoint, starts the thread
 * and then waits until the message box has learnt the endpoint's ids; destruction stops the thread
 * before it takes the rest apart.
 */
#include "support/log_collector.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "base/le.h"
#include "support/kiro_bus.h"

namespace support {

namespace {

// Endpoint 5000 is unique in a namespace, so there is at most one collector at a time; the
// callbacks find it here.
std::atomic<log_collector *> active{nullptr};

// Takes the bytes up to the first NUL, or all size bytes when the field is full and has no
// terminator.
std::string field(const std::uint8_t *p, std::size_t size)
{
    return std::string(reinterpret_cast<const char *>(p),
                       strnlen(reinterpret_cast<const char *>(p), size));
}

} // namespace

log_collector::log_collector(std::uint32_t box_id)
{
    if (msg_box_init(box_id) != 0) {
        why_ = "cannot open the message box as endpoint " + std::to_string(box_id);
        return;
    }
    log_collector *none = nullptr;
    // Claimed before the endpoint exists, so a callback can find this object from the first record
    // on.
    if (!active.compare_exchange_strong(none, this)) {
        why_ = "another log collector is running";
        return;
    }
    endpoint_ = kiro_create_handler(KIRO_LOG_COLLECTOR_ID);
    if (endpoint_ == nullptr) {
        why_ = "cannot create endpoint 5000";
        active.store(nullptr);
        return;
    }
    // From here on a failure leaves endpoint_ set, and the destructor then releases the endpoint,
    // the pipe and the claim on active.
    if (kiro_attach_event(endpoint_, KIRO_MID_LOG_DEBUG, on_debug) != 0 ||
        kiro_attach_event(endpoint_, KIRO_MID_LOG_PUSH, on_push) != 0 || pipe(wake_) != 0) {
        why_ = "cannot set up endpoint 5000";
        return;
    }
    // Started only after endpoint_ and wake_ are set, since run() reads both without a lock.
    thread_ = std::thread([this] { run(); });
    if (!sync_box()) {
        why_ = "the message box did not learn about endpoint 5000";
        return;
    }
    ok_ = true;
}

log_collector::~log_collector()
{
    // The byte in the pipe ends the endless poll in run(). The join has to come before the
    // descriptors are closed and the endpoint is destroyed, because the thread uses them until it
    // returns.
    if (thread_.joinable()) {
        const char stop = 1;
        (void)!write(wake_[1], &stop, 1);
        thread_.join();
    }
    for (int fd : wake_)
        if (fd >= 0)
            close(fd);
    // A collector that was refused because another one runs has no endpoint, so it skips this
    // block and leaves the other's claim on active alone.
    if (endpoint_ != nullptr) {
        kiro_destroy_handler(endpoint_);
        // Let the box read the leave, so that it stops sending records to a port that is gone.
        if (g_msg_box_handler != nullptr)
            pump_until(g_msg_box_handler,
                       [] { return !neighbor_mids(g_msg_box_handler, KIRO_LOG_COLLECTOR_ID); });
        log_collector *self = this;
        active.compare_exchange_strong(self, nullptr);
    }
}

bool log_collector::sync_box(std::chrono::milliseconds timeout)
{
    if (endpoint_ == nullptr || g_msg_box_handler == nullptr)
        return false;
    // The ids endpoint 5000 advertises: its handler table, in table order.
    std::vector<std::uint32_t> advertised;
    g_network_module.send_mutex_lock(endpoint_->mutex);
    for (list_head *node = endpoint_->handlers.next; node != &endpoint_->handlers;
         node = node->next)
        advertised.push_back(reinterpret_cast<const kiro_event *>(node)->mid);
    g_network_module.send_mutex_unlock(endpoint_->mutex);
    // The lists must match in content and order: with 33 detached and 34 left, the wait ends once
    // the box lists 34 alone. An unknown neighbour gives no list, which differs even from an empty
    // one.
    return pump_until(
        g_msg_box_handler,
        [&] { return neighbor_mids(g_msg_box_handler, KIRO_LOG_COLLECTOR_ID) == advertised; },
        timeout);
}

int log_collector::on_debug(kiro_handler *handler, const void *payload, std::uint32_t len,
                            std::uint32_t sender)
{
    return on_record(KIRO_MID_LOG_DEBUG, handler, payload, len, sender);
}

int log_collector::on_push(kiro_handler *handler, const void *payload, std::uint32_t len,
                           std::uint32_t sender)
{
    return on_record(KIRO_MID_LOG_PUSH, handler, payload, len, sender);
}

int log_collector::on_record(std::uint32_t mid, kiro_handler *handler, const void *payload,
                             std::uint32_t len, std::uint32_t sender)
{
    log_collector *self = active.load();
    // A record that comes while no collector is active, or through another endpoint, is dropped.
    if (self == nullptr || handler != self->endpoint_)
        return 0;
    log_entry e;
    e.sender = sender;
    e.size = len;
    e.mid = mid;
    const auto *p = static_cast<const std::uint8_t *>(payload);
    e.bytes.assign(p, p + len);
    // A payload shorter than a full record is still kept, with its size and bytes, while the
    // decoded fields stay zero or empty. In a full one func takes bytes 12 to 43 and text bytes 44
    // to 203.
    if (len >= sizeof(kiro_log_record)) {
        e.level = base::load_le32(p);
        e.line = static_cast<std::int32_t>(base::load_le32(p + 4));
        e.time = static_cast<std::int32_t>(base::load_le32(p + 8));
        e.func = field(p + 12, 32);
        e.text = field(p + 44, 160);
    }
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->records_.push_back(std::move(e));
    }
    self->arrived_.notify_all();
    return 0;
}

void log_collector::run()
{
    for (;;) {
        pollfd fds[2] = {{endpoint_->fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // A failed poll, such as one interrupted by a signal, is simply tried again.
        if (poll(fds, 2, -1) < 0)
            continue;
        // Looked at before the endpoint, so a stop request wins over frames that are still
        // waiting.
        if (fds[1].revents != 0)
            return;
        while (kiro_receive(endpoint_) != KIRO_ERR_NOTHING) {
        }
    }
}

std::vector<log_entry> log_collector::records() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

void log_collector::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
}

std::vector<log_entry> log_collector::wait_for(std::size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Records that came before the call count too. After a timeout the shorter list is returned,
    // so the caller has to check its size.
    arrived_.wait_for(lock, timeout, [&] { return records_.size() >= count; });
    return records_;
}

std::optional<log_entry> log_collector::wait_for_text(const std::string &needle,
                                                      std::chrono::milliseconds timeout)
{
    std::optional<log_entry> found;
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait_for(lock, timeout, [&] {
        // Each wake-up searches from the oldest record again, so an earlier match is returned
        // until clear() removes it.
        for (const auto &e : records_)
            if (e.text.find(needle) != std::string::npos) {
                found = e;
                return true;
            }
        return false;
    });
    return found;
}

} // namespace support
