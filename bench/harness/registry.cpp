// The case list, the output check and the kernel mode shared by every bench program.
#include "bench/harness/bench.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace bench {

namespace {

// Built on first use, so it exists whenever add is first called. The vector may move its elements
// when it grows: the timed main keeps references to cases, so every add must come before the first
// such reference is taken.
std::vector<bench_case> &registry()
{
    static std::vector<bench_case> list;
    return list;
}

// The length test rejects a bare "ref_": "ref_x" passes, "ref_" and "reference" do not.
bool valid_side_name(const std::string &name)
{
    return name == "ours" || (name.size() > 4 && name.compare(0, 4, "ref_") == 0);
}

// Whether c runs where the program runs.
bool runs_on(const bench_case &c, target where)
{
    // host_only holds the reason as text, and an empty string means the case runs everywhere.
    return where == target::host || c.host_only.empty();
}

// "--name=value" gives value; anything else gives nullptr.
const char *option_value(const char *arg, const char *name)
{
    const std::size_t n = std::strlen(name);
    // Once the first n characters match, arg has at least n of them, so arg[n] is at worst its
    // terminator. With the name "--calls", "--calls=5" gives "5", while "--calls" alone gives
    // nullptr.
    if (std::strncmp(arg, name, n) != 0 || arg[n] != '=')
        return nullptr;
    return arg + n + 1;
}

int run_kernel(std::string_view which, long calls, target where)
{
    // Without a slash, the whole text becomes the case name and the side name stays empty. As add
    // accepts no empty side name, the search then ends at the "no kernel" message.
    const std::size_t slash = which.find('/');
    const std::string_view case_name = which.substr(0, slash);
    const std::string_view side_name =
        slash == std::string_view::npos ? std::string_view{} : which.substr(slash + 1);
    for (const bench_case &c : cases()) {
        if (c.name != case_name)
            continue;
        if (!runs_on(c, where)) {
            std::fprintf(stderr, "%s runs on the host only: %s\n", c.name.c_str(),
                         c.host_only.c_str());
            return 2;
        }
        for (const side &s : c.sides) {
            if (s.name != side_name)
                continue;
            // Checking before the counted region keeps fixture setup and the comparison runs out
            // of it. It also means that a case whose output is wrong is never counted.
            if (!check_case(c))
                return 1;
            keep(s.kernel().data()); // warm-up: lazy binding, first touch of the buffers
            bench_counting_begins();
            for (long i = 0; i < calls; ++i)
                keep(s.kernel().data());
            bench_counting_ends();
            return 0;
        }
    }
    std::fprintf(stderr, "no kernel %.*s (see --list)\n", static_cast<int>(which.size()),
                 which.data());
    return 2;
}

} // namespace

void add(bench_case c)
{
    // The empty test must come first, since front() on an empty vector is undefined. A slash in a
    // case name would break run_kernel, which splits "<case>/<side>" at the first one.
    if (c.sides.empty() || c.sides.front().name != "ours" || c.units <= 0 ||
        c.name.find('/') != std::string::npos) {
        std::fprintf(stderr, "bench case %s: needs \"ours\" first, no '/' and units > 0\n",
                     c.name.c_str());
        std::abort();
    }
    for (const side &s : c.sides) {
        // The first side is recognised by its address. It is the baseline of check_case, so it can
        // be neither a bound nor left out of the comparison.
        if (!valid_side_name(s.name) || (&s == &c.sides.front() && (s.bound || !s.compared))) {
            std::fprintf(stderr,
                         "bench case %s: side %s is neither ours nor ref_<name>, or ours is "
                         "marked as a bound or as not compared\n",
                         c.name.c_str(), s.name.c_str());
            std::abort();
        }
    }
    registry().push_back(std::move(c));
}

const std::vector<bench_case> &cases()
{
    return registry();
}

bool check_case(const bench_case &c, std::vector<double> *deviations)
{
    // Copied, because a kernel returns only a view, and a later kernel may write over the buffer
    // behind it.
    const std::string ours(c.sides.front().kernel());
    // One entry per side, so that a side's index finds its deviation. Ours and the sides that are
    // not compared by deviation keep 0.
    if (deviations != nullptr)
        deviations->assign(c.sides.size(), 0);
    bool ok = true;
    for (std::size_t i = 1; i < c.sides.size(); ++i) {
        const side &s = c.sides[i];
        // Called before the skip below, so bounds and uncompared sides run once as well.
        const std::string_view theirs = s.kernel();
        if (s.bound || !s.compared)
            continue;
        if (c.deviation) {
            const double d = c.deviation(ours, theirs);
            if (deviations != nullptr)
                (*deviations)[i] = d;
            // Written as a negated <= so that a NaN deviation fails; d > max_deviation would let
            // it through.
            if (!(d <= c.max_deviation)) {
                std::fprintf(stderr, "%s/%s: deviation %g from ours exceeds %g\n", c.name.c_str(),
                             s.name.c_str(), d, c.max_deviation);
                ok = false;
            }
        } else if (theirs != ours) {
            std::fprintf(stderr, "%s/%s: output differs from ours (%zu and %zu bytes)\n",
                         c.name.c_str(), s.name.c_str(), theirs.size(), ours.size());
            ok = false;
        }
    }
    return ok;
}

void release_cases()
{
    // Destroys the fixtures that the sides' closures own while main is still running, not during
    // static destruction. References obtained through cases() are invalid afterwards.
    registry().clear();
}

void fail(const std::string &what)
{
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    // _Exit need not write out buffered output, so it is flushed first.
    std::fflush(nullptr);
    // No destructors: a fixture may be half made, or other threads of it still running.
    std::_Exit(1);
}

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed)
{
    std::vector<std::uint8_t> v(n);
    // Zero would stay zero through every shift and xor below, so seed 0 gives the same bytes as
    // seed 1.
    std::uint32_t x = seed == 0 ? 1 : seed;
    for (std::size_t i = 0; i < n; i += 4) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // The last step copies only what is left: for n = 10 the copies are 4, 4 and 2 bytes.
        std::memcpy(v.data() + i, &x, n - i < 4 ? n - i : 4);
    }
    return v;
}

double max_sample_difference(std::string_view ours, std::string_view ref)
{
    // Infinity exceeds any finite max_deviation, so outputs of different lengths fail the check.
    if (ours.size() != ref.size())
        return std::numeric_limits<double>::infinity();
    double worst = 0;
    for (std::size_t i = 0; i + 1 < ours.size(); i += 2) {
        std::int16_t a, b;
        std::memcpy(&a, ours.data() + i, 2);
        std::memcpy(&b, ref.data() + i, 2);
        // Widened before subtracting; the extremes 32767 and -32768 give 65535, which a 16-bit
        // result could not hold.
        worst = std::max(worst, std::fabs(static_cast<double>(a) - static_cast<double>(b)));
    }
    return worst;
}

const char *unit_name(unit u)
{
    switch (u) {
    case unit::byte: return "byte";
    case unit::sample: return "sample";
    case unit::character: return "character";
    case unit::frame: return "frame";
    case unit::item: return "item";
    }
    return "item";
}

// Returns an exit status, or -1 when no kernel mode option was given, which tells the caller to
// carry on its own way. Arguments are taken in order: the first --list, --notes, --parts or
// --check ends the call, even after a --kernel.
int run_kernel_mode(int argc, char **argv, target where)
{
    const char *kernel = nullptr;
    long calls = -1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--list") == 0) {
            for (const bench_case &c : cases()) {
                if (!runs_on(c, where))
                    continue;
                for (const side &s : c.sides)
                    std::printf("%s/%s %s %lld%s%s%s\n", c.name.c_str(), s.name.c_str(),
                                unit_name(c.counted_in), static_cast<long long>(c.units),
                                s.bound ? " bound" : "", s.compared ? "" : " uncompared",
                                c.threaded ? " threaded" : "");
            }
            return 0;
        }
        // Lists host-only cases on every target, with their reason in the last column.
        if (std::strcmp(argv[i], "--notes") == 0) {
            for (const bench_case &c : cases())
                std::printf("%s\t%s\t%s\t%s\n", c.name.c_str(), c.tag.c_str(), c.note.c_str(),
                            c.host_only.c_str());
            return 0;
        }
        if (std::strcmp(argv[i], "--parts") == 0) {
            for (const bench_case &c : cases()) {
                if (!runs_on(c, where))
                    continue;
                for (const part &p : c.parts)
                    std::printf("%s\t%s\t%s\t%s\t%d\n", c.name.c_str(), p.name.c_str(),
                                p.functions.c_str(), p.within.c_str(), p.excluded ? 1 : 0);
            }
            return 0;
        }
        if (std::strcmp(argv[i], "--check") == 0) {
            bool ok = true;
            for (const bench_case &c : cases()) {
                if (runs_on(c, where))
                    ok = check_case(c) && ok;
                else
                    std::fprintf(stderr, "%s: not run here, host only: %s\n", c.name.c_str(),
                                 c.host_only.c_str());
            }
            return ok ? 0 : 1;
        }
        if (const char *v = option_value(argv[i], "--kernel"))
            kernel = v;
        else if (const char *v = option_value(argv[i], "--calls"))
            calls = std::strtol(v, nullptr, 10);
    }
    if (kernel == nullptr)
        return -1;
    // -1 stands for a missing --calls, and negative values are refused with it. Zero is accepted
    // and leaves the counted region without kernel calls.
    if (calls < 0) {
        std::fprintf(stderr, "--kernel needs --calls=N\n");
        return 2;
    }
    return run_kernel(kernel, calls, where);
}

} // namespace bench

// Out of line, and different, so that neither is folded into the other or into its caller:
// each is a call of its own name in qemu's trace.
namespace {
// Volatile so that the stores are kept although nothing reads the value.
volatile int counting = 0;
} // namespace

extern "C" __attribute__((noinline)) void bench_counting_begins()
{
    counting = 1;
}

extern "C" __attribute__((noinline)) void bench_counting_ends()
{
    counting = 2;
}
