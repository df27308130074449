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
build=$(cd "${1:?build folder}" && pwd)
work=${2:-$(mktemp -d)}
runs=${3:-5}
files=${4:-2000}
mkdir -p "$work"
work=$(cd "$work" && pwd)
rlm=$build/programdir/rlm
rlift=$build/client/core/rlift-f
make_terminal=$build/tools/terminal/romlift-terminal
time_cmd=/usr/bin/time
for program in "$rlm" "$rlift" "$make_terminal"; do
  [ -x "$program" ] || { echo "no $program: build the preset first" >&2; exit 2; }
done
[ -x "$time_cmd" ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 2; }

tree=$work/doc
if [ ! -d "$tree" ]; then
  mkdir -p "$tree"
  (cd /usr/share/doc && find . -type f | LC_ALL=C sort > "$work/all-files")
  sed -n "1,${files}p" "$work/all-files" > "$work/files"
  (cd /usr/share/doc && xargs -d '\n' cp --parents -t "$tree" < "$work/files")
  head -c $((32 << 20)) /dev/urandom | od -An -tx1 | head -c $((32 << 20)) > "$tree/large.txt"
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

measure() {  # median wall seconds and peak KB of RUNS runs
  local log=$work/time.log wall=() rss=() i
  for ((i = 0; i < runs; i++)); do
    "$time_cmd" -f '%e %M' -o "$log" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
    read -r w m < "$log"
    wall+=("$w")
    rss+=("$m")
  done
  printf '%s %s\n' "$(printf '%s\n' "${wall[@]}" | sort -g | sed -n "$((runs / 2 + 1))p")" \
    "$(printf '%s\n' "${rss[@]}" | sort -g | sed -n "$((runs / 2 + 1))p")"
}

untar() {
  rm -rf "$work/untar" && mkdir -p "$work/untar" && tar -xzf "$work/doc.tar.gz" -C "$work/untar"
}
export -f untar
export work

read -r gar_wall gar_rss < <(measure "$rlift" -l -pPKG '-d\Storage Card' '-r\Storage Card\PKG.txt')
read -r tar_wall tar_rss < <(measure bash -c untar)
diff -r "$tree" "$terminal/fs/Application" >/dev/null || { echo "extracted tree differs" >&2; exit 1; }
ratio=$(awk -v a="$gar_wall" -v b="$tar_wall" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
printf 'tree: %s files, %s bytes; %s runs each, medians\n' "$count" "$bytes" "$runs"
printf '%-34s %8s s %8s KB\n' "rlift-f local GAR install" "$gar_wall" "$gar_rss"
printf '%-34s %8s s %8s KB\n' "tar -xzf (after rm -rf)" "$tar_wall" "$tar_rss"
printf 'wall time ratio GAR install / tar: %s\n' "$ratio"
