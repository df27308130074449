#!/usr/bin/env bash
# Extracts the public LZX:21 test cabinet (one 14,689,228-byte file from
# 26,554 bytes) with the cabinet reader onto a scratch terminal file system
# (rlcab, as the package installer does), beside "cabextract -p" writing the
# same bytes to a file, in one farm-bench run (whole processes, A B A B ...).
# The last line is the median of the pair-by-pair wall-time ratios,
# reader / cabextract.
#   bench/cabinet/run.sh BUILD_DIR [WORK_DIR] [RUNS]
# Builds nothing; BUILD_DIR is a built preset, e.g. build/default.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
build=$(cd "${1:?build folder}" && pwd)
bench_work "${2:-}"
runs=${3:-10}
rlcab=$build/cabinet/rlcab
cab=""
for candidate in "$here/../../../shared/fixtures/cab" "$here/../../../../shared/fixtures/cab"; do
  if [ -f "$candidate/large-files-cab.cab" ]; then
    cab=$(cd "$candidate" && pwd)/large-files-cab.cab
    break
  fi
done
[ -n "$cab" ] || { echo "shared/fixtures/cab/large-files-cab.cab is not beside this checkout" >&2; exit 2; }
[ -x "$rlcab" ] || { echo "no $rlcab: build the preset first" >&2; exit 2; }
command -v cabextract >/dev/null || { echo "needs cabextract (Debian package cabextract)" >&2; exit 2; }
command -v farm-bench >/dev/null || { echo "needs farm-bench" >&2; exit 2; }

rm -rf "$work/fs"
mkdir -p "$work/fs/Temp" "$work/fs/application"
cp "$cab" "$work/fs/Temp/large.cab"

# Both must give the same bytes before their times mean anything.
"$rlcab" "$work/fs" '\Temp\large.cab' '\application' >/dev/null
cabextract -p "$cab" > "$work/peer.out"
cmp "$work/fs/application/large-files.cab" "$work/peer.out"

report=$(farm-bench -n "$runs" --timeout 600 \
  --vs "sh -c 'exec cabextract -p $cab > $work/peer.out'" \
  -- "$rlcab" "$work/fs" '\Temp\large.cab' '\application')
echo "$report"
figure() {  # LINE-START: the median column of that line
  printf '%s\n' "$report" | awk -v want="$1" 'index($0, want) == 1 { print $(NF - 1); exit }'
}
ours_s=$(figure "A wall s")
ours_kb=$(awk -v m="$(figure "A peak MiB")" 'BEGIN { printf "%d", m * 1024 }')
peer_s=$(figure "B wall s")
peer_kb=$(awk -v m="$(figure "B peak MiB")" 'BEGIN { printf "%d", m * 1024 }')
result "LZX:21 cabinet, 14 MiB file" "$ours_s" "$ours_kb" "cabextract -p" "$peer_s" "$peer_kb"
echo "ratio (reader / cabextract, median of pair-by-pair wall ratios): $(figure "A/B wall")"
