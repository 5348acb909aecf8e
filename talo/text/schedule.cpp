// Weekly arming schedule: the text form, its check against local time, and region checks.
#include <talo/schedule.h>

#include "talo/text/schedule_seam.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <span>
#include <string_view>

static_assert(sizeof(arming_section) == 8);
static_assert(sizeof(arming_schedule) == 340);
static_assert(offsetof(arming_schedule, days) == 4);

namespace talo::schedule {

namespace {

std::time_t real_time(std::time_t *out)
{
    return std::time(out);
}

constexpr sys_ops real_ops{real_time};
constinit base::seam<sys_ops> sys_seam(real_ops);

} // namespace

base::seam<sys_ops> &sys()
{
    return sys_seam;
}

} // namespace talo::schedule

namespace {

constexpr std::size_t block_size = 338;
constexpr std::size_t sections_per_day = 6;
constexpr const char *null_message = "Parameter p_ppd_arming_schedule should not be NULL.";

// Text blocks run Monday to Sunday; days[] is indexed by tm_wday (0 = Sunday).
constexpr std::array<const char *, 7> block_day_names = {
    "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};

constexpr int day_of_block(std::size_t block)
{
    return static_cast<int>((block + 1) % 7);
}

constexpr bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// isspace() of the C locale, which is what sscanf skips before a number.
constexpr bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A sscanf-style cursor over one block that never reads past the block's string.
class scanner {
public:
    scanner(std::string_view text, std::size_t pos) : text_(text), pos_(pos) {}

    // "%2d": blanks are skipped, then at most two characters (a sign counts) are taken.
    std::optional<int> number()
    {
        while (pos_ < text_.size() && is_space(text_[pos_]))
            ++pos_;
        std::size_t width = 2;
        bool negative = false;
        if (pos_ < text_.size() && (text_[pos_] == '-' || text_[pos_] == '+')) {
            negative = text_[pos_] == '-';
            ++pos_;
            --width;
        }
        int value = 0;
        std::size_t digits = 0;
        while (digits < width && pos_ < text_.size() && is_digit(text_[pos_])) {
            value = value * 10 + (text_[pos_] - '0');
            ++pos_;
            ++digits;
        }
        if (digits == 0)
            return std::nullopt;
        return negative ? -value : value;
    }

    // A literal character of the format: matched as is, no blanks skipped.
    bool literal(char c)
    {
        if (pos_ >= text_.size() || text_[pos_] != c)
            return false;
        ++pos_;
        return true;
    }

private:
    std::string_view text_;
    std::size_t pos_;
};

// "%02d%02d-%02d%02d" at pos, as minutes since midnight.
std::optional<arming_section> read_range(std::string_view text, std::size_t pos)
{
    scanner in(text, pos);
    const auto h1 = in.number();
    const auto m1 = h1 ? in.number() : std::nullopt;
    const bool hyphen = m1 && in.literal('-');
    const auto h2 = hyphen ? in.number() : std::nullopt;
    const auto m2 = h2 ? in.number() : std::nullopt;
    if (!m2)
        return std::nullopt;
    return arming_section{*h1 * 60 + *m1, *h2 * 60 + *m2};
}

// The string of one block: up to its NUL, or the whole block if it lacks one.
std::string_view block_text(const char *block)
{
    const void *nul = std::memchr(block, '\0', block_size);
    const std::size_t len = nul != nullptr
                                ? static_cast<std::size_t>(static_cast<const char *>(nul) - block)
                                : block_size;
    return {block, len};
}

// Fills day only when the whole block reads, so a failing day stays all zero.
bool parse_block(std::string_view text, std::span<arming_section, sections_per_day> out)
{
    std::array<arming_section, sections_per_day> day{};
    std::size_t pos = 0;
    std::size_t filled = 0;
    while (filled < sections_per_day) {
        const std::size_t quote = text.find('"', pos);
        if (quote == std::string_view::npos)
            break;
        pos = quote + 1;
        // A quote followed by anything but a digit, such as a closing quote, is passed over.
        if (pos >= text.size() || !is_digit(text[pos]))
            continue;
        const auto range = read_range(text, pos);
        if (!range) {
            std::puts("arming_schedule parse error");
            return false;
        }
        day[filled++] = *range;
    }
    std::copy(day.begin(), day.end(), out.begin());
    return true;
}

} // namespace

extern "C" {

int32_t transform_arming_schedule(const char *text, arming_schedule *schedule)
{
    if (text == nullptr || schedule == nullptr) {
        std::puts(null_message);
        return -1;
    }
    std::memset(schedule, 0, sizeof *schedule);
    for (std::size_t block = 0; block < block_day_names.size(); ++block) {
        const auto day =
            std::span<arming_section, sections_per_day>(schedule->days[day_of_block(block)]);
        if (!parse_block(block_text(text + block * block_size), day)) {
            std::printf("parse_rec_plan_section day %s failed\n", block_day_names[block]);
            return -1;
        }
    }
    return 0;
}

int32_t check_arming_schedule(const arming_schedule *schedule)
{
    if (schedule == nullptr) {
        std::fputs(null_message, stdout);
        return 0;
    }
    const std::time_t now = talo::schedule::sys()->time(nullptr);
    // localtime_r keeps the zone the C library last read; TZ may have changed since.
    tzset();
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr || local.tm_wday < 0 || local.tm_wday > 6)
        return 0;
    const int minute = local.tm_hour * 60 + local.tm_min;
    for (const arming_section &s : schedule->days[local.tm_wday]) {
        if (s.start <= minute && minute < s.end)
            return 1;
    }
    return 0;
}

int32_t integer_in_range(int32_t value, int32_t minimum, int32_t maximum)
{
    return minimum <= maximum && minimum <= value && value <= maximum ? 1 : 0;
}

int32_t is_valid_quadrangle(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                            int32_t x3, int32_t y3)
{
    for (int32_t v : {x0, y0, x1, y1, x2, y2, x3, y3}) {
        if (integer_in_range(v, 0, 10000) == 0)
            return 0;
    }
    return 1;
}

} // extern "C"
