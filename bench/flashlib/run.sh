#!/usr/bin/env bash
# Times writing and verifying an image through the flash driver into the
# simulated NOR flash, beside a plain memcpy and compare of the same bytes.
# Builds nothing: run `cmake --build --preset default` first.
#
#   bench/flashlib/run.sh [build folder] [MiB]
set -euo pipefail
build=${1:-$(dirname "$0")/../../build/default}
mib=${2:-32}
bench=$build/bench/flashlib/flashlib_bench
[ -x "$bench" ] || { echo "no $bench: build the default preset first" >&2; exit 2; }

for mode in driver memcpy; do
  echo "== $mode, $mib MiB, whole process (3 runs)"
  for run in 1 2 3; do
    /usr/bin/time -f "   wall %e s, user %U s, peak %M KB" "$bench" "$mode" "$mib"
  done
done
