#!/bin/bash
# usage: check_manpages.sh <docs source dir> <docs build dir> <brelk> <exported symbols>
# Each page made from docs/*.scd renders with groff's warnings all on and
# none given; brelk(1) has every command that brelk --help lists, and
# libbrelk(3) every exported call.
set -euo pipefail
sources=$1 made=$2 brelk=$3 exports=$4
failed=0
fail() { echo "FAILED: $*" >&2; failed=1; }

for source in "$sources"/*.scd; do
  page=$made/$(basename "$source" .scd)
  [ -s "$page" ] || { fail "$page was not made from $source"; continue; }
  [ "$(gzip -dc "$page.gz")" == "$(cat "$page")" ] || fail "$page.gz is not $page"
  warnings=$(LC_ALL=C.UTF-8 groff -ww -z -man -Tutf8 "$page" 2>&1) || fail "groff failed on $page"
  [ -z "$warnings" ] || fail "$page: $warnings"
  echo "$(basename "$page"): renders"
done

# The commands: the first word of each line of --help's "Commands:" list.
rendered=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$made/brelk.1" 2>/dev/null)
commands=$("$brelk" --help | sed -n '/^Commands:/,/^$/p' | sed -n 's/^  \([a-z][a-z-]*\).*/\1/p')
[ -n "$commands" ] || fail "no commands in brelk --help"
for command in $commands; do
  grep -Eq "^ {7}$command( |$)" <<<"$rendered" || fail "brelk(1) has no entry for '$command'"
done
echo "brelk(1): $(wc -w <<<"$commands") commands"

library=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$made/libbrelk.3" 2>/dev/null)
count=0
while read -r call; do
  [ -n "$call" ] || continue
  count=$((count + 1))
  grep -Eq "^ {7}[a-z0-9_ ]+[ *]$call\(" <<<"$library" || fail "libbrelk(3) has no entry for $call"
done <"$exports"
echo "libbrelk(3): $count calls"
exit $failed
