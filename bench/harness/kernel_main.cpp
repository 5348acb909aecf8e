// The main of bench programs built without Google Benchmark (the armhf builds): the kernel
// mode only, which is all scripts/bench --arm needs.
#include "bench/harness/bench.h"

#include <cstdio>

int main(int argc, char **argv)
{
    bench::register_cases();
    const int status = bench::run_kernel_mode(argc, argv);
    if (status >= 0)
        return status;
    std::fprintf(stderr, "usage: %s --list | --check | --kernel=<case>/<side> --calls=N\n",
                 argv[0]);
    return 2;
}
