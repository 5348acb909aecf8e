"""Runs the benchmark programs of bench/ and writes docs/performance.md.

    bench_table.py x86 BUILD_DIR      time every case in BUILD_DIR/bench (release build)
    bench_table.py arm BUILD_DIR      count ARM instructions of every kernel of the armhf
                                      build under qemu-arm, and measure the library sizes
    bench_table.py check BUILD_DIR    time again and check every ratio against the spread
                                      recorded in docs/performance.json (writes nothing)
    bench_table.py arm-check BUILD_DIR  count the ARM kernels of the armhf build whose counts
                                      are checked: every row of ARM_CHECK_ROWS at or above
                                      its least ratio, and no case with NEON above its count
                                      without (writes nothing; 1 on a failure)

Every program is a bench/<name>_bench.cpp in the form of bench/harness/bench.h: cases with
the sides "ours", "ref_<reference>" and bounds, each a kernel that the program can list
(--list) and run on its own (--kernel=<case>/<side> --calls=N). A host-only case is not
listed by the cross-built programs; its note says why, and the page says so.

The x86 and ARM results are kept in docs/performance.json, so that either run rewrites only
its own half and the page always shows both.
"""
import json
import os
import pathlib
import platform
import random
import re
import shutil
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA = ROOT / "docs" / "performance.json"
PAGE = ROOT / "docs" / "performance.md"

ROUNDS = 11         # repetitions of every case, at least 5
MIN_TIME = 0.2      # seconds Google Benchmark spends on one side in one round
ARM_CALLS = (1, 5)  # kernel calls of the two counted runs; start-up cancels in the difference
NO_NEON_CPU = "cortex-r5f"  # an ARMv7 core without NEON that runs the armhf userland


# ---- shared ------------------------------------------------------------------------------

def programs(build):
    found = sorted(p for p in (pathlib.Path(build) / "bench").glob("*_bench")
                   if p.is_file() and os.access(p, os.X_OK))
    if not found:
        sys.exit(f"no bench programs in {build}/bench")
    return found


def kernels(prog, runner=()):
    """The program's sides that run there: [(case, side, unit, units, bound, compared)]."""
    out = subprocess.run([*runner, str(prog), "--list"], check=True, capture_output=True,
                         text=True).stdout
    result = []
    for line in out.splitlines():
        fields = line.split()
        case, side = fields[0].split("/", 1)
        result.append((case, side, fields[1], int(fields[2]), "bound" in fields[3:],
                       "uncompared" not in fields[3:]))
    return result


def commit():
    def git(*args):
        return subprocess.run(["git", "-C", str(ROOT), *args], capture_output=True,
                              text=True).stdout.strip()
    rev = git("rev-parse", "--short=12", "HEAD") or "unknown"
    # The page and its data are what these runs write; other changes make the tree dirty.
    dirty = git("status", "--porcelain", "--untracked-files=no", "--", ".",
                ":!docs/performance.md", ":!docs/performance.json",
                ":!docs/reliability.md", ":!docs/reliability.json")
    return rev + ("-dirty" if dirty else "")


def cpu_model():
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def load_data():
    if DATA.exists():
        return json.loads(DATA.read_text())
    return {}


def save_data(data):
    DATA.write_text(json.dumps(data, indent=1, sort_keys=True) + "\n")


# ---- x86 timing --------------------------------------------------------------------------

def cpu_busy(cpus, seconds=1.0):
    """Busy time of each CPU over a short sample, from /proc/stat."""
    def sample():
        times = {}
        for line in pathlib.Path("/proc/stat").read_text().splitlines():
            m = re.match(r"cpu(\d+) (.*)", line)
            if m:
                fields = [int(v) for v in m.group(2).split()]
                times[int(m.group(1))] = (sum(fields), fields[3] + fields[4])  # idle, iowait
        return times
    first = sample()
    time.sleep(seconds)
    second = sample()
    busy = {}
    for cpu in cpus:
        if cpu in first and cpu in second:
            total = second[cpu][0] - first[cpu][0]
            idle = second[cpu][1] - first[cpu][1]
            busy[cpu] = (total - idle) / total if total else 0.0
    return busy


def pin_prefix():
    """taskset onto the CPU that was least busy a moment ago, or nothing where pinning is not
    possible."""
    try:
        cpus = sorted(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return [], None
    if shutil.which("taskset") is None or not cpus:
        return [], None
    try:
        busy = cpu_busy(cpus)
        cpu = min(cpus, key=lambda c: (busy.get(c, 1.0), -c))
    except OSError:
        cpu = cpus[-1]
    return ["taskset", "-c", str(cpu)], cpu


def time_case(prog, case, pin):
    """One round of one case: every side once, in random order, back to back."""
    cmd = [*pin, str(prog), f"--benchmark_filter=^{re.escape(case)}/",
           "--benchmark_enable_random_interleaving=true", "--benchmark_repetitions=1",
           f"--benchmark_min_time={MIN_TIME}", "--benchmark_format=json"]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    runs = {}
    for run in json.loads(out)["benchmarks"]:
        if run.get("run_type", "iteration") != "iteration":
            continue
        side = run["name"].split("/")[1]  # "<case>/<side>/real_time"
        runs[side] = run
    return runs


def run_x86(build):
    progs = programs(build)
    pin, cpu = pin_prefix()
    work = [(prog, case) for prog in progs
            for case in dict.fromkeys(k[0] for k in kernels(prog))]
    meta = {prog.name: {(k[0], k[1]): k for k in kernels(prog)} for prog in progs}
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    rounds = []
    for r in range(ROUNDS):
        order = work[:]
        rng.shuffle(order)
        print(f"round {r + 1} of {ROUNDS}", flush=True)
        rounds.append({(prog.name, case): time_case(prog, case, pin) for prog, case in order})

    cases = []
    for prog, case in work:
        sides = meta[prog.name]
        per_round = [rd[(prog.name, case)] for rd in rounds]
        unit, units = sides[(case, "ours")][2], sides[(case, "ours")][3]
        entry = {"program": prog.name, "case": case, "unit": unit, "units_per_call": units,
                 "ours_ns": statistics.median(r["ours"]["real_time"] for r in per_round),
                 "refs": []}
        for (c, side), (_, _, _, _, bound, compared) in sides.items():
            if c != case or side == "ours":
                continue
            ratios = [r[side]["real_time"] / r["ours"]["real_time"] for r in per_round]
            ref = {"name": side[4:], "bound": bound, "compared": compared,
                   "ns": statistics.median(r[side]["real_time"] for r in per_round),
                   "ratio_min": min(ratios), "ratio_median": statistics.median(ratios),
                   "ratio_max": max(ratios)}
            deviation = per_round[0][side].get("max_deviation")
            if deviation is not None:
                ref["max_deviation"] = deviation
            entry["refs"].append(ref)
        cases.append(entry)
    return {"commit": commit(), "cpu": cpu_model(), "pinned_cpu": cpu, "rounds": ROUNDS,
            "seed": seed, "min_time": MIN_TIME, "cases": cases,
            "notes": notes(progs)}


def notes(progs, runner=()):
    """The description, tag and host-only reason of every case, from the programs
    themselves."""
    result = {}
    for prog in progs:
        out = subprocess.run([*runner, str(prog), "--notes"], capture_output=True,
                             text=True).stdout
        for line in out.splitlines():
            case, tag, note, host_only = (line.split("\t", 3) + [""])[:4]
            result[case] = {"tag": tag, "note": note}
            if host_only:
                result[case]["host_only"] = host_only
    return result


# ---- ARM instruction counts --------------------------------------------------------------

def qemu_one_insn_flag():
    helptext = subprocess.run(["qemu-arm", "-h"], capture_output=True, text=True).stdout
    return "-one-insn-per-tb" if "-one-insn-per-tb" in helptext else "-singlestep"


def count_instructions(prog, kernel, calls, cpu=None):
    """ARM instructions executed by one run of the kernel mode: one translation block per
    instruction and no chaining, so qemu logs one "Trace" line per executed instruction."""
    read_fd, write_fd = os.pipe()
    cmd = ["qemu-arm", *(["-cpu", cpu] if cpu else []), qemu_one_insn_flag(),
           "-d", "exec,nochain", "-D", f"/dev/fd/{write_fd}",
           str(prog), f"--kernel={kernel}", f"--calls={calls}"]
    child = subprocess.Popen(cmd, pass_fds=(write_fd,), stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
    os.close(write_fd)
    count = 0
    tail = b""
    with os.fdopen(read_fd, "rb") as log:
        while chunk := log.read(1 << 20):
            # The last 5 bytes go with the next chunk: a "Trace " cut in two by the chunk
            # boundary is counted there, and no whole one fits in them to be counted twice.
            data = tail + chunk
            count += data.count(b"Trace ")
            tail = data[-5:]
    err = child.stderr.read().decode(errors="replace")
    if child.wait() != 0:
        sys.exit(f"{prog.name} --kernel={kernel} failed under qemu-arm: {err.strip()}")
    return count


def per_unit(prog, kernel, units, cpu=None):
    low, high = ARM_CALLS
    counts = [count_instructions(prog, kernel, n, cpu) for n in (low, high)]
    return (counts[1] - counts[0]) / ((high - low) * units)


# ---- threaded kernels --------------------------------------------------------------------
#
# A case whose sides hand work to other threads (--list marks it "threaded") counts what
# timing decides: how often a lock is tried before it blocks, whether a wait finds its event
# already there. Under qemu-user the threads are host threads that run in parallel, so those
# counts differ from run to run. Such a kernel therefore runs with all its threads on one
# CPU under the real-time FIFO policy, where a thread runs until it blocks and no other
# thread or process takes the CPU from it: the threads take turns in the same order on every
# run. Only what runs between the kernel main's calls of bench_counting_begins() and
# bench_counting_ends() is counted, so that set-up that waits on the clock (a start-up that
# polls, a first pass of the loop) stays out. Both sides of a case are counted this way.

MARK_BEGIN = b" bench_counting_begins\n"
MARK_END = b" bench_counting_ends\n"


def threaded_kernels(prog, runner=("qemu-arm",)):
    """The (case, side) pairs of the program whose case is marked threaded."""
    out = subprocess.run([*runner, str(prog), "--list"], check=True, capture_output=True,
                         text=True).stdout
    return {tuple(line.split()[0].split("/", 1)) for line in out.splitlines()
            if "threaded" in line.split()[3:]}


def fifo_allowed():
    return (shutil.which("chrt") is not None and shutil.which("taskset") is not None and
            subprocess.run(["chrt", "-f", "1", "true"], capture_output=True).returncode == 0)


def serialised(host_cpu, fifo):
    """The command prefix that runs a threaded kernel one thread at a time, with the same
    addresses (no randomisation, so copies meet the same alignments) and an empty
    environment (the engine's load task looks its setting up there, as on the camera)."""
    prefix = ["env", "-i"]
    if shutil.which("taskset") is not None:
        prefix += [*(["chrt", "-f", "1"] if fifo else []), "taskset", "-c", str(host_cpu)]
    if shutil.which("setarch") is not None:
        prefix += ["setarch", "-R"]
    return prefix


def count_marked(prog, kernel, calls, cpu, prefix, tries=3):
    """ARM instructions executed by all threads between the two marks of one kernel run.
    A run that fails is tried again (twice): a threaded kernel started this way has been
    seen to fail, rarely, with status 1 and no message."""
    read_fd, write_fd = os.pipe()
    cmd = [*prefix, "qemu-arm", *(["-cpu", cpu] if cpu else []), qemu_one_insn_flag(),
           "-d", "exec,nochain", "-D", f"/dev/fd/{write_fd}",
           str(prog), f"--kernel={kernel}", f"--calls={calls}"]
    child = subprocess.Popen(cmd, pass_fds=(write_fd,), stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
    os.close(write_fd)
    count, state = 0, 0
    with os.fdopen(read_fd, "rb", buffering=1 << 20) as log:
        for line in log:
            if state == 1:
                if line.endswith(MARK_END):
                    state = 2
                elif line.startswith(b"Trace "):
                    count += 1
            elif state == 0 and line.endswith(MARK_BEGIN):
                state = 1
    err = child.stderr.read().decode(errors="replace")
    if (rc := child.wait()) != 0:
        if tries > 1:
            return count_marked(prog, kernel, calls, cpu, prefix, tries - 1)
        sys.exit(f"{prog.name} --kernel={kernel} failed under qemu-arm ({rc}): {err.strip()}")
    if state != 2:
        sys.exit(f"{prog.name} --kernel={kernel}: no counting marks in qemu's trace")
    return count


def per_unit_threaded(prog, kernel, units, cpu, prefix):
    low, high = ARM_CALLS
    counts = [count_marked(prog, kernel, n, cpu, prefix) for n in (low, high)]
    return (counts[1] - counts[0]) / ((high - low) * units)


def threads_method(fifo):
    """How the threaded kernels were counted, for the page."""
    return "fifo" if fifo else ("pinned" if shutil.which("taskset") else "parallel")


def threaded_text(arm):
    method = arm.get("threads")
    if method is None:
        return ""
    how = {"fifo": "all its threads on one CPU under the real-time FIFO policy (`chrt -f 1 "
                   "taskset -c <cpu>`), where each thread runs until it blocks, so the threads "
                   "take turns in the same order and the counts repeat from run to run",
           "pinned": "all its threads on one CPU (`taskset`; the FIFO policy was not allowed, "
                     "so the host may still switch threads at other points and the counts "
                     "may vary by a few per cent)",
           "parallel": "its threads running in parallel (no `taskset`), so its counts vary "
                       "with timing"}[method]
    return (" A case whose sides hand work to other threads (loop, engine and ring buffer "
            f"cases) is counted, both its sides alike, with {how}; and only between the "
            "kernel main's marks around the counted calls, so that set-up which waits on the "
            "clock stays out; with address randomisation off and an empty environment, so "
            "that copies meet the same alignments and a look-up of the environment costs what "
            "it costs on the camera. The camera's CPU is one core, on which threads also take "
            "turns.")


# ---- parts of a case ----------------------------------------------------------------------
#
# A case may name parts of ours (--parts): functions by a regular expression over their
# demangled names, optionally only under others. Its kernel then runs once more per count
# with qemu's trace read as it comes: a call stack per thread is kept of the functions the
# parts name, entered when an instruction is a function's first and left when the caller's
# code runs again, and each instruction between the kernel main's marks goes to the part of
# the innermost function on the stack that belongs to one (what none takes is the rest).
# Excluded parts are the host stand-ins' own work; the case's figure is the rest of the
# count without them.


def case_parts(prog, runner=("qemu-arm",)):
    """{case: [part]} as the program declares them."""
    out = subprocess.run([*runner, str(prog), "--parts"], capture_output=True,
                         text=True).stdout
    result = {}
    for line in out.splitlines():
        case, name, functions, within, excluded = (line.split("\t") + [""] * 5)[:5]
        result.setdefault(case, []).append({"name": name, "functions": functions,
                                            "within": within, "excluded": excluded == "1"})
    return result


def function_entries(prog):
    """[(offset of the first instruction, demangled name)] of the program's functions."""
    out = subprocess.run(["nm", "--defined-only", str(prog)], capture_output=True,
                         text=True).stdout
    entries = []
    for line in out.splitlines():
        fields = line.split(maxsplit=2)
        if len(fields) == 3 and fields[1] in "tTwW":
            # A Thumb function's symbol has its lowest bit set; its code does not.
            entries.append((int(fields[0], 16) & ~1, fields[2]))
    names = subprocess.run(["c++filt"], input="\n".join(n for _, n in entries),
                           capture_output=True, text=True).stdout.splitlines()
    return [(offset, name) for (offset, _), name in zip(entries, names)]


def count_parts(prog, kernel, calls, cpu, parts, entries):
    """Instructions between the marks of one kernel run: [per part..., the rest]."""
    begin = next(o for o, n in entries if n == "bench_counting_begins")
    starts = {o for o, _ in entries}
    member = {}  # entry offset -> indices of the parts that name it, in their order
    within = {}  # entry offset -> indices of the parts it may stand outside of
    for i, p in enumerate(parts):
        for offset, name in entries:
            if p["functions"] and re.search(p["functions"], name):
                member.setdefault(offset, []).append(i)
            if p["within"] and re.search(p["within"], name):
                within.setdefault(offset, set()).add(i)
    read_fd, write_fd = os.pipe()
    cmd = ["qemu-arm", *(["-cpu", cpu] if cpu else []), qemu_one_insn_flag(),
           "-d", "exec,nochain", "-D", f"/dev/fd/{write_fd}",
           str(prog), f"--kernel={kernel}", f"--calls={calls}"]
    child = subprocess.Popen(cmd, pass_fds=(write_fd,), stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
    os.close(write_fd)
    counts = [0] * (len(parts) + 1)
    rest = len(parts)
    # Per thread: the functions of the program it is in, outermost first, as (offset of the
    # first instruction, symbol). A function's first instruction enters it (a call or a
    # tail call); code of a function further down the stack returns there. Library code
    # (no symbol) changes nothing.
    stacks, current = {}, {}
    base, state = None, 0

    def innermost(stack):
        for k in range(len(stack) - 1, -1, -1):
            for i in member.get(stack[k][0], ()):
                if not parts[i]["within"] or any(i in within.get(f, ()) for f, _ in stack[:k]):
                    return i
        return rest

    with os.fdopen(read_fd, "rb", buffering=1 << 20) as log:
        for line in log:
            if not line.startswith(b"Trace "):
                continue
            head, _, tail = line.partition(b"] ")
            symbol = tail.rstrip(b"\n")
            if state == 0:
                if symbol == b"bench_counting_begins":
                    base = int(head.rsplit(b"/", 3)[1], 16) - begin
                    state = 1
                continue
            if state == 2:
                continue
            if symbol == b"bench_counting_ends":
                state = 2
                continue
            thread = head[6:head.index(b":")]
            if symbol:
                stack = stacks.setdefault(thread, [])
                if not stack or stack[-1][1] != symbol:
                    offset = int(head.rsplit(b"/", 3)[1], 16) - base
                    k = len(stack) - 1
                    if offset not in starts:
                        while k >= 0 and stack[k][1] != symbol:
                            k -= 1
                    if offset in starts or k < 0:
                        stack.append((offset, symbol))
                    else:
                        del stack[k + 1:]
                    current[thread] = innermost(stack)
            counts[current.get(thread, rest)] += 1
    err = child.stderr.read().decode(errors="replace")
    if (rc := child.wait()) != 0:
        sys.exit(f"{prog.name} --kernel={kernel} failed under qemu-arm ({rc}): {err.strip()}")
    return counts


def per_unit_parts(prog, kernel, units, cpu, parts, entries):
    low, high = ARM_CALLS
    runs = [count_parts(prog, kernel, n, cpu, parts, entries) for n in (low, high)]
    return [(b - a) / ((high - low) * units) for a, b in zip(*runs)]


def record_parts(entry, parts, counts, form):
    """Keeps the split of one form (neon, no_neon) in the case's entry; returns the case's
    figure, the count without its excluded parts."""
    split = entry.setdefault("parts", {"names": [p["name"] for p in parts] + ["the rest"],
                                       "excluded": [p["excluded"] for p in parts] + [False]})
    split[form] = counts
    return sum(n for n, out in zip(counts, split["excluded"]) if not out)


def alone_row(case, xc, ak, unit, case_notes):
    """The table's row of a case that has no reference: ours alone."""
    tag = case_notes.get(case, {}).get("tag")
    cells = [f"`{case}`" + (f" ({tag})" if tag else ""), "none (ours alone)",
             rate(xc["ours_ns"], xc["units_per_call"], unit) if xc else "—", "—", "—"]
    if ak and "ours" in ak["sides"]:
        ours = ak["sides"]["ours"]
        plain = ak["sides"].get("ours@no_neon", ours)
        cells += [f"{arm_figure(ours)} / {arm_figure(plain)} per {unit}", "—", "—"]
    else:
        cells += ["host only" if case_notes.get(case, {}).get("host_only") else "—", "—", "—"]
    return "| " + " | ".join(cells) + " |"


def parts_text(arm):
    """The page's tables of the cases whose ARM count is split into parts."""
    lines = []
    for case, k in sorted((arm or {}).get("kernels", {}).items()):
        split = k.get("parts")
        if not split or "neon" not in split:
            continue
        unit = k["unit"]
        kept = k["sides"]["ours"]
        plain = k["sides"].get("ours@no_neon")
        lines += [f"### `{case}` by part", "",
                  f"ARM instructions per {unit}, with NEON and without; parts marked *left out* "
                  "are work of the host stand-ins, not in the case's figure"
                  f" ({arm_figure(kept)} with NEON" +
                  (f", {arm_figure(plain)} without, {plain / kept:.2f} times as many" if plain else "")
                  + ").", "",
                  "| part | NEON | share | no NEON | share |", "|---|---|---|---|---|"]
        for i, name in enumerate(split["names"]):
            label = name + (" (*left out*)" if split["excluded"][i] else "")
            row = [label]
            for form, total in (("neon", kept), ("no_neon", plain)):
                counts = split.get(form)
                if counts is None or total is None:
                    row += ["—", "—"]
                    continue
                share = "—" if split["excluded"][i] else f"{100 * counts[i] / total:.0f} %"
                row += [arm_figure(counts[i]), share]
            lines.append("| " + " | ".join(row) + " |")
        lines.append("")
    return lines


def sizes(build):
    """The size-budget tests' own report of each stripped library."""
    proc = subprocess.run(["ctest", "--test-dir", str(build), "-L", "size", "-V"],
                          capture_output=True, text=True)
    out = proc.stdout
    result = []
    pattern = re.compile(r"(lib\w+)\.so[.\d]*: (\d+) bytes stripped \(\d+ of (\d+) KiB\), "
                         r"needs: ?(.*)$")
    for line in out.splitlines():
        m = pattern.search(line)
        if m:
            result.append({"library": m.group(1), "bytes": int(m.group(2)),
                           "budget_kib": int(m.group(3)), "needs": m.group(4).split()})
    return sorted(result, key=lambda s: s["library"]), proc.returncode == 0


def run_arm(build):
    progs = programs(build)
    jobs = []
    threaded = set()
    for prog in progs:
        threaded |= {(prog.name, *k) for k in threaded_kernels(prog)}
        for case, side, unit, units, bound, compared in kernels(prog, ["qemu-arm"]):
            jobs.append((prog, case, side, unit, units, None))
            if side == "ours":
                jobs.append((prog, case, side, unit, units, NO_NEON_CPU))
    fifo = fifo_allowed()
    host_cpus = sorted(os.sched_getaffinity(0))
    parts = {prog.name: case_parts(prog) for prog in progs}
    entries = {name: function_entries(prog) for prog in progs
               for name in [prog.name] if parts[name]}

    def count(i, j):
        if j[2] == "ours" and j[1] in parts[j[0].name]:
            return per_unit_parts(j[0], f"{j[1]}/{j[2]}", j[4], j[5], parts[j[0].name][j[1]],
                                  entries[j[0].name])
        if (j[0].name, j[1], j[2]) not in threaded:
            return per_unit(j[0], f"{j[1]}/{j[2]}", j[4], j[5])
        prefix = serialised(host_cpus[i % len(host_cpus)], fifo)
        return per_unit_threaded(j[0], f"{j[1]}/{j[2]}", j[4], j[5], prefix)

    with ThreadPoolExecutor(max_workers=int(os.environ.get("JOBS", "6"))) as pool:
        counts = list(pool.map(count, range(len(jobs)), jobs))
    kernels_out = {}
    for (prog, case, side, unit, units, cpu), n in zip(jobs, counts):
        entry = kernels_out.setdefault(case, {"program": prog.name, "unit": unit, "sides": {}})
        if isinstance(n, list):
            n = record_parts(entry, parts[prog.name][case], n, "no_neon" if cpu else "neon")
        entry["sides"][side + ("@no_neon" if cpu else "")] = n
    sizes_out, sizes_ok = sizes(build)
    qemu = subprocess.run(["qemu-arm", "--version"], capture_output=True,
                          text=True).stdout.splitlines()[0]
    return {"commit": commit(), "qemu": qemu, "calls": list(ARM_CALLS),
            "notes": notes(progs, ["qemu-arm"]),
            "no_neon_cpu": NO_NEON_CPU, "kernels": kernels_out, "sizes": sizes_out,
            "sizes_ok": sizes_ok, "threads": threads_method(fifo)}


# ---- the page ----------------------------------------------------------------------------

UNIT_PLURAL = {"sample": "samples", "character": "chars", "item": "items"}


def rate(ns, units, unit):
    per_second = units / (ns * 1e-9)
    if unit == "byte":
        mib = per_second / (1 << 20)
        return f"{mib / 1024:.2f} GiB/s" if mib >= 1024 else f"{mib:.0f} MiB/s"
    if unit == "frame":
        return f"{per_second:.0f} frames/s"
    plural = UNIT_PLURAL.get(unit, unit + "s")
    # Round trips and messages come in thousands a second, the kernels' work in millions.
    if per_second >= 1e6:
        return f"{per_second / 1e6:.1f} M {plural}/s"
    return f"{per_second / 1e3:.1f} k {plural}/s"


def arm_figure(n):
    return f"{n:.2f}" if n < 100 else f"{n:.0f}"


def render(data):
    x86, arm = data.get("x86"), data.get("arm")
    lines = ["# Performance", "",
             "**A ratio above 1 means ours is faster.** Every row compares our function with a",
             "reference that computes the same result (checked before anything is timed or",
             "counted), or with a *bound*, the least the work could cost, which computes no",
             "such result: in time ours can come near a bound but not pass it (in ARM",
             "instructions it can, where it does the same reads with fewer instructions).",
             "A reference marked *not compared* does the same work but cannot give our bytes",
             "(it rounds its own way, or computes another code of the kind); its case checks",
             "ours against a reference of our own, and its note says what it computes. A",
             "*host-only* case cannot run under qemu-user (netlink), so it has no ARM figures.",
             "",
             "Written by `scripts/bench` (x86 timings) and `scripts/bench --arm` (ARM",
             "instruction counts and library sizes); do not edit by hand. `scripts/bench",
             "--check` times everything again and reports any median ratio outside the spread",
             "printed here.", ""]
    if x86:
        pinned = (f"pinned with taskset to CPU {x86['pinned_cpu']}, the least busy one at the start "
                  "(the threads and child processes of a case share it)"
                  if x86.get("pinned_cpu") is not None else "not pinned (no taskset)")
        lines += ["## x86 timings", "",
                  f"Commit `{x86['commit']}`, {x86['cpu']}, the `release` build (-O3 for "
                  "generic x86-64; the fast paths choose SSE2, AVX2 or PCLMULQDQ at run time), "
                  f"{pinned}.",
                  f"{x86['rounds']} rounds; each round runs the cases in a new random order "
                  f"(seed {x86['seed']}) and the sides of a case back to back in random order, "
                  f"{x86['min_time']} s each, so a burst of load hits one round of both sides "
                  "rather than one side. The ratio is the reference's time over ours within a "
                  "round: the median and, in brackets, the lowest and highest of the rounds. "
                  "Rates are medians.", ""]
    if arm:
        lines += ["## ARM instruction counts", "",
                  f"Commit `{arm['commit']}`, the `armhf-release` build (MinSizeRel, "
                  f"arm-linux-gnueabihf g++) run under {arm['qemu']} with one instruction per "
                  "translation block and no chaining, counting every ARM instruction executed "
                  f"(`-d exec,nochain`). Each kernel runs {arm['calls'][0]} and "
                  f"{arm['calls'][1]} times after its start-up; the difference divided by the "
                  "extra units of work is the figure, which load cannot change. qemu's default "
                  "CPU has NEON; *no NEON* is ours on "
                  f"`-cpu {arm['no_neon_cpu']}`, an ARMv7 core without it (the default armhf "
                  "target), where the run-time checks take the plain paths. References never "
                  "use NEON. The ARM ratio is the reference's count over ours (with NEON)." +
                  threaded_text(arm), ""]
    lines += ["## Results", "",
              "| case | reference | x86 ours | x86 reference | x86 ratio | "
              "ARM ours (NEON / no NEON) | ARM reference | ARM ratio |",
              "|---|---|---|---|---|---|---|---|"]
    rows = []
    case_notes = {**(arm or {}).get("notes", {}), **(x86 or {}).get("notes", {})}
    x86_cases = {c["case"]: c for c in (x86 or {}).get("cases", [])}
    arm_kernels = (arm or {}).get("kernels", {})
    for case in sorted(set(x86_cases) | set(arm_kernels)):
        xc, ak = x86_cases.get(case), arm_kernels.get(case)
        unit = (xc or ak)["unit"]
        refs = [r["name"] for r in xc["refs"]] if xc else []
        if ak:
            refs += [s[4:] for s in ak["sides"] if s.startswith("ref_") and s[4:] not in refs]
        if not refs:
            rows.append(alone_row(case, xc, ak, unit, case_notes))
        for ref in refs:
            xr = next((r for r in xc["refs"] if r["name"] == ref), None) if xc else None
            label = ref + (" (bound)" if xr and xr.get("bound") else "")
            if xr and not xr.get("compared", True):
                label += " (not compared)"
            if xr and "max_deviation" in xr:
                label += f", largest output difference {xr['max_deviation']:g}"
            tag = case_notes.get(case, {}).get("tag")
            cells = [f"`{case}`" + (f" ({tag})" if tag else ""), label]
            if xr:
                cells += [rate(xc["ours_ns"], xc["units_per_call"], unit),
                          rate(xr["ns"], xc["units_per_call"], unit),
                          f"{xr['ratio_median']:.2f} [{xr['ratio_min']:.2f}–{xr['ratio_max']:.2f}]"]
            else:
                cells += ["—", "—", "—"]
            if ak and "ours" in ak["sides"]:
                ours = ak["sides"]["ours"]
                plain = ak["sides"].get("ours@no_neon", ours)
                cells.append(f"{arm_figure(ours)} / {arm_figure(plain)} per {unit}")
                theirs = ak["sides"].get("ref_" + ref)
                if theirs is not None:
                    cells += [f"{arm_figure(theirs)} per {unit}", f"{theirs / ours:.2f}"]
                else:
                    cells += ["not on ARM", "—"]
            elif case_notes.get(case, {}).get("host_only"):
                cells += ["host only", "—", "—"]
            else:
                cells += ["—", "—", "—"]
            rows.append("| " + " | ".join(cells) + " |")
    lines += rows + [""]
    lines += parts_text(arm)
    if case_notes:
        lines += ["## Cases", ""]
        lines += [f"- `{case}`: {note['note']}" +
                  (f"; host only: {note['host_only']}" if note.get("host_only") else "")
                  for case, note in sorted(case_notes.items())]
        lines.append("")
    if arm and arm.get("sizes"):
        lines += ["## Library sizes", "",
                  "Stripped, from the `armhf-release` build, against the budgets its size test "
                  "enforces (`ctest --preset armhf-release`), with what each needs at run time "
                  "(`readelf -d`, NEEDED)." + ("" if arm.get("sizes_ok") else
                                               " **A size test failed.**"), "",
                  "| library | stripped size | budget | needs |", "|---|---|---|---|"]
        for s in arm["sizes"]:
            lines.append(f"| {s['library']} | {s['bytes']} bytes ({s['bytes'] / 1024:.1f} KiB) | "
                         f"{s['budget_kib']} KiB | {', '.join(s['needs']) or 'nothing'} |")
        lines.append("")
    return "\n".join(lines)


# ---- the second run ----------------------------------------------------------------------

def check(build):
    recorded = load_data().get("x86")
    if not recorded:
        sys.exit("no x86 results in docs/performance.json: run scripts/bench first")
    again = run_x86(build)
    before = {(c["case"], r["name"]): r for c in recorded["cases"] for r in c["refs"]}
    outside = 0
    print(f"{'case':32} {'reference':20} {'printed spread':>16} {'median now':>11}")
    for c in again["cases"]:
        for r in c["refs"]:
            old = before.get((c["case"], r["name"]))
            if old is None:
                print(f"{c['case']:32} {r['name']:20} {'(new)':>16} {r['ratio_median']:11.2f}")
                continue
            # As printed: two decimals.
            inside = (round(old["ratio_min"], 2) <= round(r["ratio_median"], 2)
                      <= round(old["ratio_max"], 2))
            outside += not inside
            spread = f"{old['ratio_min']:.2f}–{old['ratio_max']:.2f}"
            print(f"{c['case']:32} {r['name']:20} {spread:>16} {r['ratio_median']:11.2f}"
                  f"{'' if inside else '  OUTSIDE'}")
    print(f"{outside} median ratio(s) outside the printed spread")
    return 1 if outside else 0


# ---- the check of the ARM counts (scripts/bench --arm-check) ------------------------------

# Rows whose ARM count ours must not lose again, each against one reference: the least
# ratio (reference's count over ours, with NEON) the check accepts.
ARM_CHECK_ROWS = {
    "padding_1280x960_to_1706x960": [("plain_kernels", 1.0)],
    "padding_640x240_to_640x360": [("plain_kernels", 1.0)],
    "pcm_upsample_320": [("float_filter", 1.0)],
    "pcm_downsample_320": [("in_place_loop", 1.0), ("second_buffer", 1.0)],
    "gb2312_to_utf8_ascii_4KiB": [("iconv", 1.0)],
    "gb2312_to_utf8_mixed_4KiB": [("iconv", 1.0)],
    "gb2312_to_utf8_120ch": [("iconv", 1.0)],
    "utf8_to_gb2312_ascii_4KiB": [("iconv", 1.0)],
    "utf8_to_gb2312_mixed_4KiB": [("iconv", 1.0)],
    "utf8_to_gb2312_120ch": [("iconv", 1.0)],
    "frame_pack_crc_64B": [("zlib_crc32", 1.0)],
    "frame_pack_crc_8KiB": [("zlib_crc32", 2.0)],
}

# Ours with NEON must never count more than ours without, in every case whose count does not
# depend on timing: the programs below, but for cases whose kernels run threads (the engine's
# tasks), whose counts include the tries of locks.
ARM_CHECK_PROGRAMS = ("charset_bench", "checksum_bench", "crc16_bench", "flm_bench", "fr_bench",
                      "image_bench", "kiro_bench", "pcm_bench")
ARM_CHECK_THREADED = re.compile(r"_task_")


PLUGIN_SOURCE = ROOT / "bench" / "harness" / "insn_count_plugin.c"


def arm_check_plugin(build):
    """The instruction-counting plugin for qemu-user (bench/harness/insn_count_plugin.c),
    built into the build directory with the host's C compiler; None where it cannot be."""
    out = pathlib.Path(build) / "insn_count_plugin.so"
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        return None
    if not out.exists() or out.stat().st_mtime < PLUGIN_SOURCE.stat().st_mtime:
        built = subprocess.run([cc, "-shared", "-fPIC", "-O2", "-o", str(out), str(PLUGIN_SOURCE)],
                               capture_output=True, text=True)
        if built.returncode != 0:
            return None
    return out


def plugin_count(plugin, prog, kernel, calls, cpu=None):
    """Guest instructions of one run of the kernel mode, as the plugin counts them."""
    cmd = ["qemu-arm", *(["-cpu", cpu] if cpu else []), "-plugin", str(plugin), "-d", "plugin",
           str(prog), f"--kernel={kernel}", f"--calls={calls}"]
    proc = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if proc.returncode != 0:
        sys.exit(f"{prog.name} --kernel={kernel} failed under qemu-arm: {proc.stderr.strip()}")
    m = re.search(r"^instructions (\d+)$", proc.stderr, re.M)
    if m is None:
        sys.exit(f"{prog.name} --kernel={kernel}: the counting plugin printed nothing")
    return int(m.group(1))


def arm_check_counter(build):
    """How the check counts one run: with the plugin where it builds, loads and gives the
    same differences between two numbers of calls as logging every instruction (the page's
    method) on a small kernel; else by logging."""
    plugin = arm_check_plugin(build)
    probe = next((p for p in programs(build) if p.name == "checksum_bench"), None)
    if plugin is not None and probe is not None:
        kernel = "checksum_1500B/ours"
        try:
            by_plugin = [plugin_count(plugin, probe, kernel, n) for n in ARM_CALLS]
            by_log = [count_instructions(probe, kernel, n) for n in ARM_CALLS]
        except SystemExit:
            by_plugin, by_log = None, []
        if by_plugin is not None and by_plugin[1] - by_plugin[0] == by_log[1] - by_log[0]:
            print("counting with the qemu plugin (same as the instruction log on "
                  f"{kernel}: {by_log[1] - by_log[0]})")
            return lambda prog, k, calls, cpu: plugin_count(plugin, prog, k, calls, cpu)
    print("counting with the instruction log (the qemu plugin is not available)")
    return count_instructions


def arm_check_per_unit(count, prog, kernel, units, cpu=None):
    low, high = ARM_CALLS
    counts = [count(prog, kernel, n, cpu) for n in (low, high)]
    return (counts[1] - counts[0]) / ((high - low) * units)


def arm_check_jobs(build):
    """The counts the check needs: (program, case, side, units, cpu)."""
    jobs = []
    for prog in programs(build):
        if prog.name not in ARM_CHECK_PROGRAMS:
            continue
        for case, side, unit, units, bound, compared in kernels(prog, ["qemu-arm"]):
            if ARM_CHECK_THREADED.search(case):
                continue
            if side == "ours":
                jobs.append((prog, case, side, units, None))
                jobs.append((prog, case, side, units, NO_NEON_CPU))
            elif any(side == "ref_" + ref for ref, _ in ARM_CHECK_ROWS.get(case, [])):
                jobs.append((prog, case, side, units, None))
    return jobs


def arm_check(build):
    """Counts what the check needs, in parallel, and lists every row below its least ratio
    and every case whose count with NEON is above the one without. 1 if any is."""
    jobs = arm_check_jobs(build)
    missing = [case for case in ARM_CHECK_ROWS
               if not any(j[1] == case and j[2] == "ours" for j in jobs)]
    count = arm_check_counter(build)
    with ThreadPoolExecutor(max_workers=int(os.environ.get("JOBS", "6"))) as pool:
        counts = list(pool.map(
            lambda j: arm_check_per_unit(count, j[0], f"{j[1]}/{j[2]}", j[3], j[4]), jobs))
    got = {}
    for (prog, case, side, units, cpu), n in zip(jobs, counts):
        got.setdefault(case, {})[side + ("@no_neon" if cpu else "")] = n
    failures = [f"{case}: not among the ARM kernels" for case in missing]
    print(f"{'case':34} {'NEON':>10} {'no NEON':>10}  references (count, ratio)")
    for case in sorted(got):
        sides = got[case]
        ours, plain = sides["ours"], sides["ours@no_neon"]
        refs = []
        for ref, least in ARM_CHECK_ROWS.get(case, []):
            theirs = sides.get("ref_" + ref)
            if theirs is None:
                failures.append(f"{case}: no reference {ref}")
                continue
            ratio = theirs / ours
            refs.append(f"{ref} {arm_figure(theirs)} {ratio:.2f}")
            if ratio < least:
                failures.append(f"{case}: {ratio:.2f} against {ref}, below {least:.2f}")
        if ours > plain:
            failures.append(f"{case}: {arm_figure(ours)} with NEON, above "
                            f"{arm_figure(plain)} without")
        print(f"{case:34} {arm_figure(ours):>10} {arm_figure(plain):>10}  {'; '.join(refs)}")
    for f in failures:
        print("FAIL " + f)
    print(f"{len(got)} cases counted, {len(failures)} failure(s)")
    return 1 if failures else 0


def main(argv):
    if len(argv) != 3 or argv[1] not in ("x86", "arm", "check", "arm-check"):
        sys.exit(__doc__)
    mode, build = argv[1], argv[2]
    if mode == "check":
        return check(build)
    if mode == "arm-check":
        return arm_check(build)
    data = load_data()
    data[mode] = run_x86(build) if mode == "x86" else run_arm(build)
    save_data(data)
    PAGE.write_text(render(data))
    print(f"wrote {PAGE.relative_to(ROOT)} and {DATA.relative_to(ROOT)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
