// The line form of a log record, as kiro logd prints it and as the log call writes it on
// standard error: the fields, the local time and the escaping of what is not printable text.
#include <kiro.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/le.h"
#include "kiro/box/log_line.h"
#include "support/tz_scope.h"

namespace {

// A record's bytes: func and text copied into their fields as they are (at most the field's
// size, so a field may lack its NUL).
std::vector<uint8_t> make_record(uint32_t level, int32_t line, int32_t time,
                                 const std::string &func, const std::string &text)
{
    std::vector<uint8_t> r(sizeof(kiro_log_record), 0);
    base::store_le32(r.data(), level);
    base::store_le32(r.data() + 4, static_cast<uint32_t>(line));
    base::store_le32(r.data() + 8, static_cast<uint32_t>(time));
    std::memcpy(r.data() + 12, func.data(), std::min<std::size_t>(func.size(), 32));
    std::memcpy(r.data() + 44, text.data(), std::min<std::size_t>(text.size(), 160));
    return r;
}

std::string line_of(uint32_t mid, const std::vector<uint8_t> &record)
{
    char buf[kiro::box::log_line_size];
    const std::size_t n = kiro::box::format_log_line(buf, sizeof buf, mid, record.data());
    EXPECT_EQ(n, std::strlen(buf));
    return std::string(buf, n);
}

TEST(LogLine, FieldsTimeAndKind)
{
    const support::tz_scope utc("UTC");
    EXPECT_EQ(line_of(33, make_record(2, 42, 0, "load_model", "[libovra] model 7 loaded")),
              "1970-01-01 00:00:00 L2 load_model():42 [libovra] model 7 loaded\n");
    EXPECT_EQ(line_of(34, make_record(0, -1, 1736072523, "f", "")),
              "2025-01-05 10:22:03 P0 f():-1 \n");
    // The time field holds the low 32 bits of the time: read unsigned, a record of 2040
    // shows 2040, and the field's last value is in 2106.
    EXPECT_EQ(line_of(33, make_record(4000000000u, 2147483647, -1, "", "t")),
              "2106-02-07 06:28:15 L4000000000 ():2147483647 t\n");
    EXPECT_EQ(line_of(33, make_record(1, 1, static_cast<int32_t>(2214210600u), "f", "x")),
              "2040-03-01 10:30:00 L1 f():1 x\n");
    // Local time, as the zone says.
    support::tz_scope::set("CST-8");
    EXPECT_EQ(line_of(33, make_record(1, 7, 0, "f", "x")), "1970-01-01 08:00:00 L1 f():7 x\n");
}

TEST(LogLine, EscapesWhatIsNotPrintableText)
{
    const support::tz_scope utc("UTC");
    struct {
        const char *name;
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain", "face 1 of 2: ok", "face 1 of 2: ok"},
        {"line feed, tab, backslash", "a\nb\tc\\d", "a\\nb\\tc\\\\d"},
        {"other control characters", "\x01\x1b[31m\x7f\r", "\\x01\\x1b[31m\\x7f\\x0d"},
        {"UTF-8 kept", "caf\xc3\xa9 \xe4\xbd\xa0 \xf0\x9f\x98\x80",
         "caf\xc3\xa9 \xe4\xbd\xa0 \xf0\x9f\x98\x80"},
        {"stray bytes", "\xff\x80 \xc3", "\\xff\\x80 \\xc3"},
        {"overlong forms", "\xc0\xaf \xe0\x80\xaf \xf0\x80\x80\xaf",
         "\\xc0\\xaf \\xe0\\x80\\xaf \\xf0\\x80\\x80\\xaf"},
        {"surrogate and beyond U+10FFFF", "\xed\xa0\x80 \xf4\x90\x80\x80",
         "\\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80"},
        {"sequence cut by the end", "ok \xe4\xbd", "ok \\xe4\\xbd"},
        {"sequence cut by an ASCII byte", "\xe4\xbdx", "\\xe4\\xbdx"},
        // What kiro logd escapes so that a record cannot drive a terminal or reorder the line.
        {"C1 controls: CSI, NEL",
         "\xc2\x9b"
         "31m \xc2\x85",
         "\\u009b31m \\u0085"},
        {"bidirectional controls", "\xe2\x80\xae \xe2\x81\xa6 \xd8\x9c \xe2\x80\x8f",
         "\\u202e \\u2066 \\u061c \\u200f"},
        {"line and paragraph separators",
         "a\xe2\x80\xa8"
         "b\xe2\x80\xa9",
         "a\\u2028b\\u2029"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(line_of(33, make_record(2, 1, 0, "f", c.text)),
                  "1970-01-01 00:00:00 L2 f():1 " + c.shown + "\n");
    }
    // The function name alike.
    EXPECT_EQ(line_of(33, make_record(2, 1, 0, "bad\nname", "t")),
              "1970-01-01 00:00:00 L2 bad\\nname():1 t\n");
}

TEST(LogLine, FieldsEndAtTheirSizeAndTheLongestLineFits)
{
    const support::tz_scope utc("UTC");
    // A record from elsewhere whose fields have no NUL: they end with their size.
    const std::string func(40, 'f'), text(200, 't');
    EXPECT_EQ(line_of(33, make_record(2, 1, 0, func, text)), "1970-01-01 00:00:00 L2 " +
                                                                 func.substr(0, 32) + "():1 " +
                                                                 text.substr(0, 160) + "\n");
    // Every byte escaped.
    const std::string ctl_func(32, '\x01'), ctl_text(160, '\x02');
    std::string shown_func, shown_text;
    for (int i = 0; i < 32; ++i)
        shown_func += "\\x01";
    for (int i = 0; i < 160; ++i)
        shown_text += "\\x02";
    EXPECT_EQ(line_of(33, make_record(4294967295u, -2147483647 - 1, 0, ctl_func, ctl_text)),
              "1970-01-01 00:00:00 L4294967295 " + shown_func + "():-2147483648 " + shown_text +
                  "\n");
    // A short buffer gets the line cut, still terminated.
    char small[12];
    EXPECT_EQ(
        kiro::box::format_log_line(small, sizeof small, 33, make_record(2, 1, 0, "f", "t").data()),
        11u);
    EXPECT_STREQ(small, "1970-01-01 ");
}

} // namespace
