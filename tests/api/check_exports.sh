#!/bin/sh
# Compares the functions a shared library exports with a checked-in list.
# usage: check_exports.sh <library> <expected-list>
set -eu
actual=$(nm -D --defined-only "$1" | awk '$2 ~ /^[TtWiVv]$/ || $2 == "D" || $2 == "B" { print $3 }' |
         sed 's/@.*//' | grep -v '^BRELK_1$' | sort -u)
expected=$(sort -u "$2")
if [ "$actual" != "$expected" ]; then
  echo "exported symbols differ from $2:"
  printf '%s\n' "$actual" > "${TMPDIR:-/tmp}/brelk-exports.$$"
  printf '%s\n' "$expected" | diff - "${TMPDIR:-/tmp}/brelk-exports.$$" || true
  rm -f "${TMPDIR:-/tmp}/brelk-exports.$$"
  exit 1
fi
echo "$(printf '%s\n' "$actual" | wc -l) exported symbols, as listed"
