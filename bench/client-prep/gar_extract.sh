#!/usr/bin/env bash
# rlift-f installing a GAR archive in local mode on a simulated terminal
# (the archive checked whole, "\Application" cleared, then every record
# inflated into it), beside `rm -rf` of the previous tree and `tar -xzf` of
# the same tree.  The tree is FILES (default 2,000) small text files a user
# has: C headers from /usr/include under 32 KiB, in their folders (no two
# names that differ only in case, as on the device); rlm -W
# packs the archive.  After every run the installed tree (and the unpacked
# one) must equal the source, else the row is FAILED.  Whole processes, pairs
# in alternating order, the median of the pair-by-pair ratios with their
# range.
#   bench/client-prep/gar_extract.sh BUILD_DIR [WORK_DIR] [RUNS] [FILES]
# Builds nothing; BUILD_DIR is a built preset, e.g. build/default.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
bench_args 5 "$@"
files=${4:-2000}
rlm=$build/programdir/rlm
rlift=$build/client/targets/rlift_f/rlift-f
make_terminal=$build/tools/terminal/romlift-terminal
need_built "$rlm" "$rlift" "$make_terminal"
[ -d /usr/include ] || { echo "needs /usr/include (Debian package libc6-dev)" >&2; exit 2; }

tree=$work/include
if [ ! -d "$tree" ]; then
  mkdir -p "$tree"
  # The terminal's file system, as the device's, ignores case: of names that
  # differ only in case (xt_CONNMARK.h, xt_connmark.h) the first is taken.
  (cd /usr/include && find . -type f -name '*.h' -size -32k) | LC_ALL=C sort |
    awk '{ d = $0; sub(/\/[^\/]*$/, "", d); ld = tolower(d) }
         (ld in dirs && dirs[ld] != d) || seen[tolower($0)]++ { next }
         { dirs[ld] = d; print }' > "$work/all-files"
  sed -n "1,${files}p" "$work/all-files" > "$work/files"
  (cd /usr/include && xargs -d '\n' cp --parents -t "$tree" < "$work/files")
fi
count=$(find "$tree" -type f | wc -l)
bytes=$(du -sb "$tree" | cut -f1)
export ROMLIFT_DESKTOP_REGISTRY=$work/registry.reg
[ -f "$work/include.gar" ] || "$rlm" -W "G;$tree;$work" >/dev/null
tar -czf "$work/include.tar.gz" -C "$work" include

terminal=$work/terminal
gar_terminal "$make_terminal" "$terminal" "$work/include.gar"
export ROMLIFT_TERMINAL=$terminal
# Both sides start from the tree already in place, as on a terminal that is
# updated again: the last install's files are the ones removed.
mkdir -p "$work/untar" && tar -xzf "$work/include.tar.gz" -C "$work/untar"

# What making the terminal wrote (its 48 MB of flash among it) goes to the
# disk first, so that neither side is timed while it is written back.
sync
printf 'tree: %s files, %s bytes; %s runs each, pairs in turn; figures taken on this machine as it is loaded\n' \
  "$count" "$bytes" "$runs"
# A new terminal already holds the agent's folder Application\veltrak.
compare_pair "GAR install, $count text files" "rm -rf; tar -xzf" \
  "$(printf '%q ' "$rlift" "${GAR_INSTALL[@]}")" \
  "rm -rf '$work/untar' && mkdir '$work/untar' && tar -xzf '$work/include.tar.gz' -C '$work/untar'" \
  "gar_installed '$terminal' '$tree'" \
  "diff -r '$tree' '$work/untar/include' >/dev/null"
