#!/usr/bin/env bash
# rlift-f on a simulated terminal flashing an 8 MiB OS image from its card
# through RomScribe-b, which draws its progress bar into the frame buffer
# while the client's status lines change: every change of the panel is
# kept in screen.png, so this is the run that saves the most pictures.
# Reports whole-process wall time and peak memory (median of RUNS runs);
# with OTHER_BUILD naming a second build folder, the same run of that build
# beside it (say the build before a change), the two run in turn.  Each run
# is checked: the library's reboot, the flash holds the image (erased again
# after the check, inside the timed run), screen.png is a picture.
#   [OTHER_BUILD=DIR] bench/client-screen/run.sh BUILD_DIR [WORK_DIR] [RUNS]
# Builds nothing; each build folder is a configured and built preset.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
bench_args 5 "$@"
other=${OTHER_BUILD:-}
[ -z "$other" ] || other=$(cd "$other" && pwd)
for dir in "$build" ${other:+"$other"}; do
  for program in client/targets/rlift_f/rlift-f flashlib/b/dll/RomScribe.dll tools/terminal/romlift-terminal; do
    [ -e "$dir/$program" ] || { echo "build the default preset first ($dir/$program is missing)" >&2; exit 2; }
  done
done
imgappend=$build/converters/imgappend/imgappend
need_tools /usr/bin/time cmp

size=$((8 * 1024 * 1024))
[ -f "$work/os.raw" ] || head -c $size /dev/urandom > "$work/os.raw"
"$imgappend" -n -l 0x9C040000 "$work/os.raw" "$work/nk.bin" >/dev/null

# A terminal of each build, its library staged, the image on its card.
terminal_of() {  # BUILD FOLDER
  rm -rf "$2"
  "$1/tools/terminal/romlift-terminal" create --library "$1/flashlib/b/dll/RomScribe.dll" "$2" >/dev/null
  mkdir -p "$2/fs/sd"
  cp "$work/nk.bin" "$2/fs/sd/nk.bin"
  printf -- '-t0 -fnk.bin -s%d\r\n' "$(stat -c %s "$work/nk.bin")" > "$2/fs/sd/r.txt"
}
bench_on_exit "rm -rf '$work/this' '$work/other' '$work/nk.bin'"
terminal_of "$build" "$work/this"
[ -z "$other" ] || terminal_of "$other" "$work/other"

# One run, then the checks that it did the work.
cat > "$work/one.sh" <<'ONE'
#!/usr/bin/env bash
set -euo pipefail
build=$1 terminal=$2 raw=$3
rm -f "$terminal/screen.png" "$terminal/events.log"
ROMLIFT_TERMINAL=$terminal "$build/client/targets/rlift_f/rlift-f" '-l -d\sd -r\sd\r.txt' >/dev/null
grep -q 'reboot cold requested by the flash library' "$terminal/events.log"
cmp <(tail -c +$((0x40000 + 1)) "$terminal/hardware/flash-0.bin" | head -c "$(stat -c %s "$raw")") "$raw"
head -c 8 "$terminal/screen.png" | od -An -tx1 | grep -q '89 50 4e 47'
# Erased again, so that the next run's check sees what that run wrote.
head -c "$(stat -c %s "$raw")" /dev/zero | tr '\0' '\377' |
  dd of="$terminal/hardware/flash-0.bin" bs=1M seek=$((0x40000)) oflag=seek_bytes conv=notrunc status=none
ONE
chmod +x "$work/one.sh"
bench_on_exit "rm -f '$work/one.sh'"

if [ -z "$other" ]; then
  t=$(measure "$work/one.sh" "$build" "$work/this" "$work/os.raw"); read -r a am <<< "$t"
  result "rlift-f flash 8 MiB + screen" "$a" "$am" "-" 0 0
else
  t=$(measure_pair "'$work/one.sh' '$build' '$work/this' '$work/os.raw'" \
                   "'$work/one.sh' '$other' '$work/other' '$work/os.raw'")
  read -r a am b bm <<< "$t"
  result "rlift-f flash 8 MiB + screen" "$a" "$am" "other build" "$b" "$bm"
fi
