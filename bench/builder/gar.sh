#!/usr/bin/env bash
# A GAR archive of a documentation tree of about 2,000 files (a copy of
# part of /usr/share/doc) built by rlm -W, beside "tar -czf" of the same
# folder (gzip's default level 6, the GAR writer's level).  Reports the
# median whole-process wall time and peak memory of RUNS runs of each (from
# /usr/bin/time), the ratio of the medians, and both archive sizes.
#   bench/builder/gar.sh BUILD_DIR [WORK_DIR] [RUNS] [FILES]
# Builds nothing; BUILD_DIR is a built preset, e.g. build/default.
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
work=${2:-$(mktemp -d)}
runs=${3:-5}
files=${4:-2000}
mkdir -p "$work"
work=$(cd "$work" && pwd)
rlm=$build/programdir/rlm
time_cmd=/usr/bin/time
[ -x "$rlm" ] || { echo "no $rlm: build the preset first" >&2; exit 2; }
[ -x "$time_cmd" ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 2; }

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

read -r gar_wall gar_rss < <(measure "$rlm" -W "G;$tree;$work")
read -r tar_wall tar_rss < <(measure tar -czf "$work/doc.tar.gz" -C "$work" doc)
ratio=$(awk -v a="$gar_wall" -v b="$tar_wall" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
printf 'tree: %s files, %s bytes; %s runs each, medians\n' "$count" "$bytes" "$runs"
printf '%-28s %8s s %8s KB %12s bytes\n' "rlm -W G (GAR, level 6)" "$gar_wall" "$gar_rss" \
  "$(stat -c %s "$work/doc.gar")"
printf '%-28s %8s s %8s KB %12s bytes\n' "tar -czf (gzip -6)" "$tar_wall" "$tar_rss" \
  "$(stat -c %s "$work/doc.tar.gz")"
printf 'wall time ratio GAR / tar: %s (target <= 1.1)\n' "$ratio"
