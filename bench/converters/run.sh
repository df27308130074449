#!/usr/bin/env bash
# Converts one 64 MiB image (random data mixed with long runs) with raw2rec,
# rec2img and rec2raw, each beside objcopy doing the comparable work on the
# same bytes; every output is turned back into the image and compared, and
# a wrong one makes its row FAILED.  Whole processes, pairs in alternating
# order, the median of the pair-by-pair ratios with their range.  Peak
# memory of rec2img and rec2raw is also taken at a quarter of the size: it
# must not grow with the image.
#   bench/converters/run.sh BUILD_DIR [WORK_DIR] [RUNS]
# Builds nothing; BUILD_DIR is a configured and built preset, e.g. build/default.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
bench_args 5 "$@"
bin=$build/converters
command -v objcopy >/dev/null || { echo "needs objcopy (binutils)" >&2; exit 2; }
command -v srec_cat >/dev/null || { echo "needs srec_cat (srecord)" >&2; exit 2; }

make_image() {  # SIZE FILE: random stretches and runs, SIZE bytes
  local size=$1 file=$2 piece
  : > "$file"
  while [ "$(stat -c %s "$file")" -lt "$size" ]; do
    piece=$((RANDOM * 4 + 1))
    if [ $((RANDOM % 4)) -eq 0 ]; then
      head -c "$piece" /dev/zero | tr '\0' "\\$(printf '%03o' $((RANDOM % 256)))" >> "$file"
    else
      head -c $((piece * 4)) /dev/urandom >> "$file"
    fi
  done
  truncate -s "$size" "$file"
}

compare() {  # NAME OURS PEER CHECK_OURS CHECK_PEER (command strings)
  compare_pair "$1 64 MiB" objcopy "$2" "$3" "$4" "$5" || status=1
}

for size_mb in 16 64; do
  raw=$work/image-$size_mb.raw
  [ -f "$raw" ] || make_image $((size_mb << 20)) "$raw"
  "$bin/raw2rec/raw2rec" -p 0x1d "$raw" "$work/image-$size_mb.hex" >/dev/null
  objcopy -I binary -O ihex "$raw" "$work/image-$size_mb.ihex"
done

raw=$work/image-64.raw
hex=$work/image-64.hex
ihex=$work/image-64.ihex
echo "64 MiB image; $runs runs each, pairs in turn; figures taken on this machine as it is loaded"
status=0
# Each output is turned back into the raw image, untimed, and compared.
compare raw2rec "'$bin/raw2rec/raw2rec' -p 0x1d '$raw' '$work/out.hex'" \
  "objcopy -I binary -O ihex '$raw' '$work/out.ihex'" \
  "'$bin/rec2raw/rec2raw' '$work/out.hex' '$work/check.raw' >/dev/null && cmp '$raw' '$work/check.raw'" \
  "objcopy -I ihex -O binary '$work/out.ihex' '$work/check.raw' && cmp '$raw' '$work/check.raw'"
compare rec2img "'$bin/rec2img/rec2img' -o 0x80000 '$hex' '$work/out.bin'" \
  "objcopy -I ihex -O binary '$ihex' '$work/out-objcopy.raw'" \
  "srec_cat '$work/out.bin' -msbin -offset -0x80000 -o '$work/check.raw' -binary && cmp '$raw' '$work/check.raw'" \
  "cmp '$raw' '$work/out-objcopy.raw'"
compare rec2raw "'$bin/rec2raw/rec2raw' '$hex' '$work/out.raw'" \
  "objcopy -I ihex -O binary '$ihex' '$work/out-objcopy.raw'" \
  "cmp '$raw' '$work/out.raw'" \
  "cmp '$raw' '$work/out-objcopy.raw'"

echo "peak memory by image size:"
for tool in rec2img rec2raw; do
  for size_mb in 16 64; do
    if [ "$tool" = rec2img ]; then
      t=$(measure "$bin/rec2img/rec2img" -o 0x80000 "$work/image-$size_mb.hex" "$work/out.bin"); read -r _ m <<< "$t"
    else
      t=$(measure "$bin/rec2raw/rec2raw" "$work/image-$size_mb.hex" "$work/out.raw"); read -r _ m <<< "$t"
    fi
    printf '%-8s %3d MiB  %8d KB\n' "$tool" "$size_mb" "$m"
  done
done
exit $status
