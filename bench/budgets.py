#!/usr/bin/env python3
"""The benchmark ratios the project holds budgets for, from one run of each
program that measures them:

  bench_transfers  synchronous 4096-byte echo and read, library / platform
                   (and, with no goal, the echo of the platform's calls with
                   a lock and a reference each: the least any design without
                   state per thread pays);
                   buffered upload and download against the platform's own
                   64-byte chains
  bench_many       per-call cost with 1,024 devices present / with 1
  bench_rig        load and unplug, cost per device of 1,024 / of 128

Every figure is CPU time (or bytes per CPU second), the median of the
repetitions; a ratio compares figures of the same program run.

  bench/budgets.py [--build DIR] [--repetitions N] [--json-dir DIR] [-v]
  bench/budgets.py --from-json DIR     the table again from saved results

DIR is a build tree (its bench/ folder holds the programs) or a folder that
holds the programs themselves. Exit status 1 when a budget is missed or a
program failed, else 0.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

PROGRAMS = {
    "bench_transfers": "BM_(Library|Platform|Locked)(Echo|Read)4096$|BM_Buffered(Upload|Download)$"
    "|BM_Platform(Read|Write)Chain$",
    "bench_many": "BM_(QueryBufUpload|BufferedRead|OpenClose)/",
    "bench_rig": "BM_(Load|Unplug|UnplugShuffled)/",
}

NS_PER_UNIT = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def figures_of(path):
    """{name: (cpu ns per iteration, bytes per second)}: medians of the runs."""
    with open(path, encoding="utf-8") as f:
        report = json.load(f)
    runs = {}
    for b in report.get("benchmarks", []):
        if b.get("run_type", "iteration") != "iteration" or b.get("error_occurred"):
            continue
        # "BM_Load/128/repeats:5" and the like: the function and its arguments.
        name = "/".join(p for p in b["run_name"].split("/") if ":" not in p and p != "real_time")
        cpu = b["cpu_time"] * NS_PER_UNIT[b.get("time_unit", "ns")]
        runs.setdefault(name, []).append((cpu, b.get("bytes_per_second", 0.0)))
    return {
        name: (statistics.median(c for c, _ in v), statistics.median(r for _, r in v))
        for name, v in runs.items()
    }


def budgets(f):
    """(what, ratio or None, "<=" or ">=", goal) for every budget, and
    (what, ratio or None, None, None) for a figure shown beside them."""

    def cost(a, b):
        return f[a][0] / f[b][0] if a in f and b in f and f[b][0] > 0 else None

    def rate(a, b):
        return f[a][1] / f[b][1] if a in f and b in f and f[b][1] > 0 else None

    def per_device(name, small, large):
        r = cost(f"{name}/{large}", f"{name}/{small}")
        return None if r is None else r * small / large

    return [
        ("synchronous 4096-byte echo, library / platform",
         cost("BM_LibraryEcho4096", "BM_PlatformEcho4096"), "<=", 1.15),
        ("  the same, platform with a lock and a reference",
         cost("BM_LockedEcho4096", "BM_PlatformEcho4096"), None, None),
        ("synchronous 4096-byte read, library / platform",
         cost("BM_LibraryRead4096", "BM_PlatformRead4096"), "<=", 1.25),
        ("buffered upload, library / platform read chain",
         rate("BM_BufferedUpload", "BM_PlatformReadChain"), ">=", 0.75),
        ("buffered download, library / platform write chain",
         rate("BM_BufferedDownload", "BM_PlatformWriteChain"), ">=", 0.75),
        ("BrelkQueryBufUpload, 1,024 devices / 1",
         cost("BM_QueryBufUpload/1024", "BM_QueryBufUpload/1"), "<=", 1.25),
        ("BrelkReadData buffered, 1,024 devices / 1",
         cost("BM_BufferedRead/1024", "BM_BufferedRead/1"), "<=", 1.25),
        ("BrelkOpenDevice+Close, 1,024 devices / 1",
         cost("BM_OpenClose/1024", "BM_OpenClose/1"), "<=", 1.25),
        ("load per device, 1,024 / 128", per_device("BM_Load", 128, 1024), "<=", 1.5),
        ("unplug per device, 1,024 / 128", per_device("BM_Unplug", 128, 1024), "<=", 1.5),
        ("unplug in random order per device, 1,024 / 128",
         per_device("BM_UnplugShuffled", 128, 1024), "<=", 1.5),
    ]


def find_program(build, name):
    for path in (os.path.join(build, "bench", name), os.path.join(build, name)):
        if os.access(path, os.X_OK):
            return path
    return None


def run(build, json_dir, repetitions, verbose):
    ok = True
    for name, pattern in PROGRAMS.items():
        program = find_program(build, name)
        if program is None:
            print(f"{name}: not found under {build}", file=sys.stderr)
            ok = False
            continue
        out = os.path.join(json_dir, name + ".json")
        command = [program, f"--benchmark_filter={pattern}",
                   f"--benchmark_repetitions={repetitions}",
                   # Repetitions of the figures a ratio compares spread over
                   # the same stretch of time: a machine's load drifts.
                   "--benchmark_enable_random_interleaving=true",
                   "--benchmark_report_aggregates_only=false", f"--benchmark_out={out}",
                   "--benchmark_out_format=json", "--benchmark_color=false"]
        print("running " + " ".join(command), file=sys.stderr, flush=True)
        quiet = None if verbose else subprocess.PIPE
        done = subprocess.run(command, stdout=quiet, stderr=quiet, check=False)
        if done.returncode != 0:
            if not verbose:
                sys.stderr.write(done.stderr.decode(errors="replace")[-4000:])
            print(f"{name}: exit status {done.returncode}", file=sys.stderr)
            ok = False
    return ok


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--build", default=os.path.join(here, "..", "build", "ci"))
    parser.add_argument("--repetitions", type=int, default=9)
    parser.add_argument("--json-dir", help="keep the programs' JSON results here")
    parser.add_argument("--from-json", help="read saved results instead of running")
    parser.add_argument("-v", "--verbose", action="store_true",
                        help="show the programs' own reports")
    args = parser.parse_args()

    ok = True
    if args.from_json:
        json_dir = args.from_json
    else:
        json_dir = args.json_dir or tempfile.mkdtemp(prefix="brelk-budgets-")
        os.makedirs(json_dir, exist_ok=True)
        ok = run(args.build, json_dir, args.repetitions, args.verbose)
    figures = {}
    for name in PROGRAMS:
        path = os.path.join(json_dir, name + ".json")
        if os.path.exists(path):
            figures.update(figures_of(path))

    print(f"{'budget':52} {'ratio':>7}  goal")
    for what, ratio, op, goal in budgets(figures):
        if op is None:
            print(f"{what:52} {'-' if ratio is None else f'{ratio:7.3f}':>7}")
            continue
        if ratio is None:
            print(f"{what:52} {'-':>7}  {op} {goal:.2f}  not measured")
            ok = False
            continue
        met = ratio <= goal if op == "<=" else ratio >= goal
        ok = ok and met
        print(f"{what:52} {ratio:7.3f}  {op} {goal:.2f}  {'met' if met else 'MISSED'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
