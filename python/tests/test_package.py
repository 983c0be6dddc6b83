"""The package as users get it: the README's example, `python3 -m brelk list`,
and an offline pip install."""

import json
import os
import pathlib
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


def listing(folder):
    return sorted(str(path.relative_to(folder)) for path in folder.rglob("*") if path.is_file())


def test_pip_installs_it_offline_writing_nothing_into_the_sources(tmp_path):
    source = tmp_path / "source"
    shutil.copytree(PACKAGE_ROOT, source, ignore=shutil.ignore_patterns("__pycache__"))
    before = listing(source)
    target = tmp_path / "site"
    pip = [sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-index",
           "--no-deps", "--quiet", "--target", str(target), str(source)]
    if os.geteuid() == 0 and shutil.which("unshare"):
        # Root writes through permissions: the sources are a read-only bind
        # mount instead, in a mount namespace of pip's own.
        pip = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
               'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && '
               '! touch "$0/probe" 2>/dev/null && exec "$@"', str(source), *pip]
    done = subprocess.run(pip, capture_output=True, text=True, timeout=300,
                          env={**child_env(None), "PIP_NO_CACHE_DIR": "1"}, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert listing(source) == before  # no build/, no egg-info
    assert (target / "brelk" / "py.typed").exists()
    assert not (target / "brelk" / "_installed.py").exists()  # the loader's path, then
    used = run_python(["-c", "import brelk; print(brelk.__file__, brelk.devices())"], "loopback",
                      {"BRELK_TEST_INSTALLED": "1", "PYTHONPATH": str(target)})
    assert used.returncode == 0, used.stderr
    assert used.stdout == f"{target / 'brelk' / '__init__.py'} [17825792]\n"


METADATA = """
import importlib.metadata, brelk
print(importlib.metadata.version("brelk"), brelk.__file__)
"""


@pytest.mark.skipif("BRELK_CMAKE_BINARY_DIR" not in os.environ,
                    reason="needs a CMake build tree (CTest names it)")
def test_cmake_install_gives_a_package_that_finds_its_own_libraries(tmp_path):
    prefix = tmp_path / "prefix"
    done = subprocess.run(["cmake", "--install", os.environ["BRELK_CMAKE_BINARY_DIR"],
                           "--prefix", str(prefix)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    site = subprocess.run([sys.executable, str(PACKAGE_ROOT / "sitedir.py"), str(prefix)],
                          capture_output=True, text=True, check=True).stdout.strip()
    assert site.startswith(str(prefix) + os.sep)
    # Nothing of the build tree on any path: the package loads the prefix's
    # libraries by itself.
    alone = {"BRELK_TEST_INSTALLED": "1", "PYTHONPATH": site, "BRELK_LIBRARY": "",
             "BRELK_PLATFORM_LIBRARY": "", "LD_LIBRARY_PATH": ""}
    used = run_python(["-m", "brelk", "list"], "sourcesink", alone)
    assert used.returncode == 0, used.stderr
    assert used.stdout.splitlines()[1].startswith("0x01100000  5a17:6c2b")
    loaded = run_python(["-c", "import brelk, brelk._lib as l; brelk.devices(); "
                         "print(l._path(l.LIBRARY_ENV, l.LIBRARY_NAME))"], "", alone)
    assert loaded.stdout.startswith(str(prefix) + os.sep), loaded.stdout + loaded.stderr
    # pip's metadata: importlib sees it, and its RECORD names every file, so
    # that pip uninstall takes it all away.
    meta = run_python(["-c", METADATA], "", alone)
    assert meta.stdout == f"1.0.0 {site}/brelk/__init__.py\n", meta.stderr
    (info,) = (pathlib.Path(site) / name for name in os.listdir(site) if name.endswith(".dist-info"))
    recorded = sorted(line.split(",")[0] for line in (info / "RECORD").read_text().splitlines())
    assert recorded == listing(pathlib.Path(site)) and "brelk/_installed.py" in recorded
