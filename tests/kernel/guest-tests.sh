#!/bin/sh
# The kernel stage's tests, run in the guest against brelk-device on the host
# (usbredir, QEMU's xHCI): the brelk tool and hot-plug through the guest's
# real xhci-hcd, usbcore and usbfs, with no udev daemon. /dev/ttyS1 reaches
# brelk-device's command socket (unplug, plug, replug MS).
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

# --- hot-plug while a process runs: removal, then arrival at the same port
$BRELK watch --count 2 > /tmp/watch 2>&1 &
W=$!
until_true 100 grep -q "watching" /tmp/watch
sleep 0.3
ctl replug 500
reap $W 200
if [ $RC = 0 ] && grep -q "removed.*$LOC" /tmp/watch && grep -q "arrived.*$LOC" /tmp/watch; then
  pass "brelk watch saw removal and arrival at $LOC"
else
  fail "brelk watch (rc=$RC): $(tr '\n' ' ' < /tmp/watch)"
fi
until_true 100 present
NEWLOC=$($BRELK list 2> /dev/null | awk 'NR > 1 && $2 ~ /^5a17:/ { print $1; exit }')
if [ "$NEWLOC" = "$LOC" ]; then pass "re-plugged at the same location ID"; else fail "re-plugged at '$NEWLOC', was $LOC"; fi
check "brelk loopback after re-plug" $BRELK loopback $LOC --count 50 --size 512

# --- removal during a blocked synchronous read
for mode in ""; do
  $BRELK read $LOC $mode --timeout 0 > /dev/null 2> /tmp/err &
  R=$!
  sleep 1.5
  ctl unplug
  until_true 100 absent
  reap $R 100
  if [ $RC = 1 ]; then pass "removal ends a blocked read $mode"; else fail "read $mode at removal (rc=$RC): $(tr '\n' ' ' < /tmp/err)"; fi
  ctl plug
  until_true 100 present || fail "no arrival after plug"
done
sleep 0.5
check "brelk loopback after removals" $BRELK loopback $LOC --count 50 --size 64

echo "$PASS passed, $FAIL failed"
[ $FAIL = 0 ]
