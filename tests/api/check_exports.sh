#!/bin/sh
# Compares the symbols a shared library exports (functions and data, C++ names
# demangled) with a checked-in list.
# usage: check_exports.sh <library> <expected-list>
set -eu
actual=$(nm -D --defined-only "$1" | awk '$2 ~ /^[TtWiVvuDBR]$/ { print $3 }' |
         sed 's/@.*//' | c++filt | sort -u)
expected=$(sort -u "$2")
if [ "$actual" != "$expected" ]; then
  echo "exported symbols of $1 differ from $2 (< listed, > exported):"
  printf '%s\n' "$actual" > "${TMPDIR:-/tmp}/brelk-exports.$$"
  printf '%s\n' "$expected" | diff - "${TMPDIR:-/tmp}/brelk-exports.$$" || true
  rm -f "${TMPDIR:-/tmp}/brelk-exports.$$"
  exit 1
fi
echo "$(printf '%s\n' "$actual" | wc -l) exported symbols, as listed"
