#!/bin/bash
# Installs the build as a user would and uses it from there, with nothing of
# the build tree on any path and no LD_LIBRARY_PATH.
#
# usage: check_install.sh tree|deb <build-dir> <source-dir> <check>...
#   tree   cmake --install into a scratch prefix
#   deb    cpack -G DEB, check the packages' Depends and contents, run lintian,
#          unpack them with dpkg-deb -x into a scratch root and use <root>/usr
# checks:
#   pkgconfig  build the consumer and the README's example with pkg-config
#              (-Wl,-rpath as the README says for a prefix outside the
#              loader's path) and run them
#   cmake      the same with find_package(Brelk) and both targets
#   programs   every installed executable starts and finds the libraries
set -euo pipefail
mode=$1 build=$2 source=$3
shift 3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
unset LD_LIBRARY_PATH BRELK_SIM
fail() { echo "FAILED: $*" >&2; exit 1; }

case $mode in
  tree)
    cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
    prefix=$scratch/prefix
    ;;
  deb)
    cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/deb" >"$scratch/cpack.log" 2>&1 ||
      { cat "$scratch/cpack.log"; fail "cpack"; }
    depends() { dpkg-deb -f "$scratch/deb/$1"_*.deb Depends; }
    for package in libbrelklib1 brelk brelk-dev brelk-programs python3-brelk; do
      echo "$package: $(depends $package)"
    done
    for want in 'libglib2.0-0 ' 'libusb-1.0-0 '; do
      [[ "$(depends libbrelklib1)" == *"$want"* ]] || fail "libbrelklib1 does not depend on $want"
    done
    for package in brelk brelk-dev brelk-programs python3-brelk; do
      [[ "$(depends $package)" == *"libbrelklib1 (= "* ]] || fail "$package Depends"
    done
    [[ "$(depends brelk-dev)" == *"libglib2.0-dev"* ]] || fail "brelk-dev Depends"
    [[ "$(depends python3-brelk)" == *"python3"* ]] || fail "python3-brelk Depends"
    contents() { dpkg-deb -c "$scratch/deb/$1"_*.deb | awk '{print $6}'; }
    for entry in libbrelklib1:usr/lib/udev/rules.d/70-brelk.rules \
                 libbrelklib1:"usr/lib/$(gcc -print-multiarch)/libBrelkLib.so.1" \
                 brelk:usr/share/man/man1/brelk.1.gz brelk:usr/share/man/man7/brelk-sim.7.gz \
                 brelk-dev:usr/share/man/man3/libbrelk.3.gz \
                 brelk-programs:usr/share/man/man1/duoloop.1.gz \
                 python3-brelk:usr/share/doc/python3-brelk/copyright \
                 python3-brelk:usr/share/doc/python3-brelk/changelog.gz; do
      contents "${entry%%:*}" | grep -Fx "./${entry#*:}" >/dev/null || fail "no ${entry#*:} in ${entry%%:*}"
    done
    # Debian's own check of the packages: no error, no warning.
    if command -v lintian >/dev/null; then
      lintian --fail-on error,warning "$scratch"/deb/*.deb 2>"$scratch/lintian.err" ||
        { cat "$scratch/lintian.err"; fail "lintian"; }
      echo "lintian: clean"
    else
      echo "lintian: not installed (scripts/install-deps.sh installs it), not run"
    fi
    "$(dirname "$0")/deb_install_purge.sh" "$scratch/deb"
    for deb in "$scratch"/deb/*.deb; do dpkg-deb -x "$deb" "$scratch/root"; done
    # The binding, unpacked beside the libraries: it loads those by itself.
    out=$(BRELK_SIM=loopback PYTHONPATH="$scratch/root/usr/lib/python3/dist-packages" \
          python3 -c 'import brelk, brelk._lib as l; print([hex(d) for d in brelk.devices()],
                      l._path(l.LIBRARY_ENV, l.LIBRARY_NAME))' 2>&1) ||
      { printf '%s\n' "$out"; fail "python3-brelk"; }
    [[ "$out" == "['0x1100000'] $scratch/root/usr/lib/"* ]] || fail "python3-brelk: $out"
    echo "python3-brelk: ok"
    prefix=$scratch/root/usr
    ;;
  *) fail "unknown mode $mode" ;;
esac

# The README's host program, exactly as the README shows it. It never ends by
# itself (it runs its loop): it gets a second, with its output line-buffered.
readme_host=(timeout -s INT 1 stdbuf -oL)
sed -n '/^```c$/,/^```$/p' "$source/README.md" | sed '1d;$d' > "$scratch/readme_host.c"
[ -s "$scratch/readme_host.c" ] || fail "no C example in README.md"

# run <name> <expected text> <command...>: runs on the simulated bus, with one
# device ($device, loopback unless set).
run() {
  local name=$1 expected=$2
  shift 2
  local out status=0
  out=$(BRELK_SIM=${device:-loopback} timeout 10 "$@" 2>&1) || status=$?
  if [[ "$out" != *"$expected"* ]]; then
    printf '%s\n' "$out"
    fail "$name (status $status): no '$expected' in its output"
  fi
  echo "$name: ok"
}

for check in "$@"; do
  case $check in
    pkgconfig)
      pc=$(dirname "$(find "$prefix" -name brelk.pc | head -n 1)")
      export PKG_CONFIG_PATH=$pc
      libdir=$(pkg-config --variable=libdir brelk)
      flags=$(pkg-config --cflags --libs brelk)
      cc -std=c11 -Wall -Werror "$source/tests/api/consumer/consumer.c" -o "$scratch/pc_consumer" \
        $flags -Wl,-rpath,"$libdir"
      cc -std=c11 -Wall -Werror "$scratch/readme_host.c" -o "$scratch/pc_readme_host" \
        $flags -Wl,-rpath,"$libdir"
      unset PKG_CONFIG_PATH
      run "pkg-config consumer" "consumer: ok" "$scratch/pc_consumer"
      run "pkg-config README host" "sent" "${readme_host[@]}" "$scratch/pc_readme_host"
      ;;
    cmake)
      cmake -S "$source/tests/api/consumer" -B "$scratch/cm" -DCMAKE_PREFIX_PATH="$prefix" \
        -DREADME_HOST="$scratch/readme_host.c" >"$scratch/cm.log" 2>&1 ||
        { cat "$scratch/cm.log"; fail "configuring the CMake consumer"; }
      grep -q "Brelk package: $prefix/" "$scratch/cm.log" || { cat "$scratch/cm.log"; fail "Brelk_DIR"; }
      cmake --build "$scratch/cm" >"$scratch/cm.log" 2>&1 ||
        { cat "$scratch/cm.log"; fail "building the CMake consumer"; }
      run "find_package consumer" "consumer: ok" "$scratch/cm/consumer"
      run "find_package README host" "sent" "${readme_host[@]}" "$scratch/cm/readme_host"
      ;;
    programs)
      run "brelk --version" "brelk 1." "$prefix/bin/brelk" --version
      run "brelk list" "0x01100000" "$prefix/bin/brelk" list
      # One key (space) on standard input: the endpoint programs break at
      # their first poll, the throughput programs take it at "Exit.".
      for entry in downspeed:sourcesink:Exit. upspeed:sourcesink:Exit. \
                   duoloop:loopback:"by break" trioread:trio:"by break"; do
        IFS=: read -r program device expected <<<"$entry"
        run "$program" "$expected" sh -c 'echo " " | "$0"' "$prefix/bin/$program"
      done
      unset device
      ;;
    *) fail "unknown check $check" ;;
  esac
done
