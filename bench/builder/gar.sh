#!/usr/bin/env bash
# A GAR archive of a documentation tree of about 2,000 files (a copy of
# part of /usr/share/doc) built by rlm -W, beside "tar -czf" of the same
# folder (gzip's default level 6, the GAR writer's level) and "sync" of the
# tar.gz: rlm's archive is on the disk when it ends (fsync, then renamed over
# the old one), so the peer's is too.  Then the same for flat folders of
# FLAT_SIZES files (half noise, half text, 200 B to 40 KB each), one folder
# holding a single 32 MiB file (memory must not follow the file's size), and
# an empty folder (the program's start alone).  Each
# archive is installed once by rlift-f on a fresh terminal and must give its
# folder back; every timed run's archive must equal it, and every tar.gz
# must unpack to the folder, else the row is FAILED.  Whole processes, pairs
# in alternating order, the median of the pair-by-pair ratios with their
# range, and both archive sizes.
#   bench/builder/gar.sh BUILD_DIR [WORK_DIR] [RUNS] [FILES] [FLAT_SIZES]
# FLAT_SIZES defaults to "1000 4000 8000".
# Builds nothing; BUILD_DIR is a built preset, e.g. build/default.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
bench_args 5 "$@"
files=${4:-2000}
flat_sizes=${5:-1000 4000 8000}
rlm=$build/programdir/rlm
rlift=$build/client/targets/rlift_f/rlift-f
make_terminal=$build/tools/terminal/romlift-terminal
need_built "$rlm" "$rlift" "$make_terminal"

# verify NAME FOLDER: the archive rlm wrote for FOLDER ($work/NAME.gar) is
# installed by rlift-f on a fresh terminal and must give FOLDER back; it is
# then kept as NAME.ref, which every timed run's archive must equal.
verify() {
  local name=$1 folder=$2 terminal=$work/verify
  if [ ! -s "$work/$name.gar" ]; then
    # An empty archive (no response file can list a file of 0 bytes) is
    # right for an empty folder only.
    [ -z "$(ls -A "$folder")" ] || { echo "empty archive of $folder" >&2; return 1; }
    cp "$work/$name.gar" "$work/$name.ref"
    return 0
  fi
  gar_terminal "$make_terminal" "$terminal" "$work/$name.gar"
  if ! ROMLIFT_TERMINAL=$terminal "$rlift" "${GAR_INSTALL[@]}" >/dev/null 2>&1 ||
    ! gar_installed "$terminal" "$folder"; then
    echo "the archive of $folder does not install as that folder" >&2
    rm -rf "$terminal"
    return 1
  fi
  rm -rf "$terminal"
  cp "$work/$name.gar" "$work/$name.ref"
}
status=0

tree=$work/doc
if [ ! -d "$tree" ]; then
  mkdir -p "$tree"
  (cd /usr/share/doc && find . -type f | LC_ALL=C sort > "$work/all-files")
  sed -n "1,${files}p" "$work/all-files" > "$work/files"
  (cd /usr/share/doc && xargs -d '\n' cp --parents -t "$tree" < "$work/files")
fi
count=$(find "$tree" -type f | wc -l)
bytes=$(du -sb "$tree" | cut -f1)
export ROMLIFT_DESKTOP_REGISTRY=$work/registry.reg  # rlm's own program folder

"$rlm" -W "G;$tree;$work" >/dev/null
verify doc "$tree"
tar_right() {  # ARCHIVE FOLDER: the tar.gz unpacks to FOLDER
  rm -rf "$work/untar" && mkdir "$work/untar" && tar -xzf "$1" -C "$work/untar" &&
    diff -r "$2" "$work/untar/$(basename "$2")" >/dev/null
}
export -f tar_right
export work
printf 'tree: %s files, %s bytes; %s runs each, pairs in turn; figures taken on this machine as it is loaded\n' \
  "$count" "$bytes" "$runs"
compare_pair "GAR build (rlm -W), $count files" "tar -czf + sync" \
  "'$rlm' -W 'G;$tree;$work'" "tar -czf '$work/doc.tar.gz' -C '$work' doc && sync '$work/doc.tar.gz'" \
  "cmp '$work/doc.gar' '$work/doc.ref'" "tar_right '$work/doc.tar.gz' '$tree'" || status=1
printf 'archives: GAR %s bytes, tar.gz %s bytes\n' "$(stat -c %s "$work/doc.gar")" "$(stat -c %s "$work/doc.tar.gz")"

# name: what the line says; folder: the tree, packed as $work/<its name>.gar
pack() {
  local name=$1 folder=$2 base
  base=$(basename "$folder")
  "$rlm" -W "G;$folder;$work" >/dev/null
  verify "$base" "$folder" || { failed "$name" "tar -czf + sync" "the archive does not install as the folder"; status=1; return; }
  compare_pair "$name" "tar -czf + sync" \
    "'$rlm' -W 'G;$folder;$work'" \
    "tar -czf '$work/$base.tar.gz' -C '$(dirname "$folder")' '$base' && sync '$work/$base.tar.gz'" \
    "cmp '$work/$base.gar' '$work/$base.ref'" "tar_right '$work/$base.tar.gz' '$folder'" || status=1
  printf '%s: archives: GAR %s bytes, tar.gz %s bytes\n' "$name" \
    "$(stat -c %s "$work/$base.gar")" "$(stat -c %s "$work/$base.tar.gz")"
}

for n in $flat_sizes; do
  folder=$work/flat$n
  [ -d "$folder" ] || /usr/bin/python3 - "$folder" "$n" <<'PY'
import os, random, sys
folder, count = sys.argv[1], int(sys.argv[2])
os.makedirs(folder)
rng = random.Random(count)
for i in range(count):
    size = rng.choice((200, 1500, 4000, 12000, 40000))
    noise = rng.randbytes(size // 2)
    text = (b"line %d of a settings file\r\n" % i) * (size // 54 + 1)
    with open(os.path.join(folder, "File%05d.dat" % i), "wb") as out:
        out.write(noise + text[: size - len(noise)])
PY
  pack "GAR build, $n files in one folder" "$folder"
done

big=$work/one-big
if [ ! -d "$big" ]; then
  mkdir -p "$big"
  /usr/bin/python3 - "$big/image.bin" <<'PY'
import random, sys
rng = random.Random(32)
with open(sys.argv[1], "wb") as out:
    for k in range(512):
        out.write(rng.randbytes(32768) + bytes([k & 0xFF]) * 32768)
PY
fi
pack "GAR build, one 32 MiB file" "$big"

mkdir -p "$work/empty"
pack "GAR build, empty folder" "$work/empty"
exit $status
