// The main of bench programs built without Google Benchmark (the cross builds, which run
// under qemu-user): the kernel mode only, which is all scripts/bench --arm needs. Host-only
// cases are left out here.
#include "bench/harness/bench.h"

#include <cstdio>

int main(int argc, char **argv)
{
    bench::register_cases();
    const int status = bench::run_kernel_mode(argc, argv, bench::target::emulated);
    bench::release_cases();
    if (status >= 0)
        return status;
    std::fprintf(stderr,
                 "usage: %s --list | --notes | --parts | --check | --kernel=<case>/<side> "
                 "--calls=N\n",
                 argv[0]);
    return 2;
}
