#!/usr/bin/env bash
# The main job, end to end, with the builder program folder of a build:
#   the sample project (a CE .bin OS image and a splash bitmap) plus a small
#   application folder -> rlm batch mode -> a GAR archive of the folder, the
#   splash bitmap converted to record text by raw2rec, the response file,
#   the package file (.apf) and its descriptor (.apd).
# The archive is inflated again with Python's zlib and compared with the
# folder, and the package file and descriptor are read by the independent
# decoder.  Then the converters run their round trip on a larger image:
#   raw image -> raw2rec -> record text -> rec2img -> CE .bin image,
# which is taken apart again and compared byte for byte (also with srec_cat
# when present); rec2raw turns the record text back into the raw image.
#   tools/main-job.sh BUILD_DIR OUTPUT_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?build folder}" && pwd)
out=${2:?output folder}
mkdir -p "$out"
out=$(cd "$out" && pwd)
converters=$build/converters
programdir=$build/programdir
load=$((0x80000))

fail() { echo "main job: FAILED: $*" >&2; exit 1; }

[ -x "$programdir/rlm" ] || fail "no program folder at $programdir (build first)"

# The project, copied so the package lands beside it and not in the sources.
project=$out/project
rm -rf "$project" "$out/SampleApp"
mkdir -p "$project"
cp -r "$root/builder/sample/Sample.rlp" "$root/builder/sample/images" "$project/"
# A small application tree for the terminal's \Application folder.
mkdir -p "$out/SampleApp/bin" "$out/SampleApp/config"
printf 'ROMLIFT sample application\r\n' > "$out/SampleApp/bin/hello.txt"
printf '[Settings]\r\nGreeting=Hello\r\n' > "$out/SampleApp/config/settings.ini"
seq 1 2000 > "$out/SampleApp/bin/numbers.txt"
printf 'Application(2) = SampleApp.gar\r\n' >> "$project/Sample.rlp"

# rlm finds its program folder through the desktop registry's ProgDir, else
# beside itself: keep a user's own registry out of the demo.
export ROMLIFT_DESKTOP_REGISTRY=$out/registry.reg
rm -f "$ROMLIFT_DESKTOP_REGISTRY"
"$programdir/rlm" -W "G;$out/SampleApp;$project" -N "$project/Sample.rlp" -G -V 1.0 -D ||
  fail "rlm ended with $?"

gar=$project/SampleApp.gar
for file in "$gar" "$project/images/logo.hex" "$project/Sample.txt" "$project/Sample.apf" \
            "$project/Sample.apd"; do
  [ -s "$file" ] || fail "rlm did not write $file"
done
records=$(/usr/bin/python3 "$root/builder/core/tests/gar_inflate.py" "$gar" "$out/SampleApp") ||
  fail "the GAR archive does not inflate to the folder: $records"
decoder=$root/builder/core/tests/package_decode.py
/usr/bin/python3 "$decoder" apf "$project/Sample.apf" > "$out/Sample.apf.txt" ||
  fail "the package file does not decode: $(tail -1 "$out/Sample.apf.txt")"
/usr/bin/python3 "$decoder" apd "$project/Sample.apd" > "$out/Sample.apd.txt" ||
  fail "the descriptor does not decode: $(tail -1 "$out/Sample.apd.txt")"
grep -q -- '-t2 -flogo.hex ' "$project/Sample.txt" || fail "the splash row does not name logo.hex"

cat <<REPORT
main job: the sample project became a package
  program folder   $programdir
  GAR archive      $gar ($(echo "$records" | wc -l) files, each inflated and compared)
  splash bitmap    $project/images/logo.hex (record text from logo.bmp)
  response file    $project/Sample.txt
  package file     $project/Sample.apf (decoded: $out/Sample.apf.txt)
  descriptor       $project/Sample.apd (decoded: $out/Sample.apd.txt)
REPORT

# The converters' round trip on a larger image.
out=$out/converters
mkdir -p "$out"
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
converters: a $size-byte sample image
  raw image      $sample
  record text    $out/sample.hex (raw2rec, flash partition 0x1d)
  CE .bin image  $image (rec2img, loaded at 0x80000, $records records)
  checks         CE records == sample: yes; rec2raw of the record text == sample: yes;
                 srec_cat: $peer
REPORT
