"""Turns Google Benchmark JSON results into the performance table.

Every case is registered as "<case>/ours" and "<case>/ref_<reference>"; the table puts the
two side by side with the ratio of their rates (above 1 means ours is faster).
"""
import json
import pathlib
import platform
import sys


def rate(run):
    for key, unit in (("bytes_per_second", "MiB/s"), ("items_per_second", "M items/s")):
        if key in run:
            scale = 1024 * 1024 if unit == "MiB/s" else 1e6
            return run[key] / scale, unit
    return 1e9 / run["real_time"], "runs/s"


def load(folder):
    cases = {}
    context = None
    for path in sorted(pathlib.Path(folder).glob("*.json")):
        data = json.loads(path.read_text())
        context = context or data.get("context", {})
        for run in data["benchmarks"]:
            if run.get("aggregate_name", "median") != "median":
                continue
            name = run["run_name"] if "run_name" in run else run["name"]
            case, _, side = name.partition("/")
            cases.setdefault((path.stem, case), {})[side] = run
    return cases, context or {}


def main(folder):
    cases, context = load(folder)
    print("# Performance\n")
    print("Written by `scripts/bench` from a release build; each row times our function and")
    print("a reference on the same input in the same run (median of 3 repetitions).")
    print(f"Machine: {platform.machine()}, {context.get('num_cpus', '?')} CPUs at "
          f"{context.get('mhz_per_cpu', '?')} MHz.\n")
    print("References: zlib `crc32` for the table-driven checksums, glibc `iconv` for the")
    print("character sets; the PCM rows set our half-band filter and pair averaging against the")
    print("plain loops a user would otherwise write (linear interpolation, pair averaging into a")
    print("second buffer), which do less work per sample.\n")
    print("| program | case | ours | reference | reference rate | ours / reference |")
    print("|---|---|---|---|---|---|")
    for (prog, case), sides in sorted(cases.items()):
        ours = sides.get("ours")
        refs = [(k, v) for k, v in sides.items() if k.startswith("ref_")]
        if ours is None or not refs:
            continue
        our_rate, unit = rate(ours)
        for ref_name, ref in refs:
            ref_rate, _ = rate(ref)
            print(f"| {prog} | {case} | {our_rate:.1f} {unit} | {ref_name[4:]} | "
                  f"{ref_rate:.1f} {unit} | {our_rate / ref_rate:.2f} |")


if __name__ == "__main__":
    main(sys.argv[1])
