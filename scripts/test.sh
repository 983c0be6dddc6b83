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
