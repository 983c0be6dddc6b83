"""The package as users get it: the README's example, `python3 -m brelk list`,
and an offline pip install."""

import json
import os
import re
import shutil
import subprocess
import sys

import pytest

from fresh import PACKAGE_ROOT, child_env, run_python


def test_the_readme_example_runs_on_the_simulated_bus():
    readme = (PACKAGE_ROOT / "README.md").read_text()
    (example,) = re.findall(r"```python\n(.*?)```", readme, re.S)
    done = run_python(["-c", example], "loopback")
    assert done.returncode == 0, done.stderr
    assert done.stdout == "0x01100000 5a17:6c2b\n" + repr(b"ping" * 16) + "\n"


@pytest.mark.parametrize("sim, args, status, lines", [
    ("loopback,trio@0x81200000", ["list"], 0,
     ["LOCATION    ID         CONFIG  INTERFACES  SPEED",
      "0x01100000  5a17:6c2b  1       1           -",
      "0x81200000  5a17:6c2b  1       1           -"]),
    ("loopback:config=none", ["list"], 0,
     ["LOCATION    ID         CONFIG  INTERFACES  SPEED",
      "0x01100000  -          -       -           -"]),
    ("", ["list"], 1, []),
])
def test_list(sim, args, status, lines):
    done = run_python(["-m", "brelk", *args], sim)
    assert done.returncode == status, done.stderr
    assert done.stdout.splitlines() == lines
    if status == 1:
        assert "no device" in done.stderr


def test_list_json_is_one_array():
    done = run_python(["-m", "brelk", "list", "--json"], "loopback,sourcesink:vid=2e4d")
    assert done.returncode == 0, done.stderr
    entries = json.loads(done.stdout)
    # The fields and values of `brelk list --json`.
    assert entries == [
        {"location": "0x01100000", "vendor": "0x5a17", "product": "0x6c2b", "configuration": 1,
         "interfaces": 1, "speed": None},
        {"location": "0x01200000", "vendor": "0x2e4d", "product": "0x6c2b", "configuration": 1,
         "interfaces": 1, "speed": None}]
    empty = run_python(["-m", "brelk", "list", "--json"], "")
    assert (empty.returncode, json.loads(empty.stdout)) == (1, [])


@pytest.mark.parametrize("args", [[], ["lsit"], ["list", "--bogus"]])
def test_usage_errors_exit_2(args):
    done = run_python(["-m", "brelk", *args], "")
    assert done.returncode == 2 and "usage:" in done.stderr


def test_pip_installs_it_offline(tmp_path):
    # From a copy: setuptools builds in the source folder, which stays clean.
    source = tmp_path / "source"
    shutil.copytree(PACKAGE_ROOT, source, ignore=shutil.ignore_patterns(
        "build", "*.egg-info", "__pycache__", "tests", "bench"))
    target = tmp_path / "site"
    done = subprocess.run(
        [sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-index",
         "--no-deps", "--quiet", "--target", str(target), str(source)],
        capture_output=True, text=True, timeout=300,
        env={**child_env(None), "PIP_NO_CACHE_DIR": "1"}, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert (target / "brelk" / "py.typed").exists()
    used = run_python(["-c", "import brelk; print(brelk.__file__, brelk.devices())"], "loopback",
                      {"BRELK_TEST_INSTALLED": "1", "PYTHONPATH": str(target)})
    assert used.returncode == 0, used.stderr
    assert used.stdout == f"{target / 'brelk' / '__init__.py'} [17825792]\n"


@pytest.mark.skipif("BRELK_CMAKE_BINARY_DIR" not in os.environ,
                    reason="needs a CMake build tree (CTest names it)")
def test_cmake_install_puts_it_where_the_interpreter_looks(tmp_path):
    prefix = tmp_path / "prefix"
    done = subprocess.run(["cmake", "--install", os.environ["BRELK_CMAKE_BINARY_DIR"],
                           "--prefix", str(prefix), "--component", "python"],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    site = subprocess.run([sys.executable, str(PACKAGE_ROOT / "sitedir.py"), str(prefix)],
                          capture_output=True, text=True, check=True).stdout.strip()
    used = run_python(["-m", "brelk", "list"], "sourcesink",
                      {"BRELK_TEST_INSTALLED": "1", "PYTHONPATH": site})
    assert used.returncode == 0, used.stderr
    assert used.stdout.splitlines()[1].startswith("0x01100000  5a17:6c2b")
    assert (prefix / os.path.relpath(site, prefix) / "brelk" / "_device.py").exists()
