#!/usr/bin/env bash
# Times writing and verifying an image through the flash driver into the
# simulated NOR flash, beside a plain memcpy and compare of the same bytes;
# then FlashUpdate of a CE image plain and gzipped, and the inflate rate of
# the library's compressed reader beside gzip -dc.
# Builds nothing: run `cmake --build --preset default` first.
#
#   bench/flashlib/run.sh [build folder] [MiB] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
build=${1:-$here/../../build/default}
mib=${2:-32}
runs=${3:-3}
bench=$build/bench/flashlib/flashlib_bench
update=$build/bench/flashlib/flashlib_update_bench
for program in "$bench" "$update"; do
  [ -x "$program" ] || { echo "no $program: build the default preset first" >&2; exit 2; }
done
bench_work

rate() { awk -v mib="$mib" -v s="$1" 'BEGIN { printf "%.1f MiB/s", (s > 0 ? mib / s : 0) }'; }

t=$(measure "$bench" driver "$mib"); read -r drv drv_kb <<< "$t"
t=$(measure "$bench" memcpy "$mib"); read -r cpy cpy_kb <<< "$t"
echo "== write and verify $mib MiB through the driver: $drv s ($(rate "$drv")); memcpy and compare: $cpy s"
result "flash driver $mib MiB" "$drv" "$drv_kb" "memcpy" "$cpy" "$cpy_kb"

# The same image through each library build on its own board (32-bit
# regions, the same chips on the reference and newer boards), in one run,
# then each build beside the reference one: the three share one core, so
# they should stay within 1.1 x of each other.  Then the newer board's
# 16-bit region (one chip less its parameter blocks: 31 MiB at most).
declare -A secs kbs
for build in a b c; do
  t=$(measure "$bench" "driver-$build" "$mib"); read -r s kb <<< "$t"
  secs[$build]=$s
  kbs[$build]=$kb
  echo "== RomScribe-$build: write and verify $mib MiB: $s s ($(rate "$s"))"
  result "RomScribe-$build driver $mib MiB" "$s" "$kb" "memcpy" "$cpy" "$cpy_kb"
done
for build in a c; do
  result "RomScribe-$build vs -b $mib MiB" "${secs[$build]}" "${kbs[$build]}" "RomScribe-b" "${secs[b]}" "${kbs[b]}"
done
spread=$(printf '%s\n' "${secs[a]}" "${secs[b]}" "${secs[c]}" | sort -g |
  awk 'NR == 1 { low = $1 } { high = $1 } END { printf "%.2f", (low > 0 ? high / low : 0) }')
if awk -v r="$spread" 'BEGIN { exit !(r <= 1.1) }'; then verdict="within 1.1 x"; else verdict="OVER 1.1 x"; fi
echo "== the three builds, slowest over fastest: $spread ($verdict)"
narrow=$(( mib > 31 ? 31 : mib ))
t=$(measure "$bench" driver-c16 "$narrow"); read -r s kb <<< "$t"
echo "== RomScribe-c 16-bit region: write and verify $narrow MiB: $s s ($(awk -v m="$narrow" -v s="$s" 'BEGIN { printf "%.1f MiB/s", (s > 0 ? m / s : 0) }'))"

# FlashUpdate of a CE image of $mib MiB, plain and gzipped (gzip -n), through
# the whole library sequence into the simulated flash; then the compressed
# reader alone (bytes dropped, not written) beside gzip -dc of the same file.
"$update" make "$work/ce.bin" "$mib"
gzip -n -k "$work/ce.bin"
for file in ce.bin ce.bin.gz; do
  t=$(measure "$update" flash "$work/$file"); read -r s _ <<< "$t"
  echo "== FlashUpdate $file ($mib MiB image), whole process, median of $runs: $s s, $(rate "$s")"
done
t=$(measure "$update" flash "$work/ce.bin.gz"); read -r upd upd_kb <<< "$t"
t=$(measure gzip -dc "$work/ce.bin.gz"); read -r gun gun_kb <<< "$t"
result "FlashUpdate gzip CE $mib MiB" "$upd" "$upd_kb" "gzip -dc" "$gun" "$gun_kb"
t=$(measure "$update" inflate "$work/ce.bin.gz"); read -r inf inf_kb <<< "$t"
result "library inflate $mib MiB" "$inf" "$inf_kb" "gzip -dc" "$gun" "$gun_kb"
