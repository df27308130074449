#!/usr/bin/env bash
# Times writing and verifying an image through the flash driver into the
# simulated NOR flash, beside a plain memcpy and compare of the same bytes;
# then FlashUpdate of a CE image plain and gzipped, and the inflate rate of
# the library's compressed reader beside gzip -dc; last, romscribe-flash of
# a gzipped 16 MiB CE image into a terminal folder beside gzip -dc.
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
terminal=$build/tools/terminal/romlift-terminal
flash=$build/platform/device/romscribe_backend/romscribe-flash
for program in "$bench" "$update" "$terminal" "$flash"; do
  [ -x "$program" ] || { echo "no $program: build the default preset first" >&2; exit 2; }
done
bench_work

# The erase, write and verify alone, as the bench times it in-process:
# setting up a board's banks and the image first touches about 100 MB of
# fresh memory, which on a virtual machine costs as much as the flashing and
# varies with the host's load; this part is each build's own work.  It is
# pure computation, so the fastest of the runs is the one least disturbed by
# other work on the host (on a shared machine a run that shares its core
# takes twice as long, which a median of few runs does not smooth out).
phase_of() { "$bench" "$@" | awk '/^erase, write and verify:/ { print $5 }'; }
fastest() { printf '%s\n' "$@" | sort -g | head -n 1; }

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
declare -A secs kbs alone_s
# The in-process times of the reference and the three builds, taken in turns
# so that a change in the host's load reaches all of them alike.
declare -A turns
for ((i = 0; i < runs; i++)); do
  for mode in driver driver-a driver-b driver-c; do
    turns[$mode]+="$(phase_of "$mode" "$mib") "
  done
done
# shellcheck disable=SC2086
p=$(fastest ${turns[driver]})
echo "== reference driver, erase, write and verify alone (fastest of $runs): $p s ($(rate "$p"))"
for build in a b c; do
  t=$(measure "$bench" "driver-$build" "$mib"); read -r s kb <<< "$t"
  secs[$build]=$s
  kbs[$build]=$kb
  # shellcheck disable=SC2086
  alone_s[$build]=$(fastest ${turns[driver-$build]})
  echo "== RomScribe-$build: write and verify $mib MiB: $s s ($(rate "$s")); erase, write and verify alone (fastest of $runs): ${alone_s[$build]} s ($(rate "${alone_s[$build]}"))"
  result "RomScribe-$build driver $mib MiB" "$s" "$kb" "memcpy" "$cpy" "$cpy_kb"
done
for build in a c; do
  result "RomScribe-$build vs -b $mib MiB" "${secs[$build]}" "${kbs[$build]}" "RomScribe-b" "${secs[b]}" "${kbs[b]}"
done
spread() {
  printf '%s\n' "$@" | sort -g |
    awk 'NR == 1 { low = $1 } { high = $1 } END { printf "%.2f", (low > 0 ? high / low : 0) }'
}
verdict() { if awk -v r="$1" 'BEGIN { exit !(r <= 1.1) }'; then echo "within 1.1 x"; else echo "OVER 1.1 x"; fi; }
whole=$(spread "${secs[a]}" "${secs[b]}" "${secs[c]}")
alone=$(spread "${alone_s[a]}" "${alone_s[b]}" "${alone_s[c]}")
echo "== the three builds, slowest over fastest: whole process $whole ($(verdict "$whole")), erase, write and verify alone $alone ($(verdict "$alone"))"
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

# The whole road of one OS image on a terminal: romscribe-flash hands the
# gzipped image to the terminal's driver and its staged RomScribe.dll, which
# writes the terminal's flash file and asks for the reboot that ends the run.
"$terminal" create "$work/terminal" >/dev/null
"$update" make "$work/ce16.bin" 16
gzip -n "$work/ce16.bin"
t=$(ROMLIFT_TERMINAL=$work/terminal measure "$flash" "$work/ce16.bin.gz" 0); read -r rsf rsf_kb <<< "$t"
t=$(measure gzip -dc "$work/ce16.bin.gz"); read -r gun16 gun16_kb <<< "$t"
result "romscribe-flash gzip CE 16 MiB" "$rsf" "$rsf_kb" "gzip -dc" "$gun16" "$gun16_kb"
