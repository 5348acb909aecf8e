// Drives every charset converter and classifier with random bytes and random sizes. Inputs
// and outputs live in heap buffers of exactly the size each call is given, so ASan reports
// any byte read or written outside them; the results are checked against their contracts.
#include <talo/charset.h>

#include "support/exact_buffer.h"
#include "support/fuzz_input.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

void require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

using support::exact_buffer;

// An input or output of exactly n bytes (a valid pointer that must not be touched when n is
// 0 or less), holding a copy of the first copied bytes of src.
exact_buffer exact(int32_t n, const uint8_t *src = nullptr, size_t copied = 0)
{
    exact_buffer b(n > 0 ? static_cast<size_t>(n) : 0);
    if (copied != 0)
        std::memcpy(b.address(), src, copied);
    return b;
}

char *text_of(exact_buffer &b)
{
    return reinterpret_cast<char *>(b.address());
}

int32_t size_of(const exact_buffer &b)
{
    return static_cast<int32_t>(b.size());
}

struct size_choice {
    int32_t out_size;
    int32_t in_len;
    bool null_out;
    bool null_in;
};

size_choice pick_sizes(support::fuzz_input &fdp, size_t input_size)
{
    size_choice s{};
    s.out_size = fdp.integral_in_range<int32_t>(-3, 600);
    const auto avail = static_cast<int32_t>(input_size);
    s.in_len = fdp.integral_in_range<int32_t>(-2, avail);
    const uint8_t flags = fdp.integral<uint8_t>();
    s.null_out = (flags & 0x0F) == 0;
    s.null_in = (flags & 0xF0) == 0;
    return s;
}

// Result of a text converter: within the output, ending in its NUL.
void check_text(exact_buffer &out, int32_t n)
{
    require(n >= 0 && n <= size_of(out));
    if (n > 0)
        require(out.address()[static_cast<size_t>(n - 1)] == 0);
}

// Result of a UCS-2 converter: even, within the output, ending in the unit 0x0000.
void check_units(exact_buffer &out, int32_t n)
{
    require(n >= 0 && n <= size_of(out) && n % 2 == 0);
    if (n > 0)
        require(out.address()[static_cast<size_t>(n - 2)] == 0 &&
                out.address()[static_cast<size_t>(n - 1)] == 0);
}

using to_units_fn = int32_t (*)(uint8_t *, int32_t, const char *, int32_t);
using to_text_fn = int32_t (*)(char *, int32_t, const char *, int32_t);

void run_to_units(to_units_fn fn, const size_choice &s, const std::vector<uint8_t> &data)
{
    exact_buffer in = exact(static_cast<int32_t>(data.size()), data.data(), data.size());
    exact_buffer out = exact(s.out_size);
    const int32_t n = fn(s.null_out ? nullptr : out.address(), s.out_size,
                         s.null_in ? nullptr : text_of(in), s.in_len);
    check_units(out, s.null_out ? 0 : n);
    if (s.null_out)
        require(n == 0);
}

void run_to_text(to_text_fn fn, const size_choice &s, const std::vector<uint8_t> &data)
{
    exact_buffer in = exact(static_cast<int32_t>(data.size()), data.data(), data.size());
    exact_buffer out = exact(s.out_size);
    const int32_t n = fn(s.null_out ? nullptr : text_of(out), s.out_size,
                         s.null_in ? nullptr : text_of(in), s.in_len);
    check_text(out, s.null_out ? 0 : n);
    if (s.null_out)
        require(n == 0);
}

void run_singles(const std::vector<uint8_t> &data)
{
    // NUL-terminated forms: the terminator is the last byte of the buffer.
    exact_buffer text = exact(static_cast<int32_t>(data.size() + 1), data.data(), data.size());
    text.address()[data.size()] = 0;
    const int32_t chars = charsetUTF8StringLen(text_of(text));
    require(chars >= 0 && static_cast<size_t>(chars) <= std::strlen(text_of(text)));

    uint8_t unit[2];
    const int32_t used = charsetUTF8ToUCS2(unit, text_of(text));
    require(used >= 1 && used <= 4);

    char utf8[3];
    const uint16_t value = data.size() >= 2 ? static_cast<uint16_t>(data[0] | data[1] << 8) : 0;
    const int32_t written = charsetUCS2ToUTF8(utf8, value);
    require(written >= 1 && written <= 3);
}

void run_classifiers(const size_choice &s, const std::vector<uint8_t> &data)
{
    exact_buffer in = exact(static_cast<int32_t>(data.size()), data.data(), data.size());
    const int32_t len = s.in_len;
    const char *p = s.null_in ? nullptr : text_of(in);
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

void run_ucs2_inputs(const size_choice &s, const std::vector<uint8_t> &data)
{
    // With a length: exactly in_len bytes are there.
    const int32_t len = s.in_len > 0 ? s.in_len : 0;
    exact_buffer in = exact(len, data.data(), static_cast<size_t>(len));
    exact_buffer out = exact(s.out_size);
    const int32_t n = charsetUCS2ToUTF8String(s.null_out ? nullptr : text_of(out), s.out_size,
                                              s.null_in ? nullptr : in.address(), s.in_len);
    check_text(out, s.null_out ? 0 : n);

    // Ended by 0x0000: the data rounded to whole units, then the terminator.
    const size_t even = data.size() & ~static_cast<size_t>(1);
    exact_buffer units = exact(static_cast<int32_t>(even + 2), data.data(), even);
    units.address()[even] = 0;
    units.address()[even + 1] = 0;
    exact_buffer gb = exact(s.out_size);
    const int32_t m = charsetUCS2ToGB2312String(s.null_out ? nullptr : text_of(gb), s.out_size,
                                                s.null_in ? nullptr : units.address());
    check_text(gb, s.null_out ? 0 : m);
}

// Units decoded from GB2312 are ASCII or table characters, so they survive the way back.
void run_gb_round_trip(const std::vector<uint8_t> &data)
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
void run_hub_against_stages(const size_choice &s, const std::vector<uint8_t> &data)
{
    exact_buffer in = exact(static_cast<int32_t>(data.size()), data.data(), data.size());
    const char *src = s.null_in ? nullptr : text_of(in);
    exact_buffer got = exact(s.out_size);
    exact_buffer want = exact(s.out_size);
    if (size_of(got) > 0) {
        std::memset(got.address(), 0x5A, static_cast<size_t>(size_of(got)));
        std::memset(want.address(), 0x5A, static_cast<size_t>(size_of(want)));
    }
    const int32_t n = charsetUTF8ToGB2312String(text_of(got), s.out_size, src, s.in_len);
    uint8_t hub[256] = {};
    int32_t m = 0;
    if (charsetUTF8ToUCS2String(hub, sizeof hub, src, s.in_len) == 0) {
        if (s.out_size >= 1)
            want.address()[0] = 0;
    } else {
        m = charsetUCS2ToGB2312String(text_of(want), s.out_size, hub);
    }
    require(n == m);
    require(size_of(got) == 0 ||
            std::memcmp(got.address(), want.address(), static_cast<size_t>(size_of(got))) == 0);
}

// The one-pass GB2312 to UTF-8 conversion gives what its two documented stages give.
void run_gb_hub_against_stages(const size_choice &s, const std::vector<uint8_t> &data)
{
    exact_buffer in = exact(static_cast<int32_t>(data.size()), data.data(), data.size());
    const char *src = s.null_in ? nullptr : text_of(in);
    exact_buffer got = exact(s.out_size);
    exact_buffer want = exact(s.out_size);
    if (size_of(got) > 0) {
        std::memset(got.address(), 0x5A, static_cast<size_t>(size_of(got)));
        std::memset(want.address(), 0x5A, static_cast<size_t>(size_of(want)));
    }
    const int32_t n = charsetGB2312ToUTF8String(text_of(got), s.out_size, src, s.in_len);
    uint8_t hub[256] = {};
    int32_t m = 0;
    const int32_t units = charsetGB2312ToUCS2String(hub, sizeof hub, src, s.in_len);
    if (units == 0) {
        if (s.out_size >= 1)
            want.address()[0] = 0;
    } else {
        m = charsetUCS2ToUTF8String(text_of(want), s.out_size, hub, units);
    }
    require(n == m);
    require(size_of(got) == 0 ||
            std::memcmp(got.address(), want.address(), static_cast<size_t>(size_of(got))) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    support::fuzz_input fdp(data, size);
    const size_choice a = pick_sizes(fdp, size);
    const size_choice b = pick_sizes(fdp, size);
    const std::vector<uint8_t> bytes = fdp.remaining_bytes();
    // The lengths were chosen against the whole input; keep them within what is left.
    auto fit = [&](size_choice s) {
        if (s.in_len > static_cast<int32_t>(bytes.size()))
            s.in_len = static_cast<int32_t>(bytes.size());
        return s;
    };
    const size_choice sa = fit(a);
    const size_choice sb = fit(b);

    run_singles(bytes);
    run_classifiers(sa, bytes);
    run_to_units(charsetUTF8ToUCS2String, sa, bytes);
    run_to_units(charsetGB2312ToUCS2String, sb, bytes);
    run_to_text(charsetUTF8ToGB2312String, sa, bytes);
    run_to_text(charsetGB2312ToUTF8String, sb, bytes);
    run_ucs2_inputs(sb, bytes);
    run_gb_round_trip(bytes);
    run_hub_against_stages(sb, bytes);
    run_gb_hub_against_stages(sa, bytes);
    return 0;
}
