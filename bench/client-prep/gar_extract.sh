#!/usr/bin/env bash
# rlift-f installing a GAR archive in local mode on a simulated terminal
# (clearing "\Application", then inflating every record into it), beside
# "tar -xzf" of the same tree.  The tree is a copy of about 2,000 files of
# /usr/share/doc plus one 32 MiB file; rlm -W packs the archive.  Reports
# the median whole-process wall time and peak memory of RUNS runs of each
# (from /usr/bin/time) and the ratio of the medians.
#   bench/client-prep/gar_extract.sh BUILD_DIR [WORK_DIR] [RUNS] [FILES]
# Builds nothing; BUILD_DIR is a built preset, e.g. build/default.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
build=$(cd "${1:?build folder}" && pwd)
bench_work "${2:-}"
runs=${3:-5}
files=${4:-2000}
rlm=$build/programdir/rlm
rlift=$build/client/targets/rlift_f/rlift-f
make_terminal=$build/tools/terminal/romlift-terminal
for program in "$rlm" "$rlift" "$make_terminal"; do
  [ -x "$program" ] || { echo "no $program: build the preset first" >&2; exit 2; }
done

tree=$work/doc
if [ ! -d "$tree" ]; then
  mkdir -p "$tree"
  (cd /usr/share/doc && find . -type f | LC_ALL=C sort > "$work/all-files")
  sed -n "1,${files}p" "$work/all-files" > "$work/files"
  (cd /usr/share/doc && xargs -d '\n' cp --parents -t "$tree" < "$work/files")
  # 12 MiB of random bytes as hex text is over 32 MiB; cut to size without a
  # pipe that a closing reader would break.
  head -c $((12 << 20)) /dev/urandom | od -An -tx1 > "$tree/large.txt"
  truncate -s $((32 << 20)) "$tree/large.txt"
fi
count=$(find "$tree" -type f | wc -l)
bytes=$(du -sb "$tree" | cut -f1)
export ROMLIFT_DESKTOP_REGISTRY=$work/registry.reg
[ -f "$work/doc.gar" ] || "$rlm" -W "G;$tree;$work" >/dev/null
tar -czf "$work/doc.tar.gz" -C "$work" doc

terminal=$work/terminal
rm -rf "$terminal"
"$make_terminal" create "$terminal" >/dev/null
card="$terminal/fs/Storage Card"
mkdir -p "$card"
cp "$work/doc.gar" "$card/doc.gar"
echo "inflate library stand-in" > "$card/zlibce.dll"
printf -- '-t5 -fdoc.gar -s%s\r\n' "$(stat -c %s "$work/doc.gar")" > "$card/PKG.txt"
export ROMLIFT_TERMINAL=$terminal

untar() {
  rm -rf "$work/untar" && mkdir -p "$work/untar" && tar -xzf "$work/doc.tar.gz" -C "$work/untar"
}
export -f untar
export work

# What making the terminal wrote (its 48 MB of flash among it) goes to the
# disk first, so that neither side is timed while it is written back.
sync
t=$(measure_pair "$(printf '%q ' "$rlift" -l -pPKG '-d\Storage Card' '-r\Storage Card\PKG.txt')" untar)
read -r gar_wall gar_rss tar_wall tar_rss <<< "$t"
# A new terminal already holds the agent's folder Application\veltrak.
diff -r -x veltrak "$tree" "$terminal/fs/Application" >/dev/null || { echo "extracted tree differs" >&2; exit 1; }

printf 'tree: %s files, %s bytes; %s runs each, medians\n' "$count" "$bytes" "$runs"
result "GAR install, $count files" "$gar_wall" "$gar_rss" "tar -xzf" "$tar_wall" "$tar_rss"
