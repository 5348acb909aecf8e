// The form every benchmark program of bench/ takes.
//
// A program is one bench/<component>_bench.cpp that defines bench::register_cases() and
// adds its cases there. A case is one piece of work on a fixed input, done by our function
// ("ours") and by one or more references ("ref_<reference>") that a user would otherwise
// pick. Each side is a kernel: a function that does the work once and returns a view of what
// it produced. Before anything is timed or counted, every reference's output is compared
// with ours (identical unless the case measures a deviation), so a ratio always compares
// two ways of getting the same result; a reference that cannot give our bytes is marked
// and not compared, and the case compares ours with a reference of our own instead.
//
// The shared main (harness/timed_main.cpp) times the sides with Google Benchmark, as
// "<case>/ours" and "<case>/ref_<reference>", with the case's units per second. The kernel
// main (harness/kernel_main.cpp, also built into the timed program) runs one side's kernel a
// given number of times without any timing framework; scripts/bench --arm runs that under
// qemu-arm and counts the ARM instructions it executes per unit.
#ifndef BENCH_HARNESS_BENCH_H
#define BENCH_HARNESS_BENCH_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// What a case's work is counted in; the table shows rates and ARM costs per unit.
enum class unit { byte, sample, character, frame, item };

// One implementation of a case. kernel does the work once, on the case's input, and
// returns a view of its output (valid until the next call). A kernel restores its own input
// first when it works in place, so every call does the same work.
struct side {
    std::string name; // "ours" or "ref_<reference>"
    std::function<std::string_view()> kernel;
    // A bound is not a replacement: it does the least work the result could cost (reading the
    // input, say) and its output is not compared with ours.
    bool bound = false;
    // False for a reference that does the same work as ours but cannot give our bytes: it
    // rounds its own way (OpenCV's resizes) or computes another code of the same kind (zlib's
    // crc32 against the bus's CRC-32/BZIP2). Its output is not compared; the case then checks
    // ours against a reference of our own, its note says what this one computes, and the page
    // marks it.
    bool compared = true;
};

// A part of ours that scripts/bench --arm counts on its own: the instructions run while a
// function whose (demangled) name matches `functions` is the innermost function of any
// part on the call stack, and, when `within` is set, a function matching it is further
// out. What no part takes is the rest of the case's work. An excluded part is work of the
// host stand-ins that the camera does not do on its CPU (the NPU emulator's invoke, the
// copy that emulates a cache flush): the page shows it, and the case's figure leaves it out.
struct part {
    std::string name;
    std::string functions; // a regular expression (Python's), searched in the name
    std::string within;    // optional, the same
    bool excluded = false;
};

// The deviation of a reference's output from ours; 0 means identical.
using deviation_fn = std::function<double(std::string_view ours, std::string_view ref)>;

struct bench_case {
    std::string name; // "<what>_<size>", e.g. "crc16_4KiB"; no '/'
    unit counted_in = unit::byte;
    std::int64_t units = 0;  // units of work per kernel call
    std::string note;        // one line for the page: the input, how ours is called, the references
    std::string tag;         // optional: a few words shown beside the name in the table
    std::vector<side> sides; // sides[0] is ours
    // Set for cases whose reference computes the same thing another way (float against fixed
    // point): the largest deviation is reported beside the time and must not exceed
    // max_deviation. Unset, outputs must be identical.
    deviation_fn deviation;
    double max_deviation = 0;
    // Set for a case that cannot run under qemu-user in the cross builds, with the reason
    // ("needs netlink, which qemu-user does not translate"): the kernel main leaves it out of
    // --list, --check and --kernel, and the page says so in its ARM columns.
    std::string host_only;
    // Set for a case whose sides hand work to other threads of the program. Which thread
    // runs when, and so how often a lock is tried or a wait finds its event already there,
    // depends on timing; scripts/bench --arm counts such a case with all its threads on one
    // CPU, each running until it blocks, and only between bench_counting_begins() and
    // bench_counting_ends() (around the counted calls), so that its counts repeat.
    bool threaded = false;
    // Parts of ours counted apart under qemu-arm, in the order the page lists them.
    std::vector<part> parts;
};

// Adds a case to the program; called from register_cases().
void add(bench_case c);

// Defined by each bench program: adds its cases.
void register_cases();

// Largest absolute difference between two outputs read as int16 samples in host order.
double max_sample_difference(std::string_view ours, std::string_view ref);

// n bytes from a fixed seed, cheap to make (xorshift32, four bytes a step): start-up work is
// counted in every ARM run, so fixtures should not cost much more than the kernels.
std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed = 0x5eed);

// A view of any trivially copyable result, for kernels that return a single value.
template <typename T> std::string_view bytes_of(const T &value)
{
    return {reinterpret_cast<const char *>(&value), sizeof value};
}

// A fixture made on first use, by the first kernel call (the output check, before anything
// is timed or counted). Set-up that starts threads or processes or costs much more than a
// call then happens only for the case that runs, and never for a host-only case that is
// left out. Kernels capture the shared_ptr and call get(); one thread calls them.
template <typename T> class lazy {
public:
    explicit lazy(std::function<std::unique_ptr<T>()> make) : make_(std::move(make)) {}

    T &get()
    {
        if (!value_)
            value_ = make_();
        return *value_;
    }

private:
    std::function<std::unique_ptr<T>()> make_;
    std::unique_ptr<T> value_;
};

// Prints "bench: <what>" to stderr and ends the program at once with status 1, from any
// thread and without running destructors: for a fixture that cannot be set up and for a
// kernel whose work failed (a lost message, a refused call), which must not be timed as if
// it had succeeded. Child processes a fixture starts must end with the program themselves.
[[noreturn]] void fail(const std::string &what);

// Keeps the compiler from dropping or hoisting work whose result nothing reads.
template <typename T> inline void keep(const T &value)
{
    asm volatile("" : : "r,m"(value) : "memory");
}

// The registered cases, for the mains.
const std::vector<bench_case> &cases();

// Runs every side of c once and compares the references with ours; prints each mismatch to
// stderr. Returns false when any reference disagrees. deviations, when given, gets each
// side's deviation from ours (0 where the case has no deviation function).
bool check_case(const bench_case &c, std::vector<double> *deviations = nullptr);

// Where the program runs: on the build host (the timed main) or under qemu-user (the kernel
// main of the cross builds), where host-only cases are left out.
enum class target { host, emulated };

// Handles the kernel-mode arguments, shared by both mains:
//   --list                    one line per side that runs here: "<case>/<side> <unit>
//                             <units per call>", then "bound", "uncompared" and
//                             "threaded" where they hold
//   --notes                   one line per case: "<case>\t<tag>\t<note>\t<host_only>"
//   --parts                   one line per part: "<case>\t<name>\t<functions>\t<within>\t
//                             <1 when excluded, else 0>"
//   --check                   check_case() for every case that runs here
//   --kernel=<case>/<side> --calls=N
//                             check that case, run the side's kernel once to warm up, then
//                             N more times
// Returns the process's exit status when argv asked for one of them, or -1 otherwise.
int run_kernel_mode(int argc, char **argv, target where);

// Called by the kernel mode right before and right after the counted calls of a kernel;
// they do nothing, but scripts/bench --arm finds them in qemu's trace.
extern "C" void bench_counting_begins();
extern "C" void bench_counting_ends();

// Destroys every case with its fixtures (stopping their threads and child processes) while
// the program is still whole; the mains call it before they return.
void release_cases();

const char *unit_name(unit u);

} // namespace bench

#endif // BENCH_HARNESS_BENCH_H
