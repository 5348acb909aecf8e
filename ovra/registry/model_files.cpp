// Which networks have a model file, where it lies, and whether its check files let it be
// used. Nothing is cached: the check files are read at every call.
#include "ovra/log.h"
#include "ovra/registry/model_dir.h"
#include "ovra/registry/model_files.h"

#include <ovra.h>

#include "base/unique_fd.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unistd.h>

namespace ovra::registry {

namespace {

// Empty where an id has no model file.
constexpr std::array<std::string_view, OVRA_NET_NUM> model_names{
    "mot.tflite_sgsimg.img",
    {},
    {},
    {},
    "obj_detection.tflite_sgsimg.img",
    {},
    {},
    "fcls.tflite_sgsimg.img",
    "face_landmark.tflite_sgsimg.img",
    "fangle.tflite_sgsimg.img",
    "fas.tflite_sgsimg.img",
    "face_recognition.tflite_sgsimg.img",
    {},
    {},
    {},
    {},
    {},
    {},
    {},
};

// The longest name composed from a model path.
constexpr size_t longest_suffix = sizeof(desc_check_suffix) - 1;

// The decimal integer text begins with, as strtol reads it (blanks, a sign, digits; a
// value beyond a long's range stays nonzero): false when there is none.
bool parse_decimal(const char *text, long &value)
{
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    if (*text < '0' || *text > '9')
        return false;
    unsigned long magnitude = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        magnitude = magnitude > LONG_MAX / 10 ? LONG_MAX : magnitude * 10 + (*text - '0');
    const long bounded = magnitude > LONG_MAX ? LONG_MAX : static_cast<long>(magnitude);
    value = negative ? -bounded : bounded;
    return true;
}

// Reads the one decimal integer a check file holds, after whatever whitespace comes first:
// false when it holds none. A check file is a few bytes, which one read of a regular file
// returns whole; the engine reads two of them at every load, so they are read without
// stdio's extra calls, and parsed without strtol's locale and base handling. Only leading
// whitespace makes a longer file worth reading on.
bool read_check_value(int fd, long &value)
{
    char text[32];
    std::size_t len = 0;
    for (;;) {
        const std::size_t room = sizeof text - 1 - len;
        const ssize_t n = ::read(fd, text + len, room);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        len += static_cast<std::size_t>(n);
        std::size_t blank = 0;
        while (blank < len && std::isspace(static_cast<unsigned char>(text[blank])) != 0)
            ++blank;
        std::memmove(text, text + blank, len - blank);
        len -= blank;
        // A short read of a regular file is its end; a full text holds more than any
        // number's digits.
        if (len > 0 && (static_cast<std::size_t>(n) < room || len == sizeof text - 1))
            break;
    }
    if (len == 0)
        return false;
    text[len] = '\0';
    return parse_decimal(text, value);
}

bool exists(const char *path)
{
    return ::access(path, F_OK) == 0;
}

} // namespace

// Paths are composed by hand, with the lengths known: the engine composes four at every
// load, and formatting them (or measuring the same text again for each) costs more than
// the rest of a load's own work on the camera's CPU.
bool compose_path(path_buffer &out, std::string_view model, std::string_view suffix)
{
    const size_t keep = std::min(model.size(), out.size() - 1);
    std::memcpy(out.data(), model.data(), keep);
    const size_t tail = std::min(suffix.size(), out.size() - 1 - keep);
    std::memcpy(out.data() + keep, suffix.data(), tail);
    out[keep + tail] = '\0';
    return model.size() + suffix.size() < out.size();
}

bool compose_path(path_buffer &out, const char *model, const char *suffix)
{
    return compose_path(out, std::string_view(model), std::string_view(suffix));
}

size_t model_path(uint32_t id, path_buffer &out)
{
    if (id >= OVRA_NET_NUM || model_names[id].empty())
        return 0;
    const std::string_view dir = model_dir()->model_dir();
    const std::string_view name = model_names[id];
    const size_t len = dir.size() + 1 + name.size();
    // Refused rather than cut short: a cut path names another file.
    if (len + longest_suffix > max_path)
        return 0;
    std::memcpy(out.data(), dir.data(), dir.size());
    out[dir.size()] = '/';
    std::memcpy(out.data() + dir.size() + 1, name.data(), name.size());
    out[len] = '\0';
    return len;
}

} // namespace ovra::registry

using namespace ovra::registry;

extern "C" const char *hw_network_model_path(uint32_t id)
{
    // Each thread composes into its own texts, one per id, so a path stays valid while the
    // caller composes its companions.
    thread_local std::array<path_buffer, OVRA_NET_NUM> paths;
    if (id >= OVRA_NET_NUM || model_path(id, paths[id]) == 0)
        return nullptr;
    return paths[id].data();
}

namespace {

// The model path (len characters in buf, which model_path left room for the longest suffix)
// with suffix written after it in place: each companion file's name costs a few bytes
// written, not a copy of the whole path.
const char *with_suffix(path_buffer &buf, size_t len, std::string_view suffix)
{
    std::memcpy(buf.data() + len, suffix.data(), suffix.size());
    buf[len + suffix.size()] = '\0';
    return buf.data();
}

const char *model_only(path_buffer &buf, size_t len)
{
    buf[len] = '\0';
    return buf.data();
}

// The model's own check file; false after logging the cause.
bool model_check_passes(uint32_t id, path_buffer &buf, size_t len)
{
    const char *check = with_suffix(buf, len, model_check_suffix);
    const base::unique_fd file = open_model_file(check);
    if (!file) {
        OVRA_LOG_AS("network_check", 2, "[libovra]Open model %d check file %s failed.",
                    static_cast<int>(id), check);
        return false;
    }
    long value = 0;
    if (!read_check_value(file.get(), value)) {
        OVRA_LOG_AS("network_check", 2, "[libovra]Read model %d check result from %p failed.",
                    static_cast<int>(id), static_cast<const void *>(check));
        return false;
    }
    if (value == 0) {
        OVRA_LOG_AS("network_check", 2, "[libovra]Model %s check failed.", model_only(buf, len));
        return false;
    }
    return true;
}

// The description and its check file: both absent, or both present with a passing check.
int32_t desc_check(uint32_t id, path_buffer &buf, size_t len)
{
    const bool have_desc = exists(with_suffix(buf, len, desc_suffix));
    // Opening the check file also tells whether it exists.
    const char *check = with_suffix(buf, len, desc_check_suffix);
    const base::unique_fd file = open_model_file(check);
    const bool have_check = file || errno != ENOENT;
    if (!have_desc && !have_check) {
        OVRA_LOG_AS("network_check", 0, "[libovra]Model %d desc not exist.", static_cast<int>(id));
        return 0;
    }
    if (!have_desc || !have_check) {
        OVRA_LOG_AS("network_check", 2, "[libovra]Model %d desc or check file not exist.",
                    static_cast<int>(id));
        return -1;
    }
    if (!file) {
        OVRA_LOG_AS("network_check", 2, "[libovra]Open model %d desc check file %s failed.",
                    static_cast<int>(id), check);
        return -1;
    }
    long value = 0;
    if (!read_check_value(file.get(), value)) {
        OVRA_LOG_AS("network_check", 2, "[libovra]Read model %d desc check result from %p failed.",
                    static_cast<int>(id), static_cast<const void *>(check));
        return -1;
    }
    if (value == 0) {
        OVRA_LOG_AS("network_check", 2, "[libovra]Model %s desc check failed.",
                    model_only(buf, len));
        return -1;
    }
    return 0;
}

} // namespace

extern "C" int32_t network_check(uint32_t id)
{
    if (id >= OVRA_NET_NUM) {
        OVRA_LOG(2, "[libovra]Invalid net id %d.", static_cast<int>(id));
        return -1;
    }
    // Composed here, not in the thread's texts of hw_network_model_path: the same path, for
    // less than reaching thread-local storage costs in a shared library.
    path_buffer buf;
    const size_t len = model_path(id, buf);
    if (len == 0) {
        OVRA_LOG(2, "[libovra]Get network %d path failed.", static_cast<int>(id));
        return -1;
    }
    if (!model_check_passes(id, buf, len))
        return -1;
    return desc_check(id, buf, len);
}
