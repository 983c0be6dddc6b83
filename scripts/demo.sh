#!/usr/bin/env bash
# Installs what is missing, builds, and runs the example host program and the
# four test programs on the simulated bus.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)"
bin=build/default/programs

echo "=== brelk demo: devices present at load, then hot-plug on the simulated bus"
BRELK_SIM=loopback "$bin/brelk/brelk" demo

run() {  # run <device> <program>; no keyboard: the final wait meets end of input
  echo
  echo "=== $2 on BRELK_SIM=$1"
  local status=0
  BRELK_SIM="$1" "$bin/$2/$2" </dev/null || status=$?
  echo "[exit status $status]"
}
if [ -x "$bin/downspeed/downspeed" ]; then
  run sourcesink:speed=high downspeed
  run sourcesink:speed=high upspeed
  run loopback duoloop
  run trio trioread
fi
