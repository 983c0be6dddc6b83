#!/bin/bash
# usage: deb_install_purge.sh <folder of .deb files>
# Installs the packages with dpkg and purges them again, in a mount namespace
# of its own whose /usr, /var and /etc are overlays on scratch folders: the
# machine's own system is not touched. Checks that the libraries reach the
# loader's cache (the ldconfig trigger), that brelk and the Python package
# work as installed (the interpreter writes its byte-compiled modules), and
# that a purge leaves no file of any package. Needs root and overlayfs; says
# so and passes without them.
set -euo pipefail
debs=$1
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
  echo "install and purge: needs root and unshare, not run"
  exit 0
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# shellcheck disable=SC2016
unshare --mount --propagation private bash -euo pipefail -c '
  scratch=$1 debs=$2
  for d in /usr /var /etc; do
    mkdir -p "$scratch$d/upper" "$scratch$d/work"
    mount -t overlay overlay -o "lowerdir=$d,upperdir=$scratch$d/upper,workdir=$scratch$d/work" "$d" ||
      { echo "install and purge: no overlayfs here, not run"; exit 0; }
  done
  fail() { echo "FAILED: $*" >&2; exit 1; }
  dpkg -i "$debs"/*.deb >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -i"; }
  ldconfig -p | grep -q "libBrelkLib.so.1 " || fail "libBrelkLib.so.1 is not in the loader cache"
  cd /
  out=$(BRELK_SIM=loopback brelk list) && [[ "$out" == *0x01100000* ]] || fail "brelk list: $out"
  out=$(BRELK_SIM=loopback /usr/bin/python3 -m brelk list) && [[ "$out" == *0x01100000* ]] ||
    fail "python3 -m brelk list: $out"
  man -w brelk-sim >/dev/null || fail "man brelk-sim"
  packages=$(for deb in "$debs"/*.deb; do dpkg-deb -f "$deb" Package; done)
  files=$(dpkg -L $packages | sort -u)
  # shellcheck disable=SC2086
  dpkg --purge $packages >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg --purge"; }
  left=$(while read -r f; do [ -e "$f" ] && [ ! -d "$f" ] && echo "$f"; done <<<"$files" || true)
  [ -z "$left" ] || fail "left after purge: $left"
  [ ! -e /usr/lib/python3/dist-packages/brelk ] || fail "left after purge: $(find /usr/lib/python3/dist-packages/brelk)"
  ! ldconfig -p | grep -q libBrelk || fail "the loader cache still has the libraries"
  echo "install and purge: ok"
' bash "$scratch" "$debs"
