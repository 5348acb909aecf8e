/*
 * Checks how weekly arming text becomes a schedule in minutes of the day and how that schedule is
 * then matched against local time. Tests build text with make_text or monday_text, run it through
 * transform, which records the return code, the schedule and the printed output, and compare
 * sections with expect_sections or day_is_empty. Clock tests use ScheduleClock: set_local stores a
 * moment in g_fake_now, and fake_time hands it to the code under test, so set_local has to come
 * before check_arming_schedule. The remaining tests cover null arguments and two numeric range
 * checks.
 */
#include <talo/schedule.h>

#include "talo/text/schedule_seam.h"

#include "base/seam.h"
#include "support/stdout_capture.h"
#include "support/tz_scope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// Block b starts at byte b * 338, so Sunday, block 6, starts at 2028 and ends with the text at
// 2366.
constexpr std::size_t block_size = 338;
// No newline here: the transform prints one after this message, while check_arming_schedule prints
// the message alone.
constexpr const char *null_message = "Parameter p_ppd_arming_schedule should not be NULL.";
// Indexed by text block, Monday first. The schedule's days start at Sunday instead, so block b
// belongs to days[(b + 1) % 7].
constexpr const char *day_names[7] = {"monday", "tuesday",  "wednesday", "thursday",
                                      "friday", "saturday", "sunday"};

// Seven NUL-padded blocks, Monday first; exactly 2366 bytes so ASan sees any over-read.
std::vector<char> make_text(const std::array<std::string, 7> &blocks)
{
    std::vector<char> text(7 * block_size, '\0');
    // Longer strings are cut at the block size, and one that fills all 338 bytes leaves its block
    // without a NUL.
    for (std::size_t b = 0; b < 7; ++b)
        std::memcpy(text.data() + b * block_size, blocks[b].data(),
                    std::min(blocks[b].size(), block_size));
    return text;
}

std::vector<char> monday_text(const std::string &monday)
{
    return make_text({monday, "", "", "", "", "", ""});
}

struct transform_result {
    int32_t rc;
    arming_schedule schedule;
    std::string out;
};

transform_result transform(const std::vector<char> &text)
{
    transform_result r{};
    // Garbage instead of zeros: a header or section that the transform forgets to clear then fails
    // the comparisons with 0 instead of passing by luck.
    std::memset(&r.schedule, 0xa5, sizeof r.schedule);
    r.out = support::capture_stdout(
        [&] { r.rc = transform_arming_schedule(text.data(), &r.schedule); });
    return r;
}

bool day_is_empty(const arming_schedule &s, int d)
{
    return std::all_of(std::begin(s.days[d]), std::end(s.days[d]),
                       [](const arming_section &x) { return x.start == 0 && x.end == 0; });
}

// Takes the list by value because it pads it to six sections with {0, 0}. Sections left out are
// thus checked too: {{480, 720}} also demands that sections 1 to 5 are zero.
void expect_sections(const arming_schedule &s, int d, std::vector<std::pair<int32_t, int32_t>> want)
{
    want.resize(6, {0, 0});
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(s.days[d][i].start, want[i].first) << "day " << d << " section " << i;
        EXPECT_EQ(s.days[d][i].end, want[i].second) << "day " << d << " section " << i;
    }
}

// The only link between set_local, which writes it, and fake_time, which returns it; it keeps its
// value until the next set_local.
std::time_t g_fake_now;

std::time_t fake_time(std::time_t *out)
{
    // Follows the contract of time(): the value is returned, and also stored when the pointer is
    // not null.
    if (out != nullptr)
        *out = g_fake_now;
    return g_fake_now;
}

constexpr talo::schedule::sys_ops fake_ops{fake_time};

// Pins local time: a fixed zone east of UTC (so the local weekday differs from the UTC one
// around midnight) and a fake "now"; the machine's clock is never touched.
class ScheduleClock : public testing::Test {
protected:
    // Local time on the week of Monday 2024-01-01; weekday 0 = Monday ... 6 = Sunday.
    static void set_local(int weekday, int hour, int minute, int second = 0)
    {
        std::tm t{};
        // tm_year counts from 1900, so 124 is 2024. January 1 to 7 of that year run from Monday to
        // Sunday, which lets 1 + weekday serve as the date.
        t.tm_year = 124;
        t.tm_mon = 0;
        t.tm_mday = 1 + weekday;
        t.tm_hour = hour;
        t.tm_min = minute;
        t.tm_sec = second;
        t.tm_isdst = -1;
        // mktime reads the fields in the zone that is current at this moment. Under the fixture's
        // zone, Monday 09:00 becomes 01:00 UTC on the same day.
        g_fake_now = std::mktime(&t);
    }

    // POSIX zone strings count westward, so "CST-8" is eight hours ahead of UTC.
    support::tz_scope zone_{"CST-8"};
    base::scoped_seam<talo::schedule::sys_ops> seam_{talo::schedule::sys(), fake_ops};
};

TEST_F(ScheduleClock, MondayRangesAreArmedUpToTheirEnd)
{
    const auto r = transform(monday_text(R"(["0800-1200","1400-1800"])"));
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.schedule.header, 0u);
    // Times become minutes since midnight: 0800 is 8 * 60 = 480 and 1800 is 1080. Monday is index
    // 1 because days follow tm_wday.
    expect_sections(r.schedule, 1, {{480, 720}, {840, 1080}});
    for (int d : {0, 2, 3, 4, 5, 6})
        EXPECT_TRUE(day_is_empty(r.schedule, d)) << d;

    // The start minute belongs to a range and the end minute does not: 08:00:00 and 11:59:59 are
    // armed, 12:00:00 is not. The last two rows try an armed time on Tuesday and on Sunday.
    struct {
        int weekday, hour, minute, second, armed;
    } const cases[] = {
        {0, 11, 59, 59, 1}, {0, 12, 0, 0, 0},  {0, 8, 0, 0, 1},  {0, 7, 59, 59, 0},
        {0, 14, 0, 0, 1},   {0, 17, 59, 0, 1}, {0, 18, 0, 0, 0}, {0, 13, 0, 0, 0},
        {1, 11, 59, 0, 0},  {6, 11, 59, 0, 0},
    };
    for (const auto &c : cases) {
        set_local(c.weekday, c.hour, c.minute, c.second);
        EXPECT_EQ(check_arming_schedule(&r.schedule), c.armed)
            << "weekday " << c.weekday << " " << c.hour << ":" << c.minute << ":" << c.second;
    }
}

// Each text block lands on its tm_wday day and arms exactly that local weekday.
TEST_F(ScheduleClock, BlocksMapToLocalWeekdays)
{
    for (int block = 0; block < 7; ++block) {
        std::array<std::string, 7> blocks;
        blocks[static_cast<std::size_t>(block)] = R"("0000-2400")";
        const auto r = transform(make_text(blocks));
        ASSERT_EQ(r.rc, 0);
        // Monday's block 0 goes to day 1, and Sunday's block 6 wraps round to day 0.
        const int day = (block + 1) % 7;
        expect_sections(r.schedule, day, {{0, 1440}});
        for (int weekday = 0; weekday < 7; ++weekday) {
            // The first and last minutes of the day are where a mix-up with UTC shows: Monday
            // 00:00 here is still Sunday 16:00 in UTC. 23:59 is minute 1439, just below the end of
            // 1440.
            for (auto [h, m] : {std::pair{0, 0}, std::pair{23, 59}}) {
                set_local(weekday, h, m);
                EXPECT_EQ(check_arming_schedule(&r.schedule), weekday == block ? 1 : 0)
                    << "block " << block << " weekday " << weekday << " " << h << ":" << m;
            }
        }
    }
}

// TZ changed after the C library last read it: the check reads it again, as the clock
// functions do.
TEST_F(ScheduleClock, CheckReadsTheCurrentZone)
{
    const auto r = transform(monday_text(R"("0800-1200")"));
    ASSERT_EQ(r.rc, 0);
    set_local(0, 9, 0); // Monday 09:00 here is 02:00 in Central Europe
    EXPECT_EQ(check_arming_schedule(&r.schedule), 1);
    // g_fake_now stays the same instant, so only the zone can change the answer. 02:00 is minute
    // 120, outside 480 to 720.
    support::tz_scope::set_without_tzset("CET-1");
    EXPECT_EQ(check_arming_schedule(&r.schedule), 0);
}

TEST_F(ScheduleClock, EmptyAndDegenerateSectionsNeverMatch)
{
    const auto r = transform(monday_text(R"("0900-0900" "1000-0800")"));
    ASSERT_EQ(r.rc, 0);
    expect_sections(r.schedule, 1, {{540, 540}, {600, 480}});
    // 9:00 hits the empty range's only candidate minute. 7:00 and 10:00 would match if 1000-0800
    // were taken to run past midnight, and 9:30 lies between its two ends.
    for (auto [h, m] : {std::pair{9, 0}, std::pair{9, 30}, std::pair{7, 0}, std::pair{10, 0}}) {
        set_local(0, h, m);
        EXPECT_EQ(check_arming_schedule(&r.schedule), 0) << h << ":" << m;
    }
}

TEST(ScheduleTransform, KeepsTheFirstSixRanges)
{
    const auto r = transform(monday_text(
        R"("0000-0100" "0100-0200" "0200-0300" "0300-0400" "0400-0500" "0500-0600" "0600-0700")"));
    // The seventh range is dropped without an error.
    ASSERT_EQ(r.rc, 0);
    expect_sections(r.schedule, 1,
                    {{0, 60}, {60, 120}, {120, 180}, {180, 240}, {240, 300}, {300, 360}});
}

TEST(ScheduleTransform, TextOutsideRangesIsIgnored)
{
    // A quote opens a range only when a digit follows directly, so "abc" and " 0900-1000" are
    // passed over. The closing quote is not needed: "1000-1100 at the end of the text still gives
    // 600 to 660.
    struct {
        const char *text;
        std::vector<std::pair<int32_t, int32_t>> sections;
    } const cases[] = {
        {"no quotes 0800-1200 at all", {}},
        {"", {}},
        {R"(x"" "abc" "0800-1200" " 0900-1000" "1000-1100)", {{480, 720}, {600, 660}}},
        // A closing quote followed by a digit opens a range as well.
        {R"("0800-1200"1300-1400")", {{480, 720}, {780, 840}}},
        // No limits apply to the numbers.
        {R"("9999-9999")", {{99 * 60 + 99, 99 * 60 + 99}}},
        // A trailing quote at the end of the text.
        {R"("0100-0200")", {{60, 120}}},
        {"\"", {}},
    };
    for (const auto &c : cases) {
        const auto r = transform(monday_text(c.text));
        ASSERT_EQ(r.rc, 0) << c.text;
        EXPECT_EQ(r.out, "") << c.text;
        expect_sections(r.schedule, 1, c.sections);
    }
}

// A range reads like sscanf("%02d%02d-%02d%02d"); the C library is the oracle.
TEST(ScheduleTransform, RangesReadLikeSscanf)
{
    // Each string begins with a digit; otherwise the quote would open no range and the transform
    // would succeed where sscanf fails.
    const char *const ranges[] = {
        "0800-1200",     "08:00-12:00",
        "0800 -1200",    "0800- 1200",
        "08 00-12 00",   "0800-+1200",
        "0800--100",     "08-5-1200",
        "0800-12",       "0800-120",
        "0800",          "123456789",
        "0800-1200junk", "0\t8\n00-1\v2\f0\r0",
        "08+1-12-1",     "08+-1200",
        "0800-12 -",     "1",
        "12-",           "0800-1+2",
    };
    for (const char *range : ranges) {
        int h1 = 0, m1 = 0, h2 = 0, m2 = 0;
        // Only four converted fields count as a range. "0800-120" gives 8, 0, 12, 0 and reads,
        // while "0800-12" stops after three. Signs use up field width: "08-5-1200" has minute -5
        // and starts at 475.
        const bool reads = std::sscanf(range, "%02d%02d-%02d%02d", &h1, &m1, &h2, &m2) == 4;
        const auto r = transform(monday_text(std::string("\"") + range + "\""));
        if (reads) {
            EXPECT_EQ(r.rc, 0) << range;
            EXPECT_EQ(r.out, "") << range;
            expect_sections(r.schedule, 1, {{h1 * 60 + m1, h2 * 60 + m2}});
        } else {
            EXPECT_EQ(r.rc, -1) << range;
            EXPECT_EQ(r.out,
                      "arming_schedule parse error\nparse_rec_plan_section day monday failed\n")
                << range;
        }
    }
}

TEST(ScheduleTransform, FailingDayStopsTheTransform)
{
    for (int failing = 0; failing < 7; ++failing) {
        std::array<std::string, 7> blocks;
        for (int b = 0; b < 7; ++b)
            blocks[static_cast<std::size_t>(b)] = R"("0100-0200")";
        // The first range is valid on purpose: the failing day must end up empty even though one
        // of its ranges could be read.
        blocks[static_cast<std::size_t>(failing)] = R"("0300-0400" "08:00-12:00")";
        const auto r = transform(make_text(blocks));
        ASSERT_EQ(r.rc, -1);
        EXPECT_EQ(r.out, std::string("arming_schedule parse error\nparse_rec_plan_section day ") +
                             day_names[failing] + " failed\n");
        EXPECT_EQ(r.schedule.header, 0u);
        for (int b = 0; b < 7; ++b) {
            const int day = (b + 1) % 7;
            // Days before the failing one keep their sections, and later days stay zero. With
            // failing 2, Monday and Tuesday hold 60 to 120 and the other five days are empty.
            if (b < failing)
                expect_sections(r.schedule, day, {{60, 120}});
            else
                EXPECT_TRUE(day_is_empty(r.schedule, day))
                    << "failing " << failing << " block " << b;
        }
    }
}

// A block that lacks its NUL ends at its 338th byte: a range is never completed from the
// next block, and the last block never reads past the text.
TEST(ScheduleTransform, BlocksWithoutNulEndAtTheirBoundary)
{
    auto text = make_text({});
    const std::string tail = R"("0800-12)";
    std::memset(text.data(), ' ', block_size);
    std::memcpy(text.data() + block_size - tail.size(), tail.data(), tail.size());
    // Puts the missing digits at the start of Tuesday's block. A reader that ran over the boundary
    // would see "0800-1200" and return 0 instead of -1.
    std::memcpy(text.data() + block_size, R"(00")", 3);
    auto r = transform(text);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, "arming_schedule parse error\nparse_rec_plan_section day monday failed\n");

    // Full blocks: a range that ends on the boundary reads, a quote in the last byte is passed.
    text = make_text({});
    const std::string whole = R"("0800-1200)";
    for (std::size_t b = 0; b < 7; ++b) {
        char *block = text.data() + b * block_size;
        std::memset(block, 'x', block_size);
        // The ten characters fill bytes 327 to 336 of the block, which leaves byte 337 for the
        // lone quote.
        std::memcpy(block + block_size - whole.size() - 1, whole.data(), whole.size());
        block[block_size - 1] = '"';
    }
    r = transform(text);
    ASSERT_EQ(r.rc, 0);
    for (int d = 0; d < 7; ++d)
        expect_sections(r.schedule, d, {{480, 720}});

    // The last block is cut by the end of the text in the middle of a range.
    char *sunday = text.data() + 6 * block_size;
    std::memset(sunday, 'x', block_size);
    // Only the first hour fits into the last three bytes of the text, so reading on for the
    // minutes would leave the vector.
    std::memcpy(sunday + block_size - 3, R"("08)", 3);
    r = transform(text);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, "arming_schedule parse error\nparse_rec_plan_section day sunday failed\n");
}

TEST(ScheduleArguments, NullPointersAreReported)
{
    arming_schedule s{};
    const auto text = make_text({});

    int32_t rc = 0;
    EXPECT_EQ(support::capture_stdout([&] { rc = transform_arming_schedule(nullptr, &s); }),
              std::string(null_message) + "\n");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(
        support::capture_stdout([&] { rc = transform_arming_schedule(text.data(), nullptr); }),
        std::string(null_message) + "\n");
    EXPECT_EQ(rc, -1);
    // A null schedule counts as not armed: the result is 0, not the -1 that the transform gives.
    EXPECT_EQ(support::capture_stdout([&] { rc = check_arming_schedule(nullptr); }), null_message);
    EXPECT_EQ(rc, 0);
}

TEST(RangeChecks, IntegerInRange)
{
    // Both bounds belong to the range. Reversed bounds hold nothing, not even a value equal to one
    // of them, and the rows with the INT32 limits would expose a check that subtracts and
    // overflows.
    struct {
        int32_t value, minimum, maximum, want;
    } const cases[] = {
        {5, 0, 10, 1},
        {0, 0, 10, 1},
        {10, 0, 10, 1},
        {-1, 0, 10, 0},
        {11, 0, 10, 0},
        {7, 7, 7, 1},
        {5, 10, 0, 0},
        {10, 10, 0, 0},
        {0, 10, 0, 0},
        {INT32_MIN, INT32_MIN, INT32_MAX, 1},
        {INT32_MAX, INT32_MIN, INT32_MAX, 1},
        {INT32_MIN, INT32_MAX, INT32_MIN, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(integer_in_range(c.value, c.minimum, c.maximum), c.want)
            << c.value << " in [" << c.minimum << ", " << c.maximum << "]";
}

TEST(RangeChecks, QuadrangleCoordinatesOnTheScale)
{
    EXPECT_EQ(is_valid_quadrangle(0, 0, 10000, 0, 10000, 10000, 0, 10000), 1);
    // Only the range counts, not the shape.
    EXPECT_EQ(is_valid_quadrangle(5, 5, 5, 5, 5, 5, 5, 5), 1);
    // Puts one bad value at a time among seven valid ones, so a coordinate left out of the check
    // is noticed by its position.
    for (int pos = 0; pos < 8; ++pos) {
        for (int32_t bad : {10001, -1, INT32_MIN, INT32_MAX}) {
            std::array<int32_t, 8> v{};
            v.fill(10000);
            v[static_cast<std::size_t>(pos)] = bad;
            EXPECT_EQ(is_valid_quadrangle(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]), 0)
                << "coordinate " << pos << " = " << bad;
        }
    }
}

} // namespace
