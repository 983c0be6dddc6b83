#!/bin/sh
# The kernel stage's tests, run in the guest against brelk-device on the host
# (usbredir, QEMU's xHCI): the brelk tool, the four test programs and hot-plug
# through the guest's real xhci-hcd, usbcore and usbfs, first with no udev
# daemon (the library's own watch of /dev/bus/usb), then with systemd-udevd
# (libusb's udev monitor). /dev/ttyS1 reaches brelk-device's command socket
# (unplug, plug, replug MS, serve DESCRIPTION). Then the same models as a USB
# gadget of the guest's own: brelk-device through configfs and FunctionFS on
# dummy_hcd, which loops the gadget back to the guest's host side.
# Prints one line per test and "N passed, N failed" at the end.
export PATH=/bin:/usr/bin
BRELK=brelk
PASS=0
FAIL=0
pass() { PASS=$((PASS + 1)); echo "PASS $*"; }
fail() { FAIL=$((FAIL + 1)); echo "FAIL $*"; }
# check NAME COMMAND...: passes when COMMAND exits 0 (bounded by timeout).
check() {
  name=$1; shift
  if timeout 60 "$@" > /tmp/out 2>&1; then pass "$name"; else fail "$name (rc=$?): $(tail -c 300 /tmp/out | tr '\n' ' ')"; fi
}
# until_true TENTHS COMMAND...: retries COMMAND every 0.1 s for TENTHS tries.
until_true() {
  n=$1; shift; i=0
  while ! "$@" && [ $i -lt $n ]; do sleep 0.1; i=$((i + 1)); done
  "$@"
}
present() { grep -qs '^5a17$' /sys/bus/usb/devices/*/idVendor; }
absent() { ! present; }
ctl() { echo "$*" > /dev/ttyS1; }
up() { cut -d' ' -f1 /proc/uptime; }
# waits for background job $1 at most $2 tenths of a second; its status in $RC
# (124 when it had to be killed).
reap() {
  i=0
  while kill -0 "$1" 2> /dev/null && [ $i -lt "$2" ]; do sleep 0.1; i=$((i + 1)); done
  if kill -0 "$1" 2> /dev/null; then kill -9 "$1"; wait "$1"; RC=124; else wait "$1"; RC=$?; fi
}
# serve DESCRIPTION: brelk-device serves another model at the same port; waits
# until the kernel has taken the removal and the new arrival.
serve() {
  ctl serve "$1"
  until_true 50 absent
  until_true 100 present || fail "no arrival after serve $1"
  sleep 0.3
}

# watch_replug NAME LOCATION COMMAND...: brelk watch, running, sees the
# removal and the arrival at LOCATION that COMMAND (a replug) makes.
watch_replug() {
  name=$1 loc=$2
  shift 2
  $BRELK watch --count 2 > /tmp/watch 2>&1 &
  W=$!
  until_true 100 grep -q "watching" /tmp/watch
  sleep 1.5 # the library's first look at the bus, slow under emulation
  "$@"
  reap $W 200
  if [ $RC = 0 ] && grep -q "removed.*$loc" /tmp/watch && grep -q "arrived.*$loc" /tmp/watch; then
    pass "$name: brelk watch saw removal and arrival at $loc"
  else
    fail "$name: brelk watch (rc=$RC): $(tr '\n' ' ' < /tmp/watch)"
  fi
}

stty -F /dev/ttyS1 raw -echo 2> /dev/null

# --- arrival at load
if until_true 150 present; then pass "enumerated by the kernel (uptime $(up))"; else fail "device never enumerated"; fi
for d in /sys/bus/usb/devices/*; do
  [ "$(cat $d/idVendor 2> /dev/null)" = 5a17 ] && echo "KTEST $(basename $d) speed=$(cat $d/speed) devnum=$(cat $d/devnum)"
done
LOC=$($BRELK list 2> /dev/null | awk 'NR > 1 && $2 ~ /^5a17:/ { print $1; exit }')
if [ -n "$LOC" ]; then pass "brelk list: $LOC"; else fail "brelk list shows no device"; LOC=0x00000000; fi
check "brelk list --json" sh -c "$BRELK list --json | grep -q '\"location\":\"$LOC\"'"
check "brelk info" $BRELK info $LOC

# --- data through the real stack
check "brelk loopback 64 B" $BRELK loopback $LOC --count 300 --size 64
check "brelk loopback 4096 B" $BRELK loopback $LOC --count 100 --size 4096
check "brelk loopback 512 B (whole packets)" $BRELK loopback $LOC --count 100 --size 512
head -c 6000 /dev/urandom > /tmp/sent
check "brelk write then read" sh -c "$BRELK write $LOC < /tmp/sent && $BRELK read $LOC --count 6000 > /tmp/got && cmp /tmp/sent /tmp/got"
check "brelk write --buffered then read --buffered" sh -c "$BRELK write $LOC --buffered < /tmp/sent && $BRELK read $LOC --buffered --count 6000 > /tmp/got && cmp /tmp/sent /tmp/got"
check "brelk read: nothing to read is a timeout" sh -c "! $BRELK read $LOC --count 10 --timeout 300 > /dev/null"
serve replay:file=replay.pcapng
check "replay of a recorded loopback session" $BRELK loopback $LOC --count 20 --size 64

# --- the four programs, on device 0. The throughput programs run their
# 10000 blocks and end at end of input (0: no error); the endpoint tests run
# 300 cycles, one per key that does not break, then break on space (2).
program() {
  name=$1 want=$2; shift 2
  "$@" > /tmp/prog 2>&1
  rc=$?
  if [ $rc = "$want" ] && ! grep -q -i "error\|fail" /tmp/prog; then
    pass "$name: $(grep -a -E 'MB/s|bytes|Total' /tmp/prog | tail -1)"
  else
    fail "$name (rc=$rc): $(tail -c 300 /tmp/prog | tr '\n' ' ')"
  fi
}
keys300() { awk 'BEGIN { for (i = 0; i < 300; i++) printf "x"; printf " " }'; }
serve sourcesink
program "downspeed on sourcesink" 0 timeout 120 downspeed < /dev/null
program "upspeed on sourcesink" 0 timeout 120 upspeed < /dev/null
serve trio
keys300 > /tmp/keys
program "trioread on trio, 300 cycles" 2 timeout 120 trioread < /tmp/keys
serve loopback
program "duoloop on loopback, 300 cycles" 2 timeout 120 duoloop < /tmp/keys

# --- the backend contract suite's cases on the libusb backend, brelk-device
# serving each case's model at port 2 (tests/backend_contract/KernelRig.cpp);
# cases that need more ports are skipped, saying so
# contract NAME [env VAR=VALUE...]: runs the suite, one PASS/SKIP/FAIL line a case
contract() {
  name=$1; shift
  timeout 400 "$@" test_contract_kernel > /tmp/contract 2>&1
  echo "KTEST $name suite rc=$?"
  tr -d '\r' < /tmp/contract | awk -v name="$name" '
    /^\[       OK \]/ { print "PASS " name ": " $4 " " $5 " " $6 }
    /^\[  SKIPPED \]/ && $5 ~ /^\(/ { print "SKIP " name ": " $4 }
    /^\[  FAILED  \]/ && $5 ~ /^\(/ { print "FAIL " name ": " $4 }' > /tmp/contract.lines
  cat /tmp/contract.lines
  PASS=$((PASS + $(grep -c '^PASS' /tmp/contract.lines)))
  FAIL=$((FAIL + $(grep -c '^FAIL' /tmp/contract.lines)))
  grep -q '^\[  PASSED  \]' /tmp/contract || fail "$name suite did not finish: $(tail -c 400 /tmp/contract | tr '\n' ' ')"
  grep -q '^FAIL' /tmp/contract.lines && grep -a -v -E '^\[ +(RUN|OK) +\]' /tmp/contract | head -150
}
PORTS=$(tr ' ' '\n' < /proc/cmdline | sed -n 's/^brelk.ports=//p' | tr ',' ' ')
contract contract env BRELK_KTEST_PORTS="${PORTS:-2}"
ctl serve loopback
until_true 100 present

# --- the library against plain libusb in this boot (bench/bench_kernel.cpp),
# and hot-plug latency (no udevd here): figures only, printed as BENCH lines;
# no test depends on them. Medians of 5 runs in a random order (9 for the
# buffered rates, which scatter most under emulation).
bench() {
  serve "$1"
  timeout 200 bench_kernel --benchmark_filter="$2" --benchmark_repetitions="${3:-5}" \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
    --benchmark_color=false > /tmp/bench 2>&1
  echo "KTEST bench_kernel $2 rc=$?"
  grep -a -v -E '^(-|Benchmark|Run on|CPU|  L|Load Average|\*\*\*)|_(mean|stddev|cv) ' /tmp/bench | sed 's/^/BENCH /'
}
if command -v bench_kernel > /dev/null; then
  bench loopback Echo
  bench sourcesink load 9
  bench loopback Hotplug  # a process of its own: plain libusb misses re-plugs without udevd
  serve loopback
fi

# --- the models as a USB gadget in this guest: brelk-device through configfs
# and FunctionFS on dummy_hcd (the usbredir device is unplugged meanwhile)
gadget_tests() {
  ctl unplug
  until_true 100 absent
  if ! modprobe dummy_hcd || ! modprobe usb_f_fs; then
    fail "gadget: modprobe dummy_hcd usb_f_fs"
    return
  fi
  rm -f /tmp/gadget.in && mkfifo /tmp/gadget.in
  brelk-device --gadget --commands - --control /tmp/gadget.sock loopback < /tmp/gadget.in > /tmp/gadget.log 2>&1 &
  G=$!
  exec 3> /tmp/gadget.in
  gctl() { echo "$*" >&3; }
  if until_true 150 present; then
    pass "gadget: enumerated on dummy_hcd"
  else
    fail "gadget: never enumerated: $(tr '\n' ' ' < /tmp/gadget.log)"
  fi
  GSYSFS=3-1
  for d in /sys/bus/usb/devices/*; do
    [ "$(cat $d/idVendor 2> /dev/null)" = 5a17 ] && GSYSFS=$(basename $d) && echo "KTEST gadget $GSYSFS speed=$(cat $d/speed)"
  done
  GLOC=$($BRELK list 2> /dev/null | awk 'NR > 1 && $2 ~ /^5a17:/ { print $1; exit }')
  if [ -n "$GLOC" ]; then pass "gadget: brelk list: $GLOC"; else fail "gadget: brelk list shows no device"; GLOC=0x00000000; fi
  check "gadget: brelk info" $BRELK info $GLOC
  for size in 64 512 4096; do
    check "gadget: brelk loopback $size B" $BRELK loopback $GLOC --count 100 --size $size
  done
  check "gadget: brelk write then read" sh -c "$BRELK write $GLOC < /tmp/sent && $BRELK read $GLOC --count 6000 > /tmp/got && cmp /tmp/sent /tmp/got"
  check "gadget: brelk write --buffered then read --buffered" sh -c "$BRELK write $GLOC --buffered < /tmp/sent && $BRELK read $GLOC --buffered --count 6000 > /tmp/got && cmp /tmp/sent /tmp/got"
  check "gadget: brelk read: nothing to read is a timeout" sh -c "! $BRELK read $GLOC --count 10 --timeout 300 > /dev/null"
  gserve() {
    echo "serve $1" >&3
    until_true 50 absent
    until_true 100 present || fail "gadget: no arrival after serve $1"
    sleep 0.3
  }
  # The library takes the interface's pipes in descriptor order, whatever
  # addresses the controller gave them (dummy_hcd: 0x81 0x02 0x85 0x07 for
  # the chip's 0x82 0x02 0x81 0x01). duoloop and trioread address endpoints
  # by number, as the programs they follow do, so they run over usbredir
  # only.
  if $BRELK info $GLOC | grep -q "bEndpointAddress *0x85" && $BRELK loopback $GLOC --count 20 --size 64 > /dev/null 2>&1; then
    pass "gadget: pipes in descriptor order, at the controller's endpoint addresses"
  else
    fail "gadget: endpoint addresses: $($BRELK info $GLOC | grep bEndpointAddress | tr '\n' ' ')"
  fi
  echo "SKIP gadget: duoloop and trioread (endpoint numbers that dummy_hcd does not keep)"
  gserve replay:file=/replay.pcapng
  check "gadget: replay of a recorded loopback session" sh -c "$BRELK loopback $GLOC --count 20 --size 64 && ! grep 'replay of' /tmp/gadget.log"
  # short packets end the host's transfers; a commanded halt holds until the
  # host clears it; a reset of the device empties it
  gserve loopback:short=16
  head -c 64 /tmp/sent > /tmp/sent64
  check "gadget: short=16: 64 bytes come back in short packets" sh -c "$BRELK write $GLOC < /tmp/sent64 && $BRELK read $GLOC --count 64 > /tmp/got && cmp /tmp/sent64 /tmp/got"
  echo "stall 82" >&3
  sleep 0.3
  check "gadget: a halted IN pipe fails a read" sh -c "! $BRELK read $GLOC --count 1 --timeout 2000 > /dev/null"
  check "gadget: the host clears the halt, and data flows again" sh -c "$BRELK reset $GLOC read && $BRELK loopback $GLOC --count 10 --size 64"
  check "gadget: brelk reset device" sh -c "$BRELK reset $GLOC device && $BRELK loopback $GLOC --count 10 --size 64"
  gserve sourcesink:speed=high
  program "gadget: downspeed on a high-speed sourcesink" 0 timeout 120 downspeed < /dev/null
  program "gadget: upspeed on a high-speed sourcesink" 0 timeout 120 upspeed < /dev/null
  gserve trio
  check "gadget: brelk read of the trio's first pipe" sh -c "echo x | $BRELK aux $GLOC && $BRELK read $GLOC --count 2048 | wc -c | grep -q '^ *2048\$'"
  gserve loopback:speed=high
  check "gadget: brelk loopback 4096 B at high speed" $BRELK loopback $GLOC --count 100 --size 4096
  brelk-device --gadget loopback > /tmp/second.log 2>&1
  RC=$?
  if [ $RC = 1 ] && [ "$(wc -l < /tmp/second.log)" = 1 ] && grep -q "in use by another gadget" /tmp/second.log &&
    [ "$(ls /sys/kernel/config/usb_gadget | wc -l)" = 1 ] && [ "$(grep -c ' functionfs ' /proc/mounts)" = 1 ]; then
    pass "gadget: a second brelk-device on the same UDC: one line, status 1, nothing left behind"
  else
    fail "gadget: a second brelk-device (rc=$RC): $(tr '\n' ' ' < /tmp/second.log) $(ls /sys/kernel/config/usb_gadget) $(grep functionfs /proc/mounts)"
  fi
  echo "serve loopback:iface=none" >&3
  sleep 0.3
  grep -q "error: a gadget has a configuration with an interface" /tmp/gadget.log && pass "gadget: iface=none refused in one line" || fail "gadget: iface=none: $(tail -c 300 /tmp/gadget.log | tr '\n' ' ')"
  gserve loopback

  # hot-plug through the gadget's binding: removal and arrival at the same
  # location ID, and a removal during a blocked synchronous read
  watch_replug gadget "$GLOC" gctl replug 500
  until_true 100 present
  sleep 0.5
  $BRELK read $GLOC --timeout 0 > /dev/null 2> /tmp/err &
  R=$!
  sleep 1.5
  echo unplug >&3
  until_true 100 absent
  reap $R 100
  if [ $RC = 1 ]; then pass "gadget: removal ends a blocked read"; else fail "gadget: blocked read at removal (rc=$RC): $(tr '\n' ' ' < /tmp/err)"; fi

  # the contract suite's cases through the gadget: the rig carries the
  # model's endpoint addresses to the controller's, and skips, saying so,
  # the cases that need the device to see the host's transfers
  contract "gadget contract" env BRELK_KTEST_CONTROL=/tmp/gadget.sock BRELK_KTEST_GADGET=$GSYSFS

  # SIGTERM takes the gadget down: nothing is left in configfs
  kill $G
  reap $G 100
  if [ $RC = 0 ] && [ -z "$(ls /sys/kernel/config/usb_gadget)" ]; then
    pass "gadget: brelk-device ends on SIGTERM and leaves no gadget"
  else
    fail "gadget: at SIGTERM (rc=$RC): $(ls /sys/kernel/config/usb_gadget) $(tail -c 300 /tmp/gadget.log | tr '\n' ' ')"
  fi
  exec 3>&-
  ctl plug
  until_true 100 present || fail "no arrival of the usbredir device after the gadget tests"
  sleep 0.5
}
gadget_tests

# --- hot-plug: HOW names the way the library learns of it
hotplug() {
  how=$1
  # removal, then arrival at the same port, while a process runs
  watch_replug "$how" "$LOC" ctl replug 500
  until_true 100 present
  NEWLOC=$($BRELK list 2> /dev/null | awk 'NR > 1 && $2 ~ /^5a17:/ { print $1; exit }')
  if [ "$NEWLOC" = "$LOC" ]; then pass "$how: re-plugged at the same location ID"; else fail "$how: re-plugged at '$NEWLOC', was $LOC"; fi
  check "$how: brelk loopback after re-plug" $BRELK loopback $LOC --count 50 --size 512

  # arrival of a device that was absent when the process started
  ctl unplug
  until_true 100 absent
  $BRELK watch --count 1 > /tmp/watch 2>&1 &
  W=$!
  until_true 100 grep -q "watching" /tmp/watch
  sleep 0.3
  ctl plug
  reap $W 200
  if [ $RC = 0 ] && grep -q "arrived.*$LOC" /tmp/watch; then
    pass "$how: brelk watch saw a later arrival"
  else
    fail "$how: later arrival (rc=$RC): $(tr '\n' ' ' < /tmp/watch)"
  fi
  until_true 100 present

  # removal while transfers wait: a blocked synchronous read, buffered writes
  # the device does not take (a loopback with a 1024-byte FIFO that nobody
  # reads)
  for mode in sync buffered-write; do
    case $mode in
      sync) $BRELK read $LOC --timeout 0 > /dev/null 2> /tmp/err & ;;
      buffered-write)
        serve loopback:fifo=1024
        head -c 200000 /dev/zero | $BRELK write $LOC --buffered --timeout 0 > /dev/null 2> /tmp/err &
        ;;
    esac
    R=$!
    sleep 1.5
    if ! kill -0 $R 2> /dev/null; then
      wait $R
      fail "$how: $mode ended before the removal (rc=$?): $(tr '\n' ' ' < /tmp/err)"
    else
      ctl unplug
      until_true 100 absent
      reap $R 100
      if [ $RC = 1 ]; then pass "$how: removal ends $mode transfers"; else fail "$how: $mode at removal (rc=$RC): $(tr '\n' ' ' < /tmp/err)"; fi
    fi
    [ $mode = buffered-write ] && ctl serve loopback || ctl plug
    until_true 100 present || fail "$how: no arrival after $mode"
    sleep 0.5
  done
  check "$how: brelk loopback after removals" $BRELK loopback $LOC --count 50 --size 64
}

hotplug "no udevd"

# --- the same with systemd-udevd: the library leaves hot-plug to libusb's
# udev monitor when /run/udev/control exists
if [ -x /bin/systemd-udevd ]; then
  mkdir -p /run && mount -t tmpfs tmpfs /run
  systemd-udevd --daemon > /tmp/udevd.log 2>&1
  # As a booting system does (systemd-udev-trigger): the devices present are
  # announced once, and the daemon is let finish with them.
  until_true 100 test -e /run/udev/control &&
    udevadm trigger --type=devices --action=add >> /tmp/udevd.log 2>&1 &&
    timeout 60 udevadm settle --timeout=50 >> /tmp/udevd.log 2>&1
  if [ -e /run/udev/control ]; then
    pass "systemd-udevd runs"
    hotplug "udevd"
  else
    fail "systemd-udevd did not start: $(tr '\n' ' ' < /tmp/udevd.log)"
  fi
else
  fail "no systemd-udevd in the guest"
fi

echo "$PASS passed, $FAIL failed"
[ $FAIL = 0 ]
