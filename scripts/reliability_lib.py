"""What the sections of scripts/reliability.d written in Python share: building targets of a
preset, running a GoogleTest program with its sizes in the environment and reading the
figures it recorded, and writing the section's JSON (the contract is at the top of
scripts/reliability)."""
import json
import os
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
JOBS = os.environ.get("JOBS", "4")


def form_and_outdir(argv, name):
    """The form ("short" or "full") and OUTDIR of a section's command line."""
    if len(argv) != 3 or argv[1] not in ("--short", "--full"):
        sys.exit(f"usage: scripts/reliability.d/{name} --short|--full OUTDIR")
    return argv[1][2:], pathlib.Path(argv[2])


def build(preset, *targets):
    """Configures preset (quietly) and builds targets; the build folder."""
    subprocess.run(["cmake", "--preset", preset], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", preset, "-j", JOBS,
                    *[a for t in targets for a in ("--target", t)]],
                   cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    return ROOT / "build" / preset


def run_gtest(program, env=None, timeout=None, extra_env_from=None):
    """Runs a GoogleTest program; (passed, {test name: {property: value}}, output tail)."""
    with tempfile.TemporaryDirectory(prefix="reliability-gtest-") as tmp:
        report = pathlib.Path(tmp) / "report.json"
        full_env = dict(os.environ if extra_env_from is None else extra_env_from)
        full_env.update(env or {})
        try:
            done = subprocess.run([str(program), "--gtest_color=no",
                                   f"--gtest_output=json:{report}"],
                                  env=full_env, capture_output=True, text=True,
                                  timeout=timeout, cwd=pathlib.Path(program).parent)
            rc, out = done.returncode, done.stdout + done.stderr
        except subprocess.TimeoutExpired as e:
            rc = -1
            out = ((e.stdout or b"").decode(errors="replace") if isinstance(e.stdout, bytes)
                   else (e.stdout or "")) + f"\n(timed out after {timeout} s)"
        props = {}
        skipped = []
        try:
            data = json.loads(report.read_text())
            for suite in data.get("testsuites", []):
                for t in suite.get("testsuite", []):
                    key = f"{t.get('classname')}.{t.get('name')}"
                    props[key] = t
                    if t.get("result") == "SKIPPED":
                        skipped.append(key)
        except (OSError, ValueError):
            pass
    tail = "\n".join(out.splitlines()[-60:])
    if rc != 0:
        print(tail, file=sys.stderr)
    return rc == 0, props, tail, skipped


def number(props, key, default=0):
    try:
        return float(props[key]) if "." in str(props[key]) else int(props[key])
    except (KeyError, ValueError):
        return default


def thousands(n):
    return f"{n:,}" if isinstance(n, int) else f"{n:,.1f}"


def write(outdir, name, title, summary, columns, rows, notes):
    outdir.mkdir(parents=True, exist_ok=True)
    (outdir / f"{name}.json").write_text(json.dumps({
        "title": title, "summary": summary,
        "table": {"columns": columns, "rows": [[str(c) for c in r] for r in rows]},
        "notes": notes}, indent=1) + "\n")


def not_run(outdir, name, title, output):
    """The JSON of a section whose test could not run here (or broke off): the reason."""
    lines = [l for l in output.splitlines() if l.strip()]
    why = next((l.strip() for l in reversed(lines) if "Skipped" in l or "skip" in l.lower()),
               lines[-1].strip() if lines else "no output")
    write(outdir, name, title, f"not run here: {why}", [], [], [])
