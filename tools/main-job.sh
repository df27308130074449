#!/usr/bin/env bash
# The main job, end to end, on a generated sample image:
#   raw image -> raw2rec -> record text -> rec2img -> CE .bin image,
# then the CE image is taken apart again and compared byte for byte with the
# sample (by reading its records here, and with srec_cat when it is present);
# rec2raw also turns the record text back into the raw image.
#   tools/main-job.sh BUILD_DIR OUTPUT_DIR
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
out=${2:?output folder}
mkdir -p "$out"
out=$(cd "$out" && pwd)
converters=$build/converters
load=$((0x80000))

fail() { echo "main job: FAILED: $*" >&2; exit 1; }

# A deterministic sample of about 300 KB that crosses several 64 KB segments:
# long runs (of the record text's own special characters too), text, and
# compressed bytes that look random.
sample=$out/sample.raw
{
  printf 'ROMLIFT sample splash image\r\n'
  head -c 70000 /dev/zero
  head -c 3000 /dev/zero | tr '\0' '{'
  seq 1 30000 | gzip -n -9
  head -c 5000 /dev/zero | tr '\0' '~'
  seq 1 20000
  head -c 40000 /dev/zero | tr '\0' '\377'
  seq 30000 60000 | gzip -n -1
} > "$sample"
size=$(stat -c %s "$sample")

"$converters/raw2rec/raw2rec" -p 0x1d "$sample" "$out/sample.hex" >/dev/null ||
  fail "raw2rec"
"$converters/rec2img/rec2img" -o "$load" "$out/sample.hex" "$out/sample.bin" >/dev/null ||
  fail "rec2img"
"$converters/rec2raw/rec2raw" "$out/sample.hex" "$out/from-hex.raw" >/dev/null ||
  fail "rec2raw"
cmp -s "$sample" "$out/from-hex.raw" || fail "rec2raw gave other bytes than the sample"

# Take the CE image apart: header, then {address, length, checksum} records
# until the record at address 0.
image=$out/sample.bin
u32() { od -An -tu4 -j "$1" -N 4 "$image" | tr -d ' '; }
[ "$(head -c 7 "$image")" = "$(printf 'B000FF\n')" ] || fail "no CE image signature"
start=$(u32 7)
length=$(u32 11)
[ "$start" -eq "$load" ] || fail "image start $start, expected $load"
[ "$length" -eq "$size" ] || fail "image length $length, expected $size"
rebuilt=$out/from-bin.raw
: > "$rebuilt"
offset=15
records=0
while :; do
  address=$(u32 "$offset")
  [ "$address" -eq 0 ] && break
  record_length=$(u32 $((offset + 4)))
  dd if="$image" of="$rebuilt" bs=64K skip=$((offset + 12)) count="$record_length" \
    seek=$((address - start)) iflag=skip_bytes,count_bytes oflag=seek_bytes conv=notrunc \
    status=none
  offset=$((offset + 12 + record_length))
  records=$((records + 1))
done
cmp -s "$sample" "$rebuilt" || fail "the CE image holds other bytes than the sample"

peer="not present"
if command -v srec_cat >/dev/null; then
  srec_cat "$image" -msbin -offset -"$load" -o "$out/from-srec_cat.raw" -binary ||
    fail "srec_cat cannot read the CE image"
  cmp -s "$sample" "$out/from-srec_cat.raw" || fail "srec_cat reads other bytes"
  peer="agrees"
fi

cat <<REPORT
main job: converted a $size-byte sample image
  raw image      $sample
  record text    $out/sample.hex (raw2rec, flash partition 0x1d)
  CE .bin image  $image (rec2img, loaded at 0x80000, $records records)
  checks         CE records == sample: yes; rec2raw of the record text == sample: yes;
                 srec_cat: $peer
REPORT
