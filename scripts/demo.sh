#!/usr/bin/env bash
# Installs what is missing, builds, and runs brelk's demo and the four test
# programs on the simulated bus, each with the device it needs.
#
# The programs redraw a progress line per cycle with a carriage return; piped,
# duoloop's ten million of them would be 540 MB, so their output goes through
# scripts/condense-progress.py, which shows the first few progress lines, how
# many more there were and the last one, and every other line as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)"
bin=build/default/programs

echo "=== brelk demo: devices present at load, then hot-plug on the simulated bus"
BRELK_SIM=loopback "$bin/brelk/brelk" demo

echo
echo "=== brelk list and info on BRELK_SIM=loopback,sourcesink:vid=2e4d,trio@0x81200000"
export BRELK_SIM=loopback,sourcesink:vid=2e4d,trio@0x81200000
"$bin/brelk/brelk" list
"$bin/brelk/brelk" info 0x81200000
unset BRELK_SIM

run() {  # run <device> <program>; no keyboard: the final wait meets end of input
  echo
  echo "=== $2 on BRELK_SIM=$1"
  local status=0
  BRELK_SIM="$1" "$bin/$2/$2" </dev/null | scripts/condense-progress.py || status=${PIPESTATUS[0]}
  echo "[exit status $status]"
}
run sourcesink:speed=high downspeed
run sourcesink:speed=high upspeed
run loopback duoloop
run trio trioread
