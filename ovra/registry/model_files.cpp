// Which networks have a model file, where it lies, and whether its check files let it be
// used. Nothing is cached: the check files are read at every call.
#include "ovra/log.h"
#include "ovra/registry/model_dir.h"
#include "ovra/registry/model_files.h"

#include <ovra.h>

#include "base/unique_fd.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace ovra::registry {

namespace {

constexpr std::array<const char *, OVRA_NET_NUM> model_names{
    "mot.tflite_sgsimg.img",
    nullptr,
    nullptr,
    nullptr,
    "obj_detection.tflite_sgsimg.img",
    nullptr,
    nullptr,
    "fcls.tflite_sgsimg.img",
    "face_landmark.tflite_sgsimg.img",
    "fangle.tflite_sgsimg.img",
    "fas.tflite_sgsimg.img",
    "face_recognition.tflite_sgsimg.img",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The longest name composed from a model path.
constexpr size_t longest_suffix = sizeof(desc_check_suffix) - 1;

// Reads the one decimal integer a check file holds, after whatever whitespace comes first:
// false when it holds none. A check file is a few bytes, which one read of a regular file
// returns whole; the engine reads two of them at every load, so they are read without
// stdio's extra calls. Only leading whitespace makes a longer file worth reading on.
bool read_check_value(int fd, long &value)
{
    char text[32] = {};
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
    char *end = nullptr;
    value = std::strtol(text, &end, 10);
    return end != text;
}

bool exists(const char *path)
{
    return ::access(path, F_OK) == 0;
}

} // namespace

bool compose_path(path_buffer &out, const char *model, const char *suffix)
{
    const int n = std::snprintf(out.data(), out.size(), "%s%s", model, suffix);
    return n >= 0 && static_cast<size_t>(n) < out.size();
}

} // namespace ovra::registry

using namespace ovra::registry;

extern "C" const char *hw_network_model_path(uint32_t id)
{
    // Each thread composes into its own texts, one per id, so a path stays valid while the
    // caller composes its companions.
    thread_local std::array<path_buffer, OVRA_NET_NUM> paths;
    if (id >= OVRA_NET_NUM || model_names[id] == nullptr)
        return nullptr;
    const char *dir = model_dir()->model_dir();
    path_buffer &path = paths[id];
    const int n = std::snprintf(path.data(), path.size(), "%s/%s", dir, model_names[id]);
    // Refused rather than cut short: a cut path names another file.
    if (n < 0 || static_cast<size_t>(n) + longest_suffix > max_path)
        return nullptr;
    return path.data();
}

namespace {

// The model's own check file; false after logging the cause.
bool model_check_passes(uint32_t id, const char *model)
{
    path_buffer check;
    compose_path(check, model, model_check_suffix);
    const base::unique_fd file = open_model_file(check.data());
    if (!file) {
        OVRA_LOG_AS("network_check", 2, "[libovra]Open model %d check file %s failed.",
                    static_cast<int>(id), check.data());
        return false;
    }
    long value = 0;
    if (!read_check_value(file.get(), value)) {
        OVRA_LOG_AS("network_check", 2, "[libovra]Read model %d check result from %p failed.",
                    static_cast<int>(id), static_cast<const void *>(check.data()));
        return false;
    }
    if (value == 0) {
        OVRA_LOG_AS("network_check", 2, "[libovra]Model %s check failed.", model);
        return false;
    }
    return true;
}

// The description and its check file: both absent, or both present with a passing check.
int32_t desc_check(uint32_t id, const char *model)
{
    path_buffer desc, check;
    compose_path(desc, model, desc_suffix);
    compose_path(check, model, desc_check_suffix);
    const bool have_desc = exists(desc.data());
    // Opening the check file also tells whether it exists.
    const base::unique_fd file = open_model_file(check.data());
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
                    static_cast<int>(id), check.data());
        return -1;
    }
    long value = 0;
    if (!read_check_value(file.get(), value)) {
        OVRA_LOG_AS("network_check", 2, "[libovra]Read model %d desc check result from %p failed.",
                    static_cast<int>(id), static_cast<const void *>(check.data()));
        return -1;
    }
    if (value == 0) {
        OVRA_LOG_AS("network_check", 2, "[libovra]Model %s desc check failed.", model);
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
    const char *model = hw_network_model_path(id);
    if (model == nullptr) {
        OVRA_LOG(2, "[libovra]Get network %d path failed.", static_cast<int>(id));
        return -1;
    }
    if (!model_check_passes(id, model))
        return -1;
    return desc_check(id, model);
}
