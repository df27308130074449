#!/usr/bin/env bash
# A GAR archive of a documentation tree of about 2,000 files (a copy of
# part of /usr/share/doc) built by rlm -W, beside "tar -czf" of the same
# folder (gzip's default level 6, the GAR writer's level).  Then the same for
# flat folders of FLAT_SIZES files (half noise, half text, 200 B to 40 KB
# each), one folder holding a single 32 MiB file (memory must not follow the
# file's size), and an empty folder (the program's start alone).  Reports the
# median whole-process wall time and peak memory of RUNS runs of each (from
# /usr/bin/time), the ratio of the medians, and both archive sizes.
#   bench/builder/gar.sh BUILD_DIR [WORK_DIR] [RUNS] [FILES] [FLAT_SIZES]
# FLAT_SIZES defaults to "1000 8000".
# Builds nothing; BUILD_DIR is a built preset, e.g. build/default.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
build=$(cd "${1:?build folder}" && pwd)
bench_work "${2:-}"
runs=${3:-5}
files=${4:-2000}
flat_sizes=${5:-1000 8000}
rlm=$build/programdir/rlm
[ -x "$rlm" ] || { echo "no $rlm: build the preset first" >&2; exit 2; }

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

t=$(measure "$rlm" -W "G;$tree;$work"); read -r gar_wall gar_rss <<< "$t"
t=$(measure tar -czf "$work/doc.tar.gz" -C "$work" doc); read -r tar_wall tar_rss <<< "$t"
printf 'tree: %s files, %s bytes; %s runs each, medians; archives: GAR %s bytes, tar.gz %s bytes\n' \
  "$count" "$bytes" "$runs" "$(stat -c %s "$work/doc.gar")" "$(stat -c %s "$work/doc.tar.gz")"
result "GAR build (rlm -W), $count files" "$gar_wall" "$gar_rss" "tar -czf" "$tar_wall" "$tar_rss"

# name: what the line says; folder: the tree, packed as $work/<its name>.gar
pack() {
  local name=$1 folder=$2 base gar_wall gar_rss tar_wall tar_rss t
  base=$(basename "$folder")
  t=$(measure "$rlm" -W "G;$folder;$work"); read -r gar_wall gar_rss <<< "$t"
  t=$(measure tar -czf "$work/$base.tar.gz" -C "$(dirname "$folder")" "$base"); read -r tar_wall tar_rss <<< "$t"
  printf '%s: archives: GAR %s bytes, tar.gz %s bytes\n' "$name" \
    "$(stat -c %s "$work/$base.gar")" "$(stat -c %s "$work/$base.tar.gz")"
  result "$name" "$gar_wall" "$gar_rss" "tar -czf" "$tar_wall" "$tar_rss"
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
