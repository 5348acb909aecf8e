// The log filters: a level threshold and ten keyword slots. Log calls read them from every
// thread while any thread may change them, so the threshold is atomic and the slots are read
// and written under one lock.
#include <kiro.h>

#include <atomic>
#include <cstring>

#include "base/lock.h"
#include "kiro/box/box.h"

namespace kiro::box {

namespace {

constexpr std::uint32_t highest_level = 2;
constexpr int keyword_slots = 10;
constexpr std::size_t keyword_size = 64; // 63 characters and the NUL

std::atomic<std::uint32_t> level_threshold{highest_level};

pthread_mutex_t keyword_mutex = PTHREAD_MUTEX_INITIALIZER;
char keywords[keyword_slots][keyword_size];
// Non-empty slots; lets a log call skip the lock while no keyword is set.
std::atomic<int> keyword_count{0};

} // namespace

std::uint32_t threshold()
{
    return level_threshold.load(std::memory_order_relaxed);
}

bool keywords_pass(const char *text)
{
    if (keyword_count.load(std::memory_order_acquire) == 0)
        return true;
    base::mutex_lock lock(keyword_mutex);
    bool any_set = false;
    for (const auto &slot : keywords) {
        if (slot[0] == '\0')
            continue;
        any_set = true;
        if (std::strstr(text, slot) != nullptr)
            return true;
    }
    return !any_set;
}

void reset_keywords()
{
    base::mutex_lock lock(keyword_mutex);
    for (auto &slot : keywords)
        slot[0] = '\0';
    keyword_count.store(0, std::memory_order_release);
}

} // namespace kiro::box

using namespace kiro::box;

extern "C" int msg_set_debug_level(uint32_t level)
{
    if (level > highest_level)
        return -1;
    level_threshold.store(level, std::memory_order_relaxed);
    return 0;
}

extern "C" int msg_add_debug_keywords(const char *keyword)
{
    if (keyword == nullptr || *keyword == '\0')
        return -1;
    base::mutex_lock lock(keyword_mutex);
    for (auto &slot : keywords) {
        if (slot[0] != '\0')
            continue;
        std::strncpy(slot, keyword, keyword_size - 1);
        slot[keyword_size - 1] = '\0';
        keyword_count.fetch_add(1, std::memory_order_release);
        return 0;
    }
    return -1;
}

extern "C" int msg_reset_debug_keywords(void)
{
    reset_keywords();
    return 0;
}
