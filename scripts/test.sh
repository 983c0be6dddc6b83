#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the plain build (warnings
# as errors), then under AddressSanitizer+UndefinedBehaviorSanitizer and under
# ThreadSanitizer. BRELK_TEST_PRESETS="ci asan" narrows the list.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
for preset in ${BRELK_TEST_PRESETS:-ci asan tsan}; do
  echo "=== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  echo "=== $preset tests"
  ctest --preset "$preset" -j"$jobs"
done
# The kernel stage (scripts/kernel-test.sh): the plain build's brelk against
# brelk-device through a real Linux USB stack under QEMU. 77: QEMU or the
# kernel cannot be had here, which it says in one line.
if [[ " ${BRELK_TEST_PRESETS:-ci asan tsan} " == *" ci "* ]]; then
  echo "=== kernel stage"
  rc=0
  scripts/kernel-test.sh build/ci || rc=$?
  if [ "$rc" -ne 0 ] && [ "$rc" -ne 77 ]; then exit "$rc"; fi
fi
