// The log call: records of 204 bytes to the log collector, endpoint 5000, sent through the
// box endpoint's log socket and log buffer so that logging never waits for the main lock
// longer than a neighbour search, nor for a running handler callback.
#include <kiro.h>

#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <ctime>

#include "base/le.h"
#include "kiro/box/box.h"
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

void send(kiro_handler *handler, std::uint32_t mid, const record &rec)
{
    kiro_log_sendto(handler, kiro_get_log_sockfd(handler), mid, rec.bytes, sizeof rec.bytes,
                    KIRO_LOG_COLLECTOR_ID);
}

} // namespace

} // namespace kiro::box

using namespace kiro::box;

extern "C" int msg_debug(uint32_t level, const char *function, int line, const char *format, ...)
{
    kiro_handler *handler = box();
    if (handler == nullptr || function == nullptr || format == nullptr)
        return -1;
    if (level < threshold())
        return 0;
    record rec;
    va_list args;
    va_start(args, format);
    build(rec, level, function, line, format, args);
    va_end(args);
    if (keywords_pass(rec.text()))
        send(handler, KIRO_MID_LOG_DEBUG, rec);
    return 0;
}

extern "C" int msg_push_log(uint32_t level, const char *function, int line, const char *format, ...)
{
    kiro_handler *handler = box();
    if (handler == nullptr) {
        KIRO_DIAG("msgbox: do not init ready.\n");
        return -1;
    }
    if (function == nullptr || format == nullptr)
        return -1;
    record rec;
    va_list args;
    va_start(args, format);
    build(rec, level, function, line, format, args);
    va_end(args);
    send(handler, KIRO_MID_LOG_PUSH, rec);
    return 0;
}
