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
# Then the road to a terminal: a local FTP server on 127.0.0.1 (pyftpdlib,
# stopped on every way out), rlm deploys the package with its images, the
# agent's part stages the client, response file and flash library on a new
# simulated terminal, and rlift-f runs the package's install command: the
# images go through RomScribe.dll into the terminal's simulated NOR flash,
# which must then hold them at their partitions' addresses.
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
# The terminal flashes what the package carries, so the OS image is a CE
# image where the board's partition table places the OS (0x9C040000 in the
# flash bank at 0x9C000000), made by the converters from a known raw image.
os_address=$((0x9C040000))
os_raw=$out/os.raw
{
  printf 'ROMLIFT sample operating system\r\n'
  seq 1 40000
  head -c 20000 /dev/zero | tr '\0' '\125'
} > "$os_raw"
"$converters/raw2rec/raw2rec" -p 0x1d "$os_raw" "$out/os.hex" >/dev/null || fail "raw2rec of the OS image"
"$converters/rec2img/rec2img" -o "$os_address" "$out/os.hex" "$project/images/nk.bin" >/dev/null ||
  fail "rec2img of the OS image"
# The archive row goes before the OS row: the shipped project lists the OS
# image last, since writing it reboots the terminal from inside the flash
# library.
sed -i 's/^OS(1) = /Application(1) = SampleApp.gar\r\nOS(2) = /' "$project/Sample.rlp"
grep -q '^OS(2) = images/nk.bin' "$project/Sample.rlp" || fail "the sample project's partition rows changed"

# rlm finds its program folder through the desktop registry's ProgDir, else
# beside itself: keep a user's own registry out of the demo.
export ROMLIFT_DESKTOP_REGISTRY=$out/registry.reg
rm -f "$ROMLIFT_DESKTOP_REGISTRY"
# The client takes the archive into \Temp, where the package delivers the
# inflate library.
"$programdir/rlm" -W "G;$out/SampleApp;$project" -N "$project/Sample.rlp" -G -V 1.0 -C '\Temp' -D ||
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
top=$out
out=$top/converters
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

# The road to a terminal.
out=$top
server_root=$out/server
terminal=$out/terminal
rm -rf "$server_root" "$terminal" "$out/port" "$out/screen.png"
mkdir -p "$server_root"
user=term
# A password of this run only: on no command line and in no file.
password=$(head -c 32 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 12)
server_pid=
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}
trap stop_server EXIT
trap 'exit 130' INT TERM
printf '%s\n' "$password" |
  /usr/bin/python3 "$root/tools/main-job-ftp.py" "$server_root" "$user" "$out/port" 2>"$out/server.log" &
server_pid=$!
for _ in $(seq 1 100); do
  [ -s "$out/port" ] && break
  kill -0 "$server_pid" 2>/dev/null || fail "the FTP server did not start: $(cat "$out/server.log")"
  sleep 0.1
done
[ -s "$out/port" ] || fail "the FTP server did not listen within 10 s"
port=$(cat "$out/port")

# rlm's batch mode takes the deployment password as a switch; it is this
# run's random one.
"$programdir/rlm" -N "$project/Sample.rlp" -D -F pkgs/ -I 1 -S "127.0.0.1:$port" -U "$user" -P "$password" ||
  fail "rlm could not deploy the package (status $?)"
utilities="$programdir/ROMLIFT Utilities/KT61"
deployed=$server_root/pkgs/Sample
for pair in "Sample.txt:$project/Sample.txt" "nk.bin:$project/images/nk.bin" \
            "logo.hex:$project/images/logo.hex" "SampleApp.gar:$project/SampleApp.gar" \
            "rlift-f.exe:$utilities/RomLiftUtility/rlift-f.exe" \
            "RomScribe.dll:$utilities/RomLiftLibrary/RomScribe.dll"; do
  cmp -s "$deployed/${pair%%:*}" "${pair#*:}" || fail "the server does not hold ${pair%%:*} as generated"
done

# A terminal whose agent points at the server.
profile=$out/terminal-profile.txt
# The default profile with its agent settings replaced (a new terminal
# gets the display settings the flash library draws with in any case).
{
  "$build/tools/terminal/romlift-terminal" default-profile |
    awk '/^\[/ { skip = ($0 == "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VELTRAK]") } !skip'
  printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\VELTRAK]\n'
  printf '"SERVERIP"="127.0.0.1"\n"FTPPORT"="%s"\n"PACKAGEDIR"="/pkgs"\n"FTPUSER"="%s"\n' "$port" "$user"
  printf '"TFTP"="0"\n"PASSIVEMODE"="1"\n'
} > "$profile"
"$build/tools/terminal/romlift-terminal" create --profile "$profile" "$terminal" >/dev/null ||
  fail "romlift-terminal create"
printf '%s\n' "$password" | "$build/tools/terminal/romlift-terminal" set-password "$terminal" ||
  fail "romlift-terminal set-password"

# The agent stages the package's files and hands over its install command.
install_command=$(printf '%s\n' "$password" |
  /usr/bin/python3 "$root/tools/main-job-agent.py" 127.0.0.1 "$port" "$user" /pkgs/Sample.apd "$terminal" \
    2>"$out/agent.log") || fail "the agent could not stage the package: $(cat "$out/agent.log")"
case $install_command in
  '\windows\rlift-f '*) ;;
  *) fail "unexpected install command: $install_command" ;;
esac
client=$terminal/fs/Windows/rlift-f.exe
[ -x "$client" ] || fail "the agent did not stage the client"
cmp -s "$terminal/fs/Temp/RomScribe.dll" \
  "$programdir/ROMLIFT Utilities/KT61/RomLiftLibrary/RomScribe.dll" ||
  fail "the agent did not stage the package's RomScribe.dll in \\Temp"

# The client, as the agent starts it: everything after the program is its
# command line.
options=${install_command#* }
set +e
started=$(date +%s%N)
ROMLIFT_TERMINAL=$terminal "$client" "$options" >"$out/client.txt" 2>&1
status=$?
client_ms=$((($(date +%s%N) - started) / 1000000))
set -e
stop_server

echo
echo "terminal: $install_command  (exit $status, $client_ms ms)"
"$build/tools/terminal/romlift-terminal" events "$terminal" | tee "$out/events.txt" | sed 's/^/  /'
[ "$status" -eq 0 ] || fail "rlift-f ended with $status: $(cat "$out/client.txt")"
grep -q 'flash driver back-end: RomScribe.dll' "$terminal/debug.log" ||
  fail "the client did not flash through RomScribe.dll"

# The flashed bytes, read from the flash bank at 0x9C000000.
flash=$terminal/hardware/flash-0.bin
compare_flash() {  # NAME FILE ADDRESS
  local size offset
  size=$(stat -c %s "$2")
  offset=$(($3 - 0x9C000000))
  cmp -s "$2" <(dd if="$flash" bs=64K skip="$offset" count="$size" iflag=skip_bytes,count_bytes status=none) ||
    fail "the flash at $(printf 0x%08X "$3") does not hold the $1 image"
  printf '  %-8s %7d bytes at 0x%08X: equal\n' "$1" "$size" "$3"
}
echo "flash: $flash"
compare_flash OS "$os_raw" "$os_address"
compare_flash splash "$project/images/logo.bmp" $((0x9D200000))
# The agent's own folder there (its records of installed packages) stays.
diff -r -x veltrak "$out/SampleApp" "$terminal/fs/Application" >/dev/null ||
  fail "the terminal's \\Application folder does not hold the archived application"
[ -d "$terminal/fs/Application/veltrak/pkg" ] ||
  fail "clearing \\Application took the agent's package records with it"
echo "  application folder \\Application == $out/SampleApp (and the agent's veltrak folder): equal"
# Writing the OS ends the run inside the library with a cold reboot, as on
# the device; an exit status of 0 without it would be a run cut short.
grep -q 'reboot cold requested by the flash library' "$out/events.txt" ||
  fail "the terminal was not rebooted after the OS update"
[ -s "$terminal/screen.png" ] || fail "the terminal saved no screen"
! grep -q 'Failed opening' "$terminal/debug.log" || fail "the flash library found no display settings"
# The reboot came from inside the flash library, so the screen is its last
# frame: the grey progress band across the bottom rows.
/usr/bin/python3 - "$terminal/screen.png" <<'PY' || fail "the screen does not show the flash library's progress band"
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n"
at, idat, width, height = 8, b"", 0, 0
while at < len(data):
    length, kind = struct.unpack(">I4s", data[at:at + 8])
    body = data[at + 8:at + 8 + length]
    if kind == b"IHDR":
        width, height, depth, colour = struct.unpack(">IIBB", body[:10])
        assert (depth, colour) == (8, 2), "8-bit RGB expected"
    elif kind == b"IDAT":
        idat += body
    at += 12 + length
rows = zlib.decompress(idat)
stride = 1 + 3 * width
def pixel(y, x):
    row = rows[y * stride:(y + 1) * stride]
    assert row[0] == 0, "unfiltered rows expected"
    return tuple(row[1 + 3 * x:4 + 3 * x])
# Below the bar, inside the band; the band's background is a light grey.
r, g, b = pixel(height - 3, width // 2)
sys.exit(0 if all(180 <= c <= 200 for c in (r, g, b)) else 1)
PY
cp "$terminal/screen.png" "$out/screen.png"
echo "screen: $out/screen.png"
echo "main job: passed"
