// UTF-8 <-> GB2312, ours against glibc iconv, on three texts: the 120-character line of
// mixed Chinese and ASCII a camera shows, 4 KiB of mixed Chinese and ASCII, and 4 KiB of
// pure ASCII; units are characters. Our converters go through a 127-character UCS-2
// buffer, so on the long texts our side converts pieces of at most 127 characters, found
// by walking the input, and joins the outputs (without the NULs); iconv takes the text
// whole. Outputs are checked byte for byte before timing.
#include "bench/harness/bench.h"

#include <talo/charset.h>

#include "support/iconv_converter.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// 120 characters: 46 hanzi and punctuation, 74 ASCII; every one of them is in GB2312.
const char line_120[] = "前门摄像机 IPC-3 于 08:15 检测到人脸，相似度 92%，已布防。"
                        "Front door camera IPC-3 saw a face at 08:15, score 92%. "
                        "告警已上报至管理平台，请值班人员尽快去确认现场情况。";

// Sentences of the kind a camera logs and shows, hanzi from the GB2312 hanzi rows and
// punctuation from its first rows only.
const char *const mixed_sentences[] = {
    "通道 2 在 21:40 检测到车辆进入，车牌识别结果为京A12345，置信度 87%。",
    "Motion detected on channel 4 at 03:12; recording started (event id 5521). ",
    "系统时间已与服务器同步，存储卡剩余空间 12.5 GB，预计可录像 36 小时。",
    "Face match: visitor #118, similarity 0.93, door unlocked for 5 s. ",
    "夜间模式已开启，红外补光灯工作正常，画面亮度自动调整完成。",
};

constexpr std::size_t max_piece_chars = 127;

// Repeats the parts until the next would pass limit bytes.
std::string fill(const char *const *parts, std::size_t count, std::size_t limit)
{
    std::string text;
    for (std::size_t i = 0;; i = (i + 1) % count) {
        const std::string part = parts[i];
        if (text.size() + part.size() > limit)
            return text;
        text += part;
    }
}

std::size_t utf8_chars(const std::string &s)
{
    std::size_t n = 0;
    for (unsigned char b : s)
        n += (b & 0xC0) != 0x80;
    return n;
}

// Byte length of the first max_piece_chars characters at p (UTF-8 lead bytes, or GB2312
// bytes: a pair for bytes from 0xA1, one byte below 0x80).
std::size_t utf8_piece(const unsigned char *p, std::size_t left)
{
    std::size_t i = 0;
    for (std::size_t chars = 0; i < left; ++i) {
        if ((p[i] & 0xC0) != 0x80 && chars++ == max_piece_chars)
            break;
    }
    return i;
}

std::size_t gb2312_piece(const unsigned char *p, std::size_t left)
{
    std::size_t i = 0;
    for (std::size_t chars = 0; i < left && chars < max_piece_chars; ++chars)
        i += (p[i] >= 0xA1 && i + 1 < left) ? 2 : 1;
    return i;
}

using converter = int32_t (*)(char *, int32_t, const char *, int32_t);
using splitter = std::size_t (*)(const unsigned char *, std::size_t);

struct fixture {
    std::string in;
    std::vector<char> out;
    std::size_t out_len = 0;
    support::iconv_converter iconv;

    fixture(std::string text, const char *to, const char *from)
        : in(std::move(text)), out(in.size() * 2 + 512), iconv(to, from)
    {
    }

    std::string_view output() const { return {out.data(), out_len}; }

    // Our converter over the input in pieces, each output written after the last.
    std::string_view ours(converter convert, splitter split)
    {
        const auto *p = reinterpret_cast<const unsigned char *>(in.data());
        std::size_t pos = 0;
        out_len = 0;
        while (pos < in.size()) {
            const std::size_t piece = split(p + pos, in.size() - pos);
            const int32_t n =
                convert(out.data() + out_len, static_cast<int32_t>(out.size() - out_len),
                        in.data() + pos, static_cast<int32_t>(piece));
            if (n < 1)
                break;
            out_len += static_cast<std::size_t>(n - 1);
            pos += piece;
        }
        return output();
    }

    std::string_view theirs()
    {
        const long n = iconv.convert_into(in, out.data(), out.size());
        out_len = n < 0 ? 0 : static_cast<std::size_t>(n);
        return output();
    }
};

void add_direction(const std::string &name, const std::string &text, std::size_t chars,
                   const char *to, const char *from, converter convert, splitter split,
                   const char *note, const char *tag)
{
    auto f = std::make_shared<fixture>(text, to, from);
    if (!f->iconv.ok()) {
        std::fprintf(stderr, "%s: iconv cannot convert %s to %s\n", name.c_str(), from, to);
        std::exit(1);
    }
    bench::bench_case c;
    c.name = name;
    c.counted_in = bench::unit::character;
    c.units = static_cast<std::int64_t>(chars);
    c.note = note;
    c.tag = tag;
    c.sides.push_back({"ours", [f, convert, split] { return f->ours(convert, split); }});
    c.sides.push_back({"ref_iconv", [f] { return f->theirs(); }});
    bench::add(std::move(c));
}

std::string to_gb2312(const std::string &utf8)
{
    support::iconv_converter cd("GB2312", "UTF-8");
    const auto gb = cd.ok() ? cd.convert(utf8) : std::nullopt;
    if (!gb) {
        std::fprintf(stderr, "iconv cannot convert the bench text to GB2312\n");
        std::exit(1);
    }
    return *gb;
}

void add_text(const std::string &label, const std::string &utf8, const char *note,
              const char *tag = "")
{
    const std::size_t chars = utf8_chars(utf8);
    add_direction("utf8_to_gb2312_" + label, utf8, chars, "GB2312", "UTF-8",
                  charsetUTF8ToGB2312String, utf8_piece, note, tag);
    add_direction("gb2312_to_utf8_" + label, to_gb2312(utf8), chars, "UTF-8", "GB2312",
                  charsetGB2312ToUTF8String, gb2312_piece, note, tag);
}

} // namespace

void bench::register_cases()
{
    add_text("120ch", line_120, "the 120-character display line, one call each; reference: iconv");
    add_text("mixed_4KiB", fill(mixed_sentences, std::size(mixed_sentences), 4096),
             "4 KiB of Chinese and ASCII; ours in pieces of at most 127 characters; reference: "
             "iconv on the whole text",
             "ours in pieces of ≤ 127 characters");
    const char *const ascii[] = {"Camera 7: motion in zone 3 at 12:04:55, clip saved as "
                                 "evt_000731.mp4 (2.1 MB). "};
    add_text("ascii_4KiB", fill(ascii, 1, 4096),
             "4 KiB of ASCII; ours in pieces of at most 127 characters; reference: iconv on the "
             "whole text",
             "ours in pieces of ≤ 127 characters");
}
