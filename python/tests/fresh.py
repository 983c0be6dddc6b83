"""Test harness: every scenario runs in a fresh interpreter with its own BRELK_SIM.

libBrelkLib lists its devices once, when it loads, and the platform picks its
backend once, when it loads: so a scenario cannot share a process with another.
A test decorated with @fresh(sim) runs its body in a child `python3` started with
BRELK_SIM=sim; the parent test passes when the child exits 0 and shows the
child's output when it does not.

The libraries are the ones BRELK_LIBRARY / BRELK_PLATFORM_LIBRARY name (CTest
sets them to the build tree), else build/default of this checkout if it has
them, else whatever the loader finds (an installed package). The package is
the one in this folder unless BRELK_TEST_INSTALLED is set. BRELK_TEST_PRELOAD
names a library to preload into the scenario interpreters (the sanitizer
runtime that sanitized libraries need).
"""

from __future__ import annotations

import ast
import functools
import os
import subprocess
import sys
from pathlib import Path
from typing import Callable, Optional, Sequence

TESTS = Path(__file__).resolve().parent
PACKAGE_ROOT = TESTS.parent
BUILD = PACKAGE_ROOT.parent / "build" / "default"
CHILD_TIMEOUT = 60


def child_env(sim: Optional[str], extra: Optional[dict] = None) -> dict:
    env = dict(os.environ)
    env.pop("BRELK_SIM", None)
    if sim is not None:
        env["BRELK_SIM"] = sim
    defaults = {"BRELK_LIBRARY": BUILD / "BrelkLib" / "libBrelkLib.so.1",
                "BRELK_PLATFORM_LIBRARY": BUILD / "platform" / "libBrelkPlatform.so.1"}
    for name, path in defaults.items():
        if name not in env and path.exists():
            env[name] = str(path)
    paths = [str(TESTS)]
    if not env.get("BRELK_TEST_INSTALLED"):
        paths.insert(0, str(PACKAGE_ROOT))
    if env.get("PYTHONPATH"):
        paths.append(env["PYTHONPATH"])
    env["PYTHONPATH"] = os.pathsep.join(paths)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    if env.get("BRELK_TEST_PRELOAD"):  # a sanitizer's runtime, for sanitized libraries
        env["LD_PRELOAD"] = env["BRELK_TEST_PRELOAD"]
    env.update(extra or {})
    return env


def run_python(args: Sequence[str], sim: Optional[str], extra_env: Optional[dict] = None,
               timeout: float = CHILD_TIMEOUT, stdin: Optional[str] = None
               ) -> subprocess.CompletedProcess:
    """Runs `python3 args...` in a fresh interpreter on its own simulated bus."""
    # From the tests' folder: `python -c` puts the working folder first on the
    # path, and the package must come from where PYTHONPATH says.
    return subprocess.run([sys.executable, *args], env=child_env(sim, extra_env), cwd=TESTS,
                          capture_output=True, text=True, timeout=timeout, input=stdin)


_CHILD = """
import ast, importlib, sys
module = importlib.import_module(sys.argv[1])
getattr(module, sys.argv[2]).__wrapped__(**ast.literal_eval(sys.argv[3]))
"""


def fresh(sim: Optional[str] = "loopback", env: Optional[dict] = None) -> Callable:
    """Runs the decorated test's body in a fresh interpreter with BRELK_SIM=sim
    (None: unset). Parametrised arguments must be Python literals."""

    def decorate(body: Callable) -> Callable:
        @functools.wraps(body)
        def test(**kwargs):
            bus = kwargs.get("fresh_sim", sim)  # a table may vary the bus too
            for value in kwargs.values():
                ast.literal_eval(repr(value))  # only literals cross over
            done = run_python(["-c", _CHILD, body.__module__, body.__name__, repr(kwargs)],
                              bus, env)
            assert done.returncode == 0, (
                f"scenario {body.__name__} (BRELK_SIM={bus!r}) exited {done.returncode}\n"
                f"--- stdout\n{done.stdout}--- stderr\n{done.stderr}")

        return test

    return decorate
