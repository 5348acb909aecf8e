// Drives every charset converter and classifier with random bytes and random sizes. Inputs
// and outputs live in heap buffers of exactly the size each call is given, so ASan reports
// any byte read or written outside them; the results are checked against their contracts.
#include <talo/charset.h>

#include "support/fuzz_input.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

void require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// A heap buffer of exactly n bytes (a valid, unreadable pointer when n is 0).
struct Exact {
    explicit Exact(int32_t n, const uint8_t *src = nullptr, size_t src_len = 0)
        : size(n > 0 ? n : 0), bytes(new uint8_t[static_cast<size_t>(size)])
    {
        if (src != nullptr)
            std::memcpy(bytes.get(), src, src_len);
    }
    char *text()
    {
        return reinterpret_cast<char *>(bytes.get());
    }
    int32_t size;
    std::unique_ptr<uint8_t[]> bytes;
};

struct Sizes {
    int32_t out_size;
    int32_t in_len;
    bool null_out;
    bool null_in;
};

Sizes pickSizes(support::fuzz_input &fdp, size_t input_size)
{
    Sizes s{};
    s.out_size = fdp.integral_in_range<int32_t>(-3, 600);
    const auto avail = static_cast<int32_t>(input_size);
    s.in_len = fdp.integral_in_range<int32_t>(-2, avail);
    const uint8_t flags = fdp.integral<uint8_t>();
    s.null_out = (flags & 0x0F) == 0;
    s.null_in = (flags & 0xF0) == 0;
    return s;
}

// Result of a text converter: within the output, ending in its NUL.
void checkText(const Exact &out, int32_t n)
{
    require(n >= 0 && n <= out.size);
    if (n > 0)
        require(out.bytes[static_cast<size_t>(n - 1)] == 0);
}

// Result of a UCS-2 converter: even, within the output, ending in the unit 0x0000.
void checkUnits(const Exact &out, int32_t n)
{
    require(n >= 0 && n <= out.size && n % 2 == 0);
    if (n > 0)
        require(out.bytes[static_cast<size_t>(n - 2)] == 0 &&
                out.bytes[static_cast<size_t>(n - 1)] == 0);
}

using LenConverter = int32_t (*)(uint8_t *, int32_t, const char *, int32_t);
using TextConverter = int32_t (*)(char *, int32_t, const char *, int32_t);

void runToUnits(LenConverter fn, const Sizes &s, const std::vector<uint8_t> &data)
{
    Exact in(static_cast<int32_t>(data.size()), data.data(), data.size());
    Exact out(s.out_size);
    const int32_t n = fn(s.null_out ? nullptr : out.bytes.get(), s.out_size,
                         s.null_in ? nullptr : in.text(), s.in_len);
    checkUnits(out, s.null_out ? 0 : n);
    if (s.null_out)
        require(n == 0);
}

void runToText(TextConverter fn, const Sizes &s, const std::vector<uint8_t> &data)
{
    Exact in(static_cast<int32_t>(data.size()), data.data(), data.size());
    Exact out(s.out_size);
    const int32_t n = fn(s.null_out ? nullptr : out.text(), s.out_size,
                         s.null_in ? nullptr : in.text(), s.in_len);
    checkText(out, s.null_out ? 0 : n);
    if (s.null_out)
        require(n == 0);
}

void runSingles(const std::vector<uint8_t> &data)
{
    // NUL-terminated forms: the terminator is the last byte of the buffer.
    Exact text(static_cast<int32_t>(data.size() + 1), data.data(), data.size());
    text.bytes[data.size()] = 0;
    const int32_t chars = charsetUTF8StringLen(text.text());
    require(chars >= 0 && static_cast<size_t>(chars) <= std::strlen(text.text()));

    uint8_t unit[2];
    const int32_t used = charsetUTF8ToUCS2(unit, text.text());
    require(used >= 1 && used <= 4);

    char utf8[3];
    const uint16_t value = data.size() >= 2 ? static_cast<uint16_t>(data[0] | data[1] << 8) : 0;
    const int32_t written = charsetUCS2ToUTF8(utf8, value);
    require(written >= 1 && written <= 3);
}

void runClassifiers(const Sizes &s, const std::vector<uint8_t> &data)
{
    Exact in(static_cast<int32_t>(data.size()), data.data(), data.size());
    const int32_t len = s.in_len;
    const char *p = s.null_in ? nullptr : in.text();
    require(isUTF8Bytes(p, len) <= 1 && isUTF8Bytes(p, len) >= 0);
    require(isGB2312Bytes(p, len) <= 1 && isGB2312Bytes(p, len) >= 0);
    // The single-character forms get the count of bytes after the first.
    if (len >= 1) {
        const int32_t u = isUTF8Byte(p, len - 1);
        require(u >= 0 && u <= 3);
        const int32_t g = isGB2312Byte(p, len - 1);
        require(g == 0 || g == 2);
    }
}

void runUcs2Inputs(const Sizes &s, const std::vector<uint8_t> &data)
{
    // With a length: exactly in_len bytes are there.
    const int32_t len = s.in_len > 0 ? s.in_len : 0;
    Exact in(len, data.data(), static_cast<size_t>(len));
    Exact out(s.out_size);
    const int32_t n = charsetUCS2ToUTF8String(s.null_out ? nullptr : out.text(), s.out_size,
                                              s.null_in ? nullptr : in.bytes.get(), s.in_len);
    checkText(out, s.null_out ? 0 : n);

    // Ended by 0x0000: the data rounded to whole units, then the terminator.
    const size_t even = data.size() & ~static_cast<size_t>(1);
    Exact units(static_cast<int32_t>(even + 2), data.data(), even);
    units.bytes[even] = 0;
    units.bytes[even + 1] = 0;
    Exact gb(s.out_size);
    const int32_t m = charsetUCS2ToGB2312String(s.null_out ? nullptr : gb.text(), s.out_size,
                                                s.null_in ? nullptr : units.bytes.get());
    checkText(gb, s.null_out ? 0 : m);
}

// Units decoded from GB2312 are ASCII or table characters, so they survive the way back.
void runGbRoundTrip(const std::vector<uint8_t> &data)
{
    std::vector<uint8_t> units(2 * data.size() + 2);
    const int32_t n = charsetGB2312ToUCS2String(units.data(), static_cast<int32_t>(units.size()),
                                                reinterpret_cast<const char *>(data.data()),
                                                static_cast<int32_t>(data.size()));
    if (n == 0)
        return;
    std::vector<char> gb(static_cast<size_t>(n) + 1);
    const int32_t m =
        charsetUCS2ToGB2312String(gb.data(), static_cast<int32_t>(gb.size()), units.data());
    std::vector<uint8_t> again(static_cast<size_t>(n));
    const int32_t k = charsetGB2312ToUCS2String(again.data(), static_cast<int32_t>(again.size()),
                                                gb.data(), m - 1);
    // Up to the first 0x0000 unit, which ends the text on the way back.
    int32_t end = 0;
    while (end < n - 2 &&
           (units[static_cast<size_t>(end)] | units[static_cast<size_t>(end) + 1]) != 0)
        end += 2;
    if (end == 0)
        return;
    require(k == end + 2);
    require(std::memcmp(again.data(), units.data(), static_cast<size_t>(end)) == 0);
}

// The one-pass UTF-8 to GB2312 conversion gives what its two documented stages give.
void runHubAgainstStages(const Sizes &s, const std::vector<uint8_t> &data)
{
    Exact in(static_cast<int32_t>(data.size()), data.data(), data.size());
    const char *src = s.null_in ? nullptr : in.text();
    Exact got(s.out_size);
    Exact want(s.out_size);
    if (got.size > 0) {
        std::memset(got.bytes.get(), 0x5A, static_cast<size_t>(got.size));
        std::memset(want.bytes.get(), 0x5A, static_cast<size_t>(want.size));
    }
    const int32_t n = charsetUTF8ToGB2312String(got.text(), s.out_size, src, s.in_len);
    uint8_t hub[256] = {};
    int32_t m = 0;
    if (charsetUTF8ToUCS2String(hub, sizeof hub, src, s.in_len) == 0) {
        if (s.out_size >= 1)
            want.bytes[0] = 0;
    } else {
        m = charsetUCS2ToGB2312String(want.text(), s.out_size, hub);
    }
    require(n == m);
    require(got.size == 0 ||
            std::memcmp(got.bytes.get(), want.bytes.get(), static_cast<size_t>(got.size)) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    support::fuzz_input fdp(data, size);
    const Sizes a = pickSizes(fdp, size);
    const Sizes b = pickSizes(fdp, size);
    const std::vector<uint8_t> bytes = fdp.remaining_bytes();
    // The lengths were chosen against the whole input; keep them within what is left.
    auto fit = [&](Sizes s) {
        if (s.in_len > static_cast<int32_t>(bytes.size()))
            s.in_len = static_cast<int32_t>(bytes.size());
        return s;
    };
    const Sizes sa = fit(a);
    const Sizes sb = fit(b);

    runSingles(bytes);
    runClassifiers(sa, bytes);
    runToUnits(charsetUTF8ToUCS2String, sa, bytes);
    runToUnits(charsetGB2312ToUCS2String, sb, bytes);
    runToText(charsetUTF8ToGB2312String, sa, bytes);
    runToText(charsetGB2312ToUTF8String, sb, bytes);
    runUcs2Inputs(sb, bytes);
    runGbRoundTrip(bytes);
    runHubAgainstStages(sb, bytes);
    return 0;
}
