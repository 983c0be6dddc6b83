#!/usr/bin/env bash
# The kernel stage: Debian's own kernel under QEMU, its real xhci-hcd, usbcore
# and usbfs, with brelk-device serving our device models two ways: on this
# host over usbredir to QEMU's usb-redir, and inside the guest as a USB gadget
# (configfs and FunctionFS) on dummy_hcd. Inside the guest,
# tests/kernel/guest-tests.sh runs the brelk tool, the four test programs, the
# behaviour suite's cases and hot-plug (without, then with systemd-udevd) and
# prints "N passed, N failed".
#
#   scripts/kernel-test.sh [BUILD_DIR]      (default build/ci, already built)
#
# Exit status: 0 when the guest printed "N passed, 0 failed" in time; 1 when
# a test failed, the line is missing or the guest overran its limit; 77 when
# QEMU or the kernel cannot be had here (one line says why).
# Env: BRELK_KTEST_LIMIT (guest seconds, default 480), BRELK_KTEST_ACCEL
# (kvm|tcg; default kvm only with a hardware KVM module loaded),
# BRELK_KTEST_DIR (work directory, default BUILD_DIR/kernel-test), BRELK_KTEST_GUEST
# (another guest script, to look into one case).
set -uo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
BUILD=$(cd "${1:-build/ci}" 2> /dev/null && pwd) || { echo "kernel stage: no build directory ${1:-build/ci}"; exit 1; }
WORK=${BRELK_KTEST_DIR:-$BUILD/kernel-test}
LIMIT=${BRELK_KTEST_LIMIT:-480}
mkdir -p "$WORK"
skip() { echo "kernel stage skipped: $*"; exit 77; }
step() { echo "== kernel stage [$SECONDS s] $*"; }

step "packages"
PKGS="qemu-system-x86 busybox-static cpio"
if ! dpkg -s $PKGS > /dev/null 2>&1; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  { timeout 120 $sudo apt-get update -qq && timeout 240 $sudo apt-get install -y -qq --no-install-recommends $PKGS; } > "$WORK/apt.log" 2>&1 ||
    skip "cannot install $PKGS (see $WORK/apt.log)"
fi
command -v qemu-system-x86_64 > /dev/null || skip "no qemu-system-x86_64"

step "kernel"
# The package linux-image-amd64 points at moves with Debian's updates.
KPKG=$(apt-cache depends linux-image-amd64 2> /dev/null | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
[ -n "$KPKG" ] || skip "apt knows no linux-image-amd64"
K=$WORK/kernel
if [ ! -e "$K/.done-$KPKG" ]; then
  rm -rf "$K" "$WORK"/*.deb
  (cd "$WORK" && timeout 180 apt-get download -qq -o APT::Sandbox::User=root "$KPKG") > "$WORK/download.log" 2>&1 ||
    skip "cannot download $KPKG (see $WORK/download.log)"
  mkdir -p "$K"
  # Only the image, the USB modules and configfs (for gadgets).
  dpkg-deb --fsys-tarfile "$WORK/${KPKG}"_*.deb | tar -x -C "$K" --wildcards './boot/vmlinuz-*' \
    './lib/modules/*/kernel/drivers/usb/*' './lib/modules/*/kernel/fs/configfs/*' \
    './lib/modules/*/modules.*' || skip "cannot unpack $KPKG"
  rm -f "$WORK/${KPKG}"_*.deb
  touch "$K/.done-$KPKG"
fi
# systemd-udevd for the guest's hot-plug tests with a udev daemon: Debian's
# udev package, not installed here (only its one binary is unpacked).
U=$WORK/udev
if [ ! -x "$U/bin/udevadm" ]; then
  rm -rf "$U" "$WORK"/udev_*.deb
  (cd "$WORK" && timeout 120 apt-get download -qq -o APT::Sandbox::User=root udev) >> "$WORK/download.log" 2>&1 ||
    skip "cannot download udev (see $WORK/download.log)"
  mkdir -p "$U"
  dpkg-deb --fsys-tarfile "$WORK"/udev_*.deb | tar -x -C "$U" ./bin/udevadm || skip "cannot unpack udev"
  rm -f "$WORK"/udev_*.deb
fi
VMLINUZ=$(ls "$K"/boot/vmlinuz-* | head -1)
KVER=$(ls "$K/lib/modules" | head -1)
# Under TCG, xz decompression of the image is slow: boot the ELF inside
# (PVH entry, qboot) when it can be had.
KERNEL=$VMLINUZ BIOS=()
if [ ! -e "$WORK/vmlinux" ]; then
  python3 - "$VMLINUZ" "$WORK/vmlinux" << 'PY' > /dev/null 2>&1 || rm -f "$WORK/vmlinux"
import lzma, sys
data = open(sys.argv[1], 'rb').read()
pos = data.find(b'\xfd7zXZ\x00')
while pos >= 0:
    try:
        out = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(data[pos:])
        if out[:4] == b'\x7fELF':
            open(sys.argv[2], 'wb').write(out)
            sys.exit(0)
    except lzma.LZMAError:
        pass
    pos = data.find(b'\xfd7zXZ\x00', pos + 1)
sys.exit(1)
PY
fi
if [ -s "$WORK/vmlinux" ] && [ -e /usr/share/qemu/qboot.rom ]; then
  KERNEL=$WORK/vmlinux BIOS=(-bios /usr/share/qemu/qboot.rom)
fi

step "initramfs"
[ -x "$BUILD/programs/brelk-device/brelk-device" ] || { echo "kernel stage: $BUILD/programs/brelk-device/brelk-device not built"; exit 1; }
R=$WORK/root LIBDIR=/lib/x86_64-linux-gnu
rm -rf "$R" && mkdir -p "$R"/{bin,proc,sys,dev,tmp,lib64} "$R$LIBDIR"
cp /bin/busybox "$R/bin/busybox"
for a in $("$R/bin/busybox" --list); do [ -e "$R/bin/$a" ] || ln -s busybox "$R/bin/$a"; done
# The host side (xHCI) and the gadget side (dummy_hcd, FunctionFS), each
# module with what modules.dep says it needs (made here: the package leaves
# that to its installation).
[ -e "$K/lib/modules/$KVER/modules.dep" ] || "$R/bin/busybox" depmod -b "$K" "$KVER" ||
  { echo "kernel stage: depmod of $KVER failed"; exit 1; }
for m in xhci-pci dummy_hcd usb_f_fs configfs; do
  line=$(grep -E "(^|/)$m\.ko[^:]*:" "$K/lib/modules/$KVER/modules.dep") || { echo "kernel stage: the kernel has no module $m"; exit 1; }
  for f in ${line%%:*} ${line#*:}; do
    mkdir -p "$R/lib/modules/$KVER/$(dirname "$f")"
    cp "$K/lib/modules/$KVER/$f" "$R/lib/modules/$KVER/$f"
  done
done
"$R/bin/busybox" depmod -b "$R" "$KVER"
# The guest's programs in /bin and every shared library they need in the
# guest's default library folder, whatever search path (absolute or
# $ORIGIN-relative) their build gave them: the loader falls back to that
# folder. libBrelkLib, which the four programs dlopen by name, goes there too.
add_libraries() {
  local line lib
  while IFS= read -r line; do
    case $line in
      *"=> not found"*) echo "kernel stage: $1 needs ${line%% =>*}, which is not found"; return 1 ;;
      *" => "*) lib=${line#* => } ;;
      *) lib=${line#"${line%%[! 	]*}"} ;;  # the loader, by its absolute path
    esac
    lib=${lib% (0x*}
    case $lib in /*) ;; *) continue ;; esac
    case $lib in
      */ld-linux*) mkdir -p "$R$(dirname "$lib")" && cp -L "$lib" "$R$lib" ;;
      *) cp -L "$lib" "$R$LIBDIR/$(basename "$lib")" ;;
    esac
  done < <(ldd "$1")
}
add_binary() {
  [ -x "$1" ] || { echo "kernel stage: $1 not built"; return 1; }
  rm -f "$R/bin/$(basename "$1")"  # not through a busybox link of that name
  cp "$1" "$R/bin/$(basename "$1")" && add_libraries "$1"
}
for b in brelk/brelk downspeed/downspeed upspeed/upspeed duoloop/duoloop trioread/trioread; do
  add_binary "$BUILD/programs/$b" || exit 1
done
add_binary "$BUILD/tests/backend_contract/test_contract_kernel" || exit 1
add_binary "$BUILD/programs/brelk-device/brelk-device" || exit 1
# The benchmark of the library against plain libusb (built unless benchmarks are off).
[ -x "$BUILD/bench/bench_kernel" ] && { add_binary "$BUILD/bench/bench_kernel" || exit 1; }
add_libraries "$BUILD/BrelkLib/libBrelkLib.so.1" || exit 1
cp -L "$BUILD/BrelkLib/libBrelkLib.so.1" "$R$LIBDIR/"
# systemd-udevd is udevadm under another name.
add_binary "$U/bin/udevadm" || exit 1
ln -s udevadm "$R/bin/systemd-udevd"
# A recorded chip for the replay model, served both ways: a short loopback
# session on the simulated bus, captured (the host's brelk-device finds it
# in its working folder, the guest's at /).
SIMLOC=$(BRELK_SIM=loopback "$BUILD/programs/brelk/brelk" list 2> /dev/null | awk 'NR == 2 { print $1 }')
rm -f "$WORK/replay.pcapng"
BRELK_SIM=loopback BRELK_CAPTURE="$WORK/replay.pcapng" "$BUILD/programs/brelk/brelk" loopback "$SIMLOC" --count 20 --size 64 > /dev/null 2>&1 &&
  cp "$WORK/replay.pcapng" "$R/replay.pcapng" || { echo "kernel stage: cannot record the replayed session"; exit 1; }
cp "$SRC/tests/kernel/init" "$R/"
cp "${BRELK_KTEST_GUEST:-$SRC/tests/kernel/guest-tests.sh}" "$R/guest-tests.sh"
(cd "$R" && find . | cpio -o -H newc --quiet) > "$WORK/initramfs.cpio"

ACCEL=${BRELK_KTEST_ACCEL:-}
if [ -z "$ACCEL" ]; then
  # Only hardware KVM boots a stock kernel faster than TCG.
  if [ -w /dev/kvm ] && [ -d /sys/module/kvm_intel -o -d /sys/module/kvm_amd ]; then ACCEL=kvm; else ACCEL=tcg; fi
fi
case $ACCEL in
  kvm) ACCEL_ARGS=(-enable-kvm -cpu host) ;;
  *) ACCEL_ARGS=(-accel tcg,thread=single -cpu max) ;;
esac

step "guest ($ACCEL, at most $LIMIT s)"
LOG=$WORK/guest.log CTL=$WORK/control.sock
# One brelk-device per port of the guest's bus 1, ports 2-8 and port 3 of a
# hub at port 9, for the contract suite's cases with several devices; only
# port 2 starts plugged (a loopback). Each makes its command socket first,
# then connects to its usb-redir socket (QEMU listens there). The guest's
# second serial port reaches them all through control-mux.py ("@5 serve
# trio"; a bare command goes to port 2).
PORTS="2 3 4 5 6 7 8 9.3"
rm -f "$CTL" "$WORK"/usbredir-*.sock "$WORK"/control-*.sock "$WORK"/brelk-device*.log
QEMU_USB=(-device qemu-xhci,id=xhci,p2=15 -device usb-hub,bus=xhci.0,port=9)
MUX_ARGS=() DEVS=()
for p in $PORTS; do
  plugged=--unplugged
  [ "$p" = 2 ] && plugged=
  (cd "$WORK" && exec timeout $((LIMIT + 30)) "$BUILD/programs/brelk-device/brelk-device" --control "$WORK/control-$p.sock" \
    --connect "$WORK/usbredir-$p.sock" --wait 30 $plugged loopback) > "$WORK/brelk-device-$p.log" 2>&1 &
  DEVS+=($!)
  MUX_ARGS+=("$p=$WORK/control-$p.sock")
  QEMU_USB+=(-chardev "socket,id=ur$p,path=$WORK/usbredir-$p.sock,server=on,wait=off"
    -device "usb-redir,chardev=ur$p,bus=xhci.0,port=$p")
done
for p in $PORTS; do
  for _ in $(seq 50); do [ -S "$WORK/control-$p.sock" ] && break; sleep 0.1; done
  [ -S "$WORK/control-$p.sock" ] || { cat "$WORK/brelk-device-$p.log"; echo "kernel stage: brelk-device for port $p did not start"; exit 1; }
done
timeout $((LIMIT + 30)) python3 "$SRC/tests/kernel/control-mux.py" "$CTL" "${MUX_ARGS[@]}" > "$WORK/control-mux.log" 2>&1 &
DEVS+=($!)
for _ in $(seq 50); do [ -S "$CTL" ] && break; sleep 0.1; done
[ -S "$CTL" ] || { cat "$WORK/control-mux.log"; echo "kernel stage: control-mux.py did not start"; exit 1; }
t0=$SECONDS
timeout -k 5 "$LIMIT" qemu-system-x86_64 "${ACCEL_ARGS[@]}" -m 512 -smp 1 -nographic -nodefaults -no-reboot \
  -net none "${BIOS[@]}" -kernel "$KERNEL" -initrd "$WORK/initramfs.cpio" \
  -append "console=ttyS0 panic=-1 quiet brelk.ports=${PORTS// /,}" \
  -serial stdio -chardev socket,id=ctl,path="$CTL" -serial chardev:ctl \
  "${QEMU_USB[@]}" < /dev/null > "$LOG" 2>&1
QRC=$?
kill "${DEVS[@]}" 2> /dev/null; wait "${DEVS[@]}" 2> /dev/null
tr -d '\r' < "$LOG" | grep -a -E '^(PASS|FAIL|SKIP|KTEST|BENCH)|passed, ' || true
echo "guest wall time $((SECONDS - t0)) s (qemu rc=$QRC); console: $LOG; devices: $WORK/brelk-device-*.log"
[ $QRC = 124 ] && { echo "kernel stage: the guest overran its $LIMIT s"; exit 1; }
line=$(tr -d '\r' < "$LOG" | grep -a -E '^[0-9]+ passed, [0-9]+ failed$' | tail -1)
[ -n "$line" ] || { echo "kernel stage: the guest printed no result"; exit 1; }
failed=${line#*passed, }; failed=${failed% failed}
[ "$failed" = 0 ] || { echo "kernel stage: $line"; exit 1; }
echo "kernel stage: $line"
