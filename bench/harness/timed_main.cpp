// The main of the timed bench programs: every side of every case becomes one Google
// Benchmark, "<case>/<side>", with the case's units per second as its rate over wall-clock
// time (several cases hand work to other threads or processes and sleep while they wait).
// A case's outputs are checked when the first of its sides runs, before anything of it is
// timed, so only the cases a filter selects set up their fixtures; a reference that
// disagrees stops the program.
#include "bench/harness/bench.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// Each side's deviation from ours, per case, from the check before the case's first timing.
const std::vector<double> &checked(const bench::bench_case &c)
{
    static std::map<const bench::bench_case *, std::vector<double>> done;
    const auto found = done.find(&c);
    if (found != done.end())
        return found->second;
    std::vector<double> deviations;
    if (!bench::check_case(c, &deviations))
        bench::fail(c.name + ": a reference disagrees with ours");
    return done.emplace(&c, std::move(deviations)).first->second;
}

void run_side(benchmark::State &state, const bench::bench_case &c, std::size_t index)
{
    const double deviation = checked(c)[index];
    const bench::side &s = c.sides[index];
    for (auto _ : state)
        bench::keep(s.kernel().data());
    const auto done = static_cast<double>(state.iterations()) * static_cast<double>(c.units);
    if (c.counted_in == bench::unit::byte)
        state.SetBytesProcessed(static_cast<std::int64_t>(done));
    else
        state.SetItemsProcessed(static_cast<std::int64_t>(done));
    state.counters["units_per_call"] = static_cast<double>(c.units);
    if (c.deviation && !s.bound && s.compared && index != 0)
        state.counters["max_deviation"] = deviation;
    state.SetLabel(bench::unit_name(c.counted_in));
}

} // namespace

int main(int argc, char **argv)
{
    bench::register_cases();
    const int status = bench::run_kernel_mode(argc, argv, bench::target::host);
    if (status >= 0) {
        bench::release_cases();
        return status;
    }
    for (const bench::bench_case &c : bench::cases()) {
        for (std::size_t i = 0; i < c.sides.size(); ++i) {
            benchmark::RegisterBenchmark(
                (c.name + "/" + c.sides[i].name).c_str(),
                [&c, i](benchmark::State &state) { run_side(state, c, i); })
                ->UseRealTime();
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench::release_cases();
    return 0;
}
