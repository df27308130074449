#!/usr/bin/env bash
# Times writing and verifying an image through the flash driver into the
# simulated NOR flash, beside a plain memcpy and compare of the same bytes;
# then FlashUpdate of a CE image plain and gzipped, and the inflate rate of
# the library's compressed reader beside gzip -dc.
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

# FlashUpdate of a CE image of $mib MiB, plain and gzipped (gzip -n), through
# the whole library sequence into the simulated flash; then the compressed
# reader alone (bytes dropped, not written) beside gzip -dc of the same file.
update=$build/bench/flashlib/flashlib_update_bench
[ -x "$update" ] || { echo "no $update: build the default preset first" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$update" make "$work/ce.bin" "$mib"
gzip -n -k "$work/ce.bin"

wall() {  # median wall seconds of 3 runs of a command
  for run in 1 2 3; do
    /usr/bin/time -f "%e" -o "$work/t" "$@" > /dev/null
    cat "$work/t"
  done | sort -n | sed -n 2p
}
rate() { awk -v mib="$mib" -v s="$1" 'BEGIN { printf "%.1f MiB/s", (s > 0 ? mib / s : 0) }'; }

for file in ce.bin ce.bin.gz; do
  s=$(wall "$update" flash "$work/$file")
  echo "== FlashUpdate $file ($mib MiB image), whole process, median of 3: $s s, $(rate "$s")"
done
inflate=$(wall "$update" inflate "$work/ce.bin.gz")
gunzip=$(wall gzip -dc "$work/ce.bin.gz")
echo "== inflate through the library's reader: $inflate s, $(rate "$inflate")"
echo "== gzip -dc of the same file:            $gunzip s, $(rate "$gunzip")"
awk -v a="$inflate" -v b="$gunzip" 'BEGIN { if (b > 0) printf "== ratio library / gzip -dc: %.2f\n", a / b }'
