#!/usr/bin/env bash
# A GAR archive of a documentation tree of about 2,000 files (a copy of
# part of /usr/share/doc) built by rlm -W, beside "tar -czf" of the same
# folder (gzip's default level 6, the GAR writer's level).  Reports the
# median whole-process wall time and peak memory of RUNS runs of each (from
# /usr/bin/time), the ratio of the medians, and both archive sizes.
#   bench/builder/gar.sh BUILD_DIR [WORK_DIR] [RUNS] [FILES]
# Builds nothing; BUILD_DIR is a built preset, e.g. build/default.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
build=$(cd "${1:?build folder}" && pwd)
bench_work "${2:-}"
runs=${3:-5}
files=${4:-2000}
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
