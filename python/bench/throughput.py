#!/usr/bin/env python3
"""Bulk rate from Python against the C throughput programs, on the simulated bus.

downspeed (10000 writes of one 4096-byte block) and upspeed (one 1-byte write,
then 10000 reads of 4096 bytes) print their rate; this runs each program and
the same loop in Python (write(), read() and read_into()) on
BRELK_SIM=sourcesink:speed=high, each in its own process, interleaved over a
few rounds, and prints the medians and the ratio Python / C.

A benchmark, not a test: on a shared machine single runs vary, so compare the
figures of one run and repeat it when in doubt.

    python3 python/bench/throughput.py [--build build/default] [--rounds 5]
"""

from __future__ import annotations

import argparse
import os
import re
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
TRANSFERS = 10000
BLOCK = 4096
SIM = "sourcesink:speed=high"


def python_rate(kind: str) -> float:
    """One run of the programs' loop in this (fresh) process: bytes per second."""
    import brelk

    with brelk.open(brelk.devices()[0]) as device:
        block = bytearray(os.urandom(BLOCK)) if kind == "write" else bytearray(BLOCK)
        if kind != "write":
            device.write(b"\0")  # as upspeed does, outside the timing
        total = 0
        started = time.monotonic()
        if kind == "write":
            for _ in range(TRANSFERS):
                total += device.write(block, timeout=5.0)
        elif kind == "read_into":
            for _ in range(TRANSFERS):
                total += device.read_into(block, timeout=5.0)
        else:
            for _ in range(TRANSFERS):
                total += len(device.read(BLOCK, timeout=5.0))
        elapsed = time.monotonic() - started
    assert total == TRANSFERS * BLOCK, total
    return total / elapsed


def run_python(kind: str, env: dict) -> float:
    done = subprocess.run([sys.executable, __file__, "--python-only", kind], env=env,
                          capture_output=True, text=True, timeout=600, check=True)
    return float(done.stdout)


def run_program(path: Path, env: dict) -> float:
    done = subprocess.run([str(path)], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=600)
    match = re.search(r"speed =\s*([0-9.]+) Bytes/Sec", done.stdout)
    if done.returncode != 0 or not match:
        raise SystemExit(f"{path} failed ({done.returncode}):\n{done.stdout}{done.stderr}")
    return float(match.group(1))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", type=Path, default=HERE.parents[1] / "build" / "default",
                        help="CMake build tree with the libraries and programs")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--python-only", choices=["write", "read", "read_into"],
                        help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.python_only:
        print(python_rate(args.python_only))
        return

    env = dict(os.environ, BRELK_SIM=SIM,
               BRELK_LIBRARY=str(args.build / "BrelkLib" / "libBrelkLib.so.1"),
               BRELK_PLATFORM_LIBRARY=str(args.build / "platform" / "libBrelkPlatform.so.1"),
               PYTHONPATH=os.pathsep.join([str(HERE.parent), os.environ.get("PYTHONPATH", "")]))
    programs = {"downspeed": args.build / "programs" / "downspeed" / "downspeed",
                "upspeed": args.build / "programs" / "upspeed" / "upspeed"}
    runs = {name: [] for name in ("downspeed", "write", "upspeed", "read", "read_into")}
    for _ in range(args.rounds):
        runs["downspeed"].append(run_program(programs["downspeed"], env))
        runs["write"].append(run_python("write", env))
        runs["upspeed"].append(run_program(programs["upspeed"], env))
        runs["read"].append(run_python("read", env))
        runs["read_into"].append(run_python("read_into", env))

    median = {name: statistics.median(rates) for name, rates in runs.items()}
    print(f"BRELK_SIM={SIM}, {TRANSFERS} x {BLOCK} bytes, median of {args.rounds} rounds "
          "(B/s)")
    rows = [("host to device", "downspeed", "write"), ("device to host", "upspeed", "read"),
            ("device to host", "upspeed", "read_into")]
    for direction, c_name, py_name in rows:
        ratio = median[py_name] / median[c_name]
        print(f"  {direction:15} C {c_name:9} {median[c_name]:12.1f}   Python {py_name:9} "
              f"{median[py_name]:12.1f}   Python/C {ratio:.3f}")


if __name__ == "__main__":
    main()
