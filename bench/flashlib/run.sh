#!/usr/bin/env bash
# The flash library and romscribe-flash as users meet them, each row a set of
# alternated pairs of whole processes (bench/lib.sh's measure_pair) with the
# result checked after every run of ours: the median of the pair ratios with
# its min-max, FAILED and no ratio when the flash does not hold the image,
# OVER and a failing exit when a row misses its target.  Inputs are random data
# (what an OS image is to a compressor) at the address a terminal made by
# `romlift-terminal create` keeps its OS (0x9C040000), made with srec_cat,
# gzip and raw2rec.  Builds nothing: run `cmake --build --preset default`
# first.
#
#   bench/flashlib/run.sh [build folder] [MiB for the driver rows] [RUNS]
#
# BENCH_CPUS=5 pins every process to that core (taskset).  Give it one core:
# with two, a run may land on either, and on a virtual machine one of them
# may share its physical core with other work, which slows the simulated
# flash far more than gzip; on one core both commands of a pair share it.
set -euo pipefail
if [ -n "${BENCH_CPUS:-}" ] && [ -z "${_BENCH_PINNED:-}" ]; then
  _BENCH_PINNED=1 exec taskset -c "$BENCH_CPUS" "$0" "$@"
fi
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
build=$(cd "${1:-$here/../../build/default}" && pwd)
mib=${2:-32}
runs=${3:-5}
bench=$build/bench/flashlib/flashlib_bench
update=$build/bench/flashlib/flashlib_update_bench
terminal=$build/tools/terminal/romlift-terminal
flash=$build/tools/romscribe-flash/romscribe-flash
raw2rec=$build/converters/raw2rec/raw2rec
for program in "$bench" "$update" "$terminal" "$flash" "$raw2rec"; do
  [ -x "$program" ] || { echo "no $program: build the default preset first" >&2; exit 2; }
done
for tool in srec_cat gzip cmp taskset; do
  command -v "$tool" >/dev/null || { echo "needs $tool (Debian packages srecord, gzip, diffutils, util-linux)" >&2; exit 2; }
done
bench_work
export update flash terminal work

# pair_row NAME TARGET OURS CHECK PEER PEER_NAME [PEER_CHECK]: $runs
# alternated pairs of the two command strings, CHECK after every run of OURS
# and PEER_CHECK after every run of PEER; the row is printed and recorded,
# and counted as failed when a run or check failed or when the median of the
# pair ratios is above TARGET.
failures=0
pair_row() {
  local name=$1 target=$2 t a am b bm r rmin rmax
  if ! t=$(measure_pair "$3" "$5" "$4" "${7:-}"); then
    failed "$name" "$6" "a run failed or the flash did not hold the image"
    failures=$((failures + 1))
    return 1
  fi
  { read -r a am b bm; read -r r rmin rmax; } <<< "$t"
  result "$name" "$a" "$am" "$6" "$b" "$bm" "$r" "$rmin" "$rmax"
  if ! awk -v r="$r" -v t="$target" 'BEGIN { exit !(r <= t) }'; then
    echo "$name: OVER its target of $target x"
    failures=$((failures + 1))
    return 1
  fi
}

# The three builds' drivers, each writing and verifying $mib MiB into its
# board's flash (the program checks the flash and fails when it differs),
# beside the reference build: they share one core, so within 1.1 x.
for b in a c; do
  pair_row "RomScribe-$b driver $mib MiB" 1.1 "\"$bench\" driver-$b $mib" true "\"$bench\" driver-b $mib" "RomScribe-b" || true
done

# Images: two random ones of each size, so that every run changes the flash
# (a run that wrote nothing fails its check).
os=0x9C040000
for size in 16 18; do
  for n in 0 1; do
    head -c $((size << 20)) /dev/urandom > "$work/raw$size-$n"
    srec_cat "$work/raw$size-$n" -binary -offset $os -o "$work/os$size-$n.bin" -msbin 2>/dev/null
    gzip -n -k "$work/os$size-$n.bin"
  done
done
# Record text of the OS partition (index 1, 16 MiB on the terminal's board).
for n in 0 1; do "$raw2rec" -p 0x01 "$work/raw16-$n" "$work/os16-$n.rec" >/dev/null; done

# The peer of every row below: gzip -dc of the same image to a file, its
# result compared with the image (the file goes, so that a run that wrote
# nothing cannot pass on the last one's).  STEM names the image pair
# $work/STEM-0.bin and $work/STEM-1.bin.
gunzip_to_file() { echo "gzip -dc \"\$work/$1-\$((PAIR_RUN % 2)).bin.gz\" > \"\$work/gunzipped\""; }
check_gunzipped() {
  echo "cmp \"\$work/gunzipped\" \"\$work/$1-\$((PAIR_RUN % 2)).bin\" && rm \"\$work/gunzipped\""
}

# FlashUpdate in one process (RomScribe-b on a terminal's board, its banks
# in memory), the read of the whole request before the first erase
# included.  The CE image of 100,000 records in random order is the worst
# case of that read's overlap check: until the last records arrive, most of
# them stand apart.
for n in 0 1; do
  "$update" make-records "$work/records16-$n.bin" "$work/records16-$n.raw" 16 100000 $((n + 1))
  gzip -n -k "$work/records16-$n.bin"
done
pair_row "FlashUpdate 16 MiB bin, 100,000 records" 1.3 \
  "\"\$update\" flash \"\$work/records16-\$((PAIR_RUN % 2)).bin\" \"\$work/records16-\$((PAIR_RUN % 2)).raw\" $os" true \
  "$(gunzip_to_file records16)" "gzip -dc" "$(check_gunzipped records16)" || true
for kind in bin.gz rec; do
  pair_row "FlashUpdate 16 MiB $kind" 1.3 \
    "\"\$update\" flash \"\$work/os16-\$((PAIR_RUN % 2)).$kind\" \"\$work/raw16-\$((PAIR_RUN % 2))\" $os" true \
    "$(gunzip_to_file os16)" "gzip -dc" "$(check_gunzipped os16)" || true
done

# romscribe-flash of an OS image (type 0: the library reboots the terminal,
# which ends the run) into an existing terminal, beside gzip -dc of the
# gzipped image to a file; the terminal's flash file must then hold the
# image at the OS's offset.  A gzip or record-text image is read twice (the
# whole request is checked before the first erase) and decoded both times;
# every row aims at 1.3 x the peer all the same.
"$terminal" create "$work/t" >/dev/null
check_flash() {  # SIZE_MIB: the OS bytes of the run just made
  echo "cmp -n \$(($1 << 20)) \"\$work/raw$1-\$((PAIR_RUN % 2))\" <(tail -c +\$((0x40000 + 1)) \"\$work/t/hardware/flash-0.bin\")"
}
for row in "16 bin" "16 bin.gz" "16 rec" "18 bin" "18 bin.gz"; do
  read -r size kind <<< "$row"
  pair_row "romscribe-flash $size MiB $kind, existing terminal" 1.3 \
    "ROMLIFT_TERMINAL=\"\$work/t\" \"\$flash\" \"\$work/os$size-\$((PAIR_RUN % 2)).$kind\" 0" \
    "$(check_flash "$size")" "$(gunzip_to_file "os$size")" "gzip -dc" "$(check_gunzipped "os$size")" || true
done

# A CE image of 100,000 records in random order through romscribe-flash on
# a terminal of each board (board a keeps its OS at 0x80040000), beside
# gzip -dc of the same image; the library updates its progress for every
# record.
for board in a b c; do
  stem=records16
  if [ "$board" = a ]; then
    stem=records-a
    for n in 0 1; do
      "$update" make-records "$work/$stem-$n.bin" "$work/$stem-$n.raw" 16 100000 $((n + 1)) 0x80040000
      gzip -n -k "$work/$stem-$n.bin"
    done
  fi
  "$terminal" create --board "$board" "$work/t$board" >/dev/null
  pair_row "romscribe-flash 16 MiB bin, 100,000 records, board $board" 1.3 \
    "ROMLIFT_TERMINAL=\"\$work/t$board\" \"\$flash\" \"\$work/$stem-\$((PAIR_RUN % 2)).bin\" 0" \
    "cmp \"\$work/$stem-\$((PAIR_RUN % 2)).raw\" <(tail -c +\$((0x40000 + 1)) \"\$work/t$board/hardware/flash-0.bin\" | head -c \$((16 << 20)))" \
    "$(gunzip_to_file $stem)" "gzip -dc" "$(check_gunzipped $stem)" || true
done

# The same into a new terminal, romlift-terminal create included, beside
# copying the two bank files a new terminal has and gzip -dc.
"$terminal" create "$work/proto" >/dev/null
ROMLIFT_TERMINAL=$work/proto "$flash" "$work/os16-0.bin.gz" 0 >/dev/null  # the bank files as a terminal has them
for row in "16 bin.gz" "18 bin.gz"; do
  read -r size kind <<< "$row"
  pair_row "romscribe-flash $size MiB $kind, new terminal" 1.3 \
    "rm -rf \"\$work/t\" && \"\$terminal\" create \"\$work/t\" >/dev/null && ROMLIFT_TERMINAL=\"\$work/t\" \"\$flash\" \"\$work/os$size-\$((PAIR_RUN % 2)).$kind\" 0" \
    "$(check_flash "$size")" \
    "rm -rf \"\$work/copy\" && mkdir \"\$work/copy\" && cp \"\$work/proto/hardware/flash-0.bin\" \"\$work/proto/hardware/flash-1.bin\" \"\$work/copy/\" && $(gunzip_to_file "os$size")" \
    "cp; gzip -dc" \
    "cmp \"\$work/copy/flash-0.bin\" \"\$work/proto/hardware/flash-0.bin\" && cmp \"\$work/copy/flash-1.bin\" \"\$work/proto/hardware/flash-1.bin\" && $(check_gunzipped "os$size")" || true
done

if [ "$failures" -ne 0 ]; then
  echo "== $failures flash row(s) failed or missed their target"
  exit 1
fi
