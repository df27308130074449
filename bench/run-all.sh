#!/usr/bin/env bash
# Runs every benchmark against a built preset and prints one table: the
# work, our whole-process time and peak memory, the peer's (medians), and
# the median of the pair-by-pair ratios with their range.  A row whose
# result was wrong reads FAILED and has no ratio; the script then exits 1.
# Each bench removes what it made; servers it starts are stopped.
#
#   bench/run-all.sh [build folder] [RUNS]
# Builds nothing: run `cmake --build --preset default` first.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build/default}" && pwd)
runs=${2:-3}
BENCH_RESULTS=$(mktemp)
export BENCH_RESULTS
trap 'rm -f "$BENCH_RESULTS"' EXIT

# Every bench script under bench/ but this one and the shared helpers, in
# name order, the fleet last: its hundred terminals leave gigabytes for the
# disk to write back and discard, which would slow the file-heavy benches
# that came after it.  Each takes the build folder first.
failed=()
while IFS= read -r script; do
  name=${script#"$here"/}
  echo "== $name" >&2
  case $name in
    builder-ftp/run.sh) args=("$build" 256 "$runs") ;;
    flashlib/run.sh) args=("$build" 32 "$runs") ;;
    # Its second argument is the fleet's size and its third a work folder.
    client-fleet/run.sh) args=("$build" "" "" "$runs") ;;
    *) args=("$build" "" "$runs") ;;
  esac
  if ! "$script" "${args[@]}" >&2; then
    failed+=("$name")
  fi
done < <(find "$here" -mindepth 2 -name '*.sh' | LC_ALL=C sort | awk '/client-fleet/ { last = last $0 "\n"; next } { print } END { printf "%s", last }')

echo
printf '%-40s %10s %10s  %-16s %10s %10s %7s  %s\n' work "ours s" "ours MiB" peer "peer s" "peer MiB" ratio "pair range"
awk -F'\t' '$7 == "FAILED" { printf "%-40s %10s %10s  %-16s %10s %10s %7s\n", $1, "", "", $4, "", "", "FAILED"; next }
  { printf "%-40s %10.3f %10.1f  %-16s %10.3f %10.1f %7s  %s\n", $1, $2, $3 / 1024, $4, $5, $6 / 1024, $7, $8 }' \
  "$BENCH_RESULTS"
if awk -F'\t' '$7 == "FAILED" { bad = 1 } END { exit !bad }' "$BENCH_RESULTS"; then
  failed+=("rows marked FAILED")
fi
if ((${#failed[@]})); then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
