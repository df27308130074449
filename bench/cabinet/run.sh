#!/usr/bin/env bash
# Extracts the public LZX:21 test cabinet (one 14,689,228-byte file from
# 26,554 bytes) with the cabinet reader onto a scratch terminal file system
# (rlcab, as the package installer does), beside "cabextract -p" writing the
# same bytes to a file; every run's file is compared with what cabextract
# gives.  Whole processes, pairs in alternating order, the median of the
# pair-by-pair ratios with their range.
#   bench/cabinet/run.sh BUILD_DIR [WORK_DIR] [RUNS]
# Builds nothing; BUILD_DIR is a built preset, e.g. build/default.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
bench_args 10 "$@"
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

rm -rf "$work/fs"
mkdir -p "$work/fs/Temp" "$work/fs/application"
cp "$cab" "$work/fs/Temp/large.cab"
# The one file of the cabinet, as cabextract gives it once, untimed: every
# timed run of either side must write exactly these bytes.
cabextract -p "$cab" > "$work/expected.out"
[ -s "$work/expected.out" ] || { echo "cabextract wrote nothing" >&2; exit 1; }

printf '%s runs each, pairs in turn; figures taken on this machine as it is loaded\n' "$runs"
compare_pair "LZX:21 cabinet, 14 MiB file" "cabextract -p" \
  "'$rlcab' '$work/fs' '\\Temp\\large.cab' '\\application'" \
  "cabextract -p '$cab' > '$work/peer.out'" \
  "cmp '$work/expected.out' '$work/fs/application/large-files.cab' && rm '$work/fs/application/large-files.cab'" \
  "cmp '$work/expected.out' '$work/peer.out' && rm '$work/peer.out'"
