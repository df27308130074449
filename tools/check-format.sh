#!/usr/bin/env bash
# Checks that every C++ source of the tree is laid out as .clang-format says.
#
#   tools/check-format.sh          list the files that differ; exit 1 if any
#   tools/check-format.sh --fix    rewrite them in place
#
# The layout depends on clang-format's version: this is the one Debian 12
# ships (14), which ./dev.sh installs.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=check
case "${1:-}" in
  "") ;;
  --fix) mode=fix ;;
  *) echo "usage: $0 [--fix]" >&2; exit 2 ;;
esac

# Another version lays some lines out otherwise, so it is refused rather than
# reported as a tree out of shape.
clang_format=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$clang_format" ]; then
  echo "check-format: clang-format 14 is not installed (Debian 12: apt-get install clang-format-14)" >&2
  exit 1
fi
if ! "$clang_format" --version | grep -q 'version 14\.'; then
  echo "check-format: $("$clang_format" --version) is not version 14, which the tree's layout follows" >&2
  exit 1
fi

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
else
  mapfile -t files < <(find . -path ./build -prune -o -path ./out -prune -o \
    \( -name '*.cpp' -o -name '*.h' \) -type f -print | sort)
fi
if ((${#files[@]} == 0)); then
  echo "check-format: no C++ source found" >&2
  exit 1
fi

if [ "$mode" = fix ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc 2>/dev/null || echo 2)" "$clang_format" -i
  exit 0
fi

# clang-format --dry-run warns at each place it would change; one process at
# a time, so that its lines do not interleave.  Any other output (a file it
# cannot read, a style it cannot parse) fails the check.
if ! report=$(printf '%s\0' "${files[@]}" | xargs -0 "$clang_format" --dry-run 2>&1); then
  head -n 20 <<<"$report" >&2
  echo "check-format: clang-format failed" >&2
  exit 1
fi
differ=$(printf '%s\n' "$report" | sed -n 's/^\(.*\):[0-9]*:[0-9]*: warning: .*/\1/p' | sort -u)
if [ -n "$differ" ]; then
  echo "check-format: these files differ from .clang-format (tools/check-format.sh --fix rewrites them):" >&2
  printf '  %s\n' $differ >&2
  exit 1
fi
echo "check-format: ${#files[@]} files as .clang-format says"
