// UTF-8 <-> GB2312 of a short mixed Chinese and ASCII text, ours against glibc iconv.
#include <talo/charset.h>

#include <benchmark/benchmark.h>

#include "support/iconv_converter.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// 120 characters: 46 hanzi and punctuation, 74 ASCII; every one of them is in GB2312.
const std::string utf8_text = "前门摄像机 IPC-3 于 08:15 检测到人脸，相似度 92%，已布防。"
                              "Front door camera IPC-3 saw a face at 08:15, score 92%. "
                              "告警已上报至管理平台，请值班人员尽快去确认现场情况。";

using out_buffer = std::array<char, 512>;

std::string our_gb2312()
{
    out_buffer out{};
    const int32_t n =
        charsetUTF8ToGB2312String(out.data(), static_cast<int32_t>(out.size()), utf8_text.data(),
                                  static_cast<int32_t>(utf8_text.size()));
    return std::string(out.data(), n > 0 ? static_cast<size_t>(n - 1) : 0);
}

const std::string gb2312_text = our_gb2312();

// The reference converts into the same buffer and writes the same NUL our converters write;
// its descriptor is opened outside the timed loop.
std::size_t iconv_into(support::iconv_converter &cd, const std::string &in, out_buffer &out)
{
    const long n = cd.convert_into(in, out.data(), out.size() - 1);
    if (n < 0)
        return 0;
    out[static_cast<std::size_t>(n)] = '\0';
    return static_cast<std::size_t>(n) + 1;
}

template <typename Fn>
void run(benchmark::State &state, const std::string &in, const std::string &want, Fn convert)
{
    out_buffer out{};
    const size_t n = convert(out);
    if (n == 0 || std::string(out.data(), n - 1) != want) {
        state.SkipWithError("conversion does not give the expected text");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(convert(out));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(in.size()));
}

void utf8_to_gb_ours(benchmark::State &state)
{
    run(state, utf8_text, gb2312_text, [](out_buffer &out) {
        return static_cast<size_t>(
            charsetUTF8ToGB2312String(out.data(), static_cast<int32_t>(out.size()),
                                      utf8_text.data(), static_cast<int32_t>(utf8_text.size())));
    });
}

void utf8_to_gb_iconv(benchmark::State &state)
{
    support::iconv_converter cd("GB2312", "UTF-8");
    if (!cd.ok())
        return state.SkipWithError("iconv_open failed");
    run(state, utf8_text, gb2312_text,
        [&](out_buffer &out) { return iconv_into(cd, utf8_text, out); });
}

void gb_to_utf8_ours(benchmark::State &state)
{
    run(state, gb2312_text, utf8_text, [](out_buffer &out) {
        return static_cast<size_t>(charsetGB2312ToUTF8String(
            out.data(), static_cast<int32_t>(out.size()), gb2312_text.data(),
            static_cast<int32_t>(gb2312_text.size())));
    });
}

void gb_to_utf8_iconv(benchmark::State &state)
{
    support::iconv_converter cd("UTF-8", "GB2312");
    if (!cd.ok())
        return state.SkipWithError("iconv_open failed");
    run(state, gb2312_text, utf8_text,
        [&](out_buffer &out) { return iconv_into(cd, gb2312_text, out); });
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::RegisterBenchmark("utf8_to_gb2312_120ch/ours", utf8_to_gb_ours);
    benchmark::RegisterBenchmark("utf8_to_gb2312_120ch/ref_iconv", utf8_to_gb_iconv);
    benchmark::RegisterBenchmark("gb2312_to_utf8_120ch/ours", gb_to_utf8_ours);
    benchmark::RegisterBenchmark("gb2312_to_utf8_120ch/ref_iconv", gb_to_utf8_iconv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
