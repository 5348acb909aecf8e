// The main of the timed bench programs: every side of every case becomes one Google
// Benchmark, "<case>/<side>", with the case's units per second as its rate. The outputs are
// checked before anything is timed; a reference that disagrees stops the program.
#include "bench/harness/bench.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

void run_side(benchmark::State &state, const bench::bench_case &c, const bench::side &s,
              double deviation)
{
    for (auto _ : state)
        bench::keep(s.kernel().data());
    const auto done = static_cast<double>(state.iterations()) * static_cast<double>(c.units);
    if (c.counted_in == bench::unit::byte)
        state.SetBytesProcessed(static_cast<std::int64_t>(done));
    else
        state.SetItemsProcessed(static_cast<std::int64_t>(done));
    state.counters["units_per_call"] = static_cast<double>(c.units);
    if (c.deviation && !s.bound && s.name != "ours")
        state.counters["max_deviation"] = deviation;
    state.SetLabel(bench::unit_name(c.counted_in));
}

} // namespace

int main(int argc, char **argv)
{
    bench::register_cases();
    const int status = bench::run_kernel_mode(argc, argv);
    if (status >= 0)
        return status;
    if (!bench::check_cases())
        return 1;
    for (const bench::bench_case &c : bench::cases()) {
        const std::string ours(c.sides.front().kernel());
        for (const bench::side &s : c.sides) {
            const double deviation = c.deviation ? c.deviation(ours, s.kernel()) : 0;
            benchmark::RegisterBenchmark(
                (c.name + "/" + s.name).c_str(),
                [&c, &s, deviation](benchmark::State &state) { run_side(state, c, s, deviation); });
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
