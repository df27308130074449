#!/usr/bin/env bash
# Extracts the public LZX:21 test cabinet (one 14,689,228-byte file from
# 26,554 bytes) with the cabinet reader onto a scratch terminal file system,
# beside cabextract -p writing the same bytes to a file, timed in one
# farm-bench run (whole processes, alternating).  The last line is the
# ratio of the median times, reader / cabextract.
#   bench/cabinet/run.sh BUILD_DIR [RUNS]
# Builds nothing; BUILD_DIR is a configured and built preset, e.g. build/default.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?build folder}" && pwd)
runs=${2:-10}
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

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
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
ratio=$(printf '%s\n' "$report" | awk '$1 == "A/B" && $2 == "wall" { print $4 }')
echo "ratio (reader / cabextract, median wall, pair by pair): ${ratio:?no ratio in the report}"
