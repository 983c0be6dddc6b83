#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages, when missing.
set -euo pipefail
# python3: the tests of brelk and the demo's output filter (flit: the
# build backend of its pip install); dpkg-dev and file:
# Debian packages through cpack (dpkg-shlibdeps finds their Depends);
# clang-format: the formatting check; clang with libc++: the thread-safety build;
# libusbredirparser-dev: brelk-device's usbredir transport; scdoc: the manual
# pages; lintian: the check of the Debian packages; tshark and wireshark-common
# (text2pcap, editcap, mergecap): the capture tests; libclang-rt-14-dev:
# libFuzzer for the capture reader's fuzz target.
packages=(build-essential cmake pkg-config libglib2.0-dev libusb-1.0-0-dev
          googletest libgtest-dev libgmock-dev libbenchmark-dev umockdev libumockdev-dev usbutils
          tshark wireshark-common python3 python3-pytest python3-gi python3-numpy python3-pip flit
          dpkg-dev file clang-format clang libc++-dev libc++abi-dev libusbredirparser-dev
          scdoc lintian libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
# Noninteractive: wireshark-common's question about capturing as non-root
# keeps its default (no).
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
