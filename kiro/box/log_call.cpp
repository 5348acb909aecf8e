// The log call: records of 204 bytes to the log collector, endpoint 5000, sent through the
// box endpoint's log socket and log buffer so that logging never waits for the main lock
// longer than a neighbour search, nor for a running handler callback; and, where the process
// was started with OVRA_LOG_STDERR=1, the same records as lines on standard error.
#include <kiro.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/le.h"
#include "kiro/box/box.h"
#include "kiro/box/log_line.h"
#include "kiro/diag.h"

static_assert(sizeof(kiro_log_record) == 204);

namespace kiro::box {

namespace {

constexpr std::size_t off_level = 0;
constexpr std::size_t off_line = 4;
constexpr std::size_t off_time = 8;
constexpr std::size_t off_func = 12;
constexpr std::size_t off_text = 44;
constexpr std::size_t func_chars = 31;
constexpr std::size_t text_chars = 158;

static_assert(offsetof(kiro_log_record, func) == off_func);
static_assert(offsetof(kiro_log_record, text) == off_text);

struct record {
    std::uint8_t bytes[sizeof(kiro_log_record)] = {};

    const char *text() const { return reinterpret_cast<const char *>(bytes + off_text); }
};

void build(record &rec, std::uint32_t level, const char *function, int line, const char *format,
           va_list args)
{
    base::store_le32(rec.bytes + off_level, level);
    base::store_le32(rec.bytes + off_line, static_cast<std::uint32_t>(line));
    // The low 32 bits of the library's 64-bit time: true after 2038 when read as unsigned.
    base::store_le32(rec.bytes + off_time, static_cast<std::uint32_t>(std::time(nullptr)));
    // The record is cleared: every byte after the name and the text stays 0.
    std::memcpy(rec.bytes + off_func, function, strnlen(function, func_chars));
    std::vsnprintf(reinterpret_cast<char *>(rec.bytes + off_text), text_chars + 1, format, args);
}

// The mirror on standard error: the environment variable OVRA_LOG_STDERR, read at the first
// log call of the process. -1 until then; the race of two first calls is harmless, both read
// the same.
std::atomic<int> mirror_setting{-1};

bool mirror_on()
{
    int on = mirror_setting.load(std::memory_order_relaxed);
    if (on < 0) {
        const char *value = std::getenv("OVRA_LOG_STDERR");
        on = value != nullptr && std::strcmp(value, "1") == 0;
        mirror_setting.store(on, std::memory_order_relaxed);
    }
    return on != 0;
}

// Writes the record's line to standard error in one piece.
void mirror(std::uint32_t mid, const record &rec)
{
    const int saved_errno = errno;
    char line[log_line_size];
    const std::size_t n = format_log_line(line, sizeof line, mid, rec.bytes);
    std::fwrite(line, 1, n, stderr);
    errno = saved_errno;
}

// Where a record that passed the filters goes: standard error if asked for, and the log
// collector while there is a box.
void deliver(kiro_handler *handler, std::uint32_t mid, const record &rec)
{
    if (mirror_on())
        mirror(mid, rec);
    if (handler != nullptr)
        kiro_log_sendto(handler, kiro_get_log_sockfd(handler), mid, rec.bytes, sizeof rec.bytes,
                        KIRO_LOG_COLLECTOR_ID);
}

} // namespace

} // namespace kiro::box

using namespace kiro::box;

extern "C" int msg_debug(uint32_t level, const char *function, int line, const char *format, ...)
{
    kiro_handler *handler = box();
    // Without a box a record goes nowhere unless it is mirrored; the result stays -1.
    if ((handler == nullptr && !mirror_on()) || function == nullptr || format == nullptr)
        return -1;
    const int result = handler == nullptr ? -1 : 0;
    if (level < threshold())
        return result;
    record rec;
    va_list args;
    va_start(args, format);
    build(rec, level, function, line, format, args);
    va_end(args);
    if (keywords_pass(rec.text()))
        deliver(handler, KIRO_MID_LOG_DEBUG, rec);
    return result;
}

extern "C" int msg_push_log(uint32_t level, const char *function, int line, const char *format, ...)
{
    kiro_handler *handler = box();
    if (handler == nullptr) {
        KIRO_DIAG("msgbox: do not init ready.\n");
        if (!mirror_on())
            return -1;
    }
    if (function == nullptr || format == nullptr)
        return -1;
    record rec;
    va_list args;
    va_start(args, format);
    build(rec, level, function, line, format, args);
    va_end(args);
    deliver(handler, KIRO_MID_LOG_PUSH, rec);
    return handler == nullptr ? -1 : 0;
}
