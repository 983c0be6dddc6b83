#!/usr/bin/env bash
# check_format.sh SOURCE_DIR - fails when a tracked C or C++ source differs from
# what clang-format makes of it under the repository's .clang-format.
# Exit 77 (CTest's skip) when clang-format is not installed.
#
# The tree is formatted with Debian's clang-format 14 (scripts/install-deps.sh
# installs it); other major versions may lay out a few constructs differently.
# CLANG_FORMAT names another binary.
set -euo pipefail
src=${1:?usage: check_format.sh SOURCE_DIR}
cd "$src"
tool=${CLANG_FORMAT:-clang-format}
if ! command -v "$tool" >/dev/null 2>&1; then
  echo "SKIPPED: $tool is not installed (Debian package clang-format); formatting not checked"
  exit 77
fi

# Paths left out of the check (none at the moment).
excluded=()

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.c' '*.cpp' '*.h')
else
  # A source tree without git (an unpacked archive): the same folders.
  mapfile -t files < <(find BrelkLib platform programs tests bench \
                            -name '*.c' -o -name '*.cpp' -o -name '*.h' | sort)
fi

checked=()
for f in "${files[@]}"; do
  skip=0
  for e in "${excluded[@]}"; do
    case "$f" in "$e"*) skip=1 ;; esac
  done
  [ "$skip" -eq 0 ] && checked+=("$f")
done

# One run over every file; only when it finds a difference is each file asked
# on its own, to name them.
if "$tool" --style=file --dry-run --Werror "${checked[@]}" >/dev/null 2>&1; then
  echo "${#checked[@]} files formatted as .clang-format says" \
       "(${#excluded[@]} paths excluded for now)"
  exit 0
fi
differ=()
for f in "${checked[@]}"; do
  "$tool" --style=file --dry-run --Werror "$f" >/dev/null 2>&1 || differ+=("$f")
done
echo "Not formatted as .clang-format says (${#differ[@]} of ${#checked[@]} files):"
for f in "${differ[@]}"; do
  echo "  $f"
  "$tool" --style=file "$f" | diff -u "$f" - | head -n 20 || true
done
echo "Fix with: $tool -i --style=file FILE..."
exit 1
