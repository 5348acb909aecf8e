// UTF-8 <-> GB2312 of a short mixed Chinese and ASCII text, ours against glibc iconv.
#include <talo/charset.h>

#include <benchmark/benchmark.h>
#include <iconv.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// 120 characters: 46 hanzi and punctuation, 74 ASCII; every one of them is in GB2312.
const std::string kUtf8 = "前门摄像机 IPC-3 于 08:15 检测到人脸，相似度 92%，已布防。"
                          "Front door camera IPC-3 saw a face at 08:15, score 92%. "
                          "告警已上报至管理平台，请值班人员尽快去确认现场情况。";

using OutBuffer = std::array<char, 512>;

std::string ourGb2312()
{
    OutBuffer out{};
    const int32_t n = charsetUTF8ToGB2312String(out.data(), static_cast<int32_t>(out.size()),
                                                kUtf8.data(), static_cast<int32_t>(kUtf8.size()));
    return std::string(out.data(), n > 0 ? static_cast<size_t>(n - 1) : 0);
}

const std::string kGb2312 = ourGb2312();

// One iconv descriptor opened outside the timed loop; each conversion starts from the
// initial state and writes the same NUL our converters write.
class Iconv {
  public:
    Iconv(const char *to, const char *from) : cd_(iconv_open(to, from)) {}
    ~Iconv()
    {
        if (ok())
            iconv_close(cd_);
    }
    Iconv(const Iconv &) = delete;
    Iconv &operator=(const Iconv &) = delete;
    bool ok() const
    {
        return cd_ != reinterpret_cast<iconv_t>(-1);
    }

    size_t convert(const std::string &in, OutBuffer &out)
    {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        char *src = const_cast<char *>(in.data());
        size_t src_left = in.size();
        char *dst = out.data();
        size_t dst_left = out.size() - 1;
        if (iconv(cd_, &src, &src_left, &dst, &dst_left) == static_cast<size_t>(-1))
            return 0;
        *dst = '\0';
        return out.size() - dst_left;
    }

  private:
    iconv_t cd_;
};

template <typename Fn>
void run(benchmark::State &state, const std::string &in, const std::string &want, Fn convert)
{
    OutBuffer out{};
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

void utf8ToGbOurs(benchmark::State &state)
{
    run(state, kUtf8, kGb2312, [](OutBuffer &out) {
        return static_cast<size_t>(
            charsetUTF8ToGB2312String(out.data(), static_cast<int32_t>(out.size()), kUtf8.data(),
                                      static_cast<int32_t>(kUtf8.size())));
    });
}

void utf8ToGbIconv(benchmark::State &state)
{
    Iconv cd("GB2312", "UTF-8");
    if (!cd.ok())
        return state.SkipWithError("iconv_open failed");
    run(state, kUtf8, kGb2312, [&](OutBuffer &out) { return cd.convert(kUtf8, out); });
}

void gbToUtf8Ours(benchmark::State &state)
{
    run(state, kGb2312, kUtf8, [](OutBuffer &out) {
        return static_cast<size_t>(
            charsetGB2312ToUTF8String(out.data(), static_cast<int32_t>(out.size()), kGb2312.data(),
                                      static_cast<int32_t>(kGb2312.size())));
    });
}

void gbToUtf8Iconv(benchmark::State &state)
{
    Iconv cd("UTF-8", "GB2312");
    if (!cd.ok())
        return state.SkipWithError("iconv_open failed");
    run(state, kGb2312, kUtf8, [&](OutBuffer &out) { return cd.convert(kGb2312, out); });
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::RegisterBenchmark("utf8_to_gb2312_120ch/ours", utf8ToGbOurs);
    benchmark::RegisterBenchmark("utf8_to_gb2312_120ch/ref_iconv", utf8ToGbIconv);
    benchmark::RegisterBenchmark("gb2312_to_utf8_120ch/ours", gbToUtf8Ours);
    benchmark::RegisterBenchmark("gb2312_to_utf8_120ch/ref_iconv", gbToUtf8Iconv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
