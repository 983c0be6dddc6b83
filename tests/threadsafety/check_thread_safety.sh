#!/usr/bin/env bash
# check_thread_safety.sh SOURCE_DIR BUILD_DIR - builds libBrelkLib and
# libBrelkPlatform with clang, libc++ and -Werror=thread-safety, so that every
# GUARDED_BY / REQUIRES annotation (platform/ThreadSafety.h) is checked; then
# makes sure the analysis really runs: a unit that reads locked data without
# its lock must fail with clang's diagnostics.
# Exit 77 (CTest's skip) when clang or libc++ is not installed.
set -euo pipefail
src=${1:?usage: check_thread_safety.sh SOURCE_DIR BUILD_DIR}
build=${2:?usage: check_thread_safety.sh SOURCE_DIR BUILD_DIR}
cc=${CLANG:-clang}
cxx=${CLANGXX:-clang++}
if ! command -v "$cxx" >/dev/null 2>&1 || ! command -v "$cc" >/dev/null 2>&1; then
  echo "SKIPPED: $cxx is not installed (Debian package clang); thread safety not checked"
  exit 77
fi
if ! echo '#include <mutex>' | "$cxx" -stdlib=libc++ -x c++ -fsyntax-only - 2>/dev/null; then
  echo "SKIPPED: libc++ is not installed (Debian package libc++-dev); thread safety not checked"
  exit 77
fi

log="$build/last.log"
mkdir -p "$build"
if ! cmake -S "$src" -B "$build" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
     -DCMAKE_BUILD_TYPE=Debug -DBRELK_THREAD_SAFETY=ON -DBRELK_BUILD_TESTS=OFF \
     -DBRELK_BUILD_BENCH=OFF >"$log" 2>&1; then
  cat "$log"
  echo "FAILED: configuring the thread-safety build"
  exit 1
fi
if ! cmake --build "$build" --target BrelkLib BrelkPlatform -j2 >"$log" 2>&1; then
  grep -E "error|warning" "$log" || cat "$log"
  echo "FAILED: the library or the platform breaks a thread-safety annotation"
  exit 1
fi
echo "libBrelkLib and libBrelkPlatform build with -Werror=thread-safety"

# The probe must be refused, for both of its faults (it never compiles, so
# it is compiled again on every run).
if cmake --build "$build" --target brelk_threadsafety_probe >"$log" 2>&1; then
  echo "FAILED: a read of locked data without gLock compiled; the analysis is off"
  exit 1
fi
for expected in "reading variable 'gNotifyRoutine' requires holding mutex 'gLock'" \
                "calling function 'GetDeviceInfoByIndex' requires holding mutex 'gLock'"; do
  if ! grep -qF "$expected" "$log"; then
    cat "$log"
    echo "FAILED: no diagnostic \"$expected\""
    exit 1
  fi
done
if grep -q "ProbeLockedIsFine\|unlocked_access.cpp:1[4-9]" "$log"; then
  cat "$log"
  echo "FAILED: the analysis flagged an access made with gLock held"
  exit 1
fi
echo "an unlocked read and an unlocked call are refused, the locked ones accepted"
