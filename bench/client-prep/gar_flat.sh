#!/usr/bin/env bash
# rlift-f installing a GAR archive whose files all lie in one folder, beside
# "tar -xzf" of the same folder, at several folder sizes: the install's cost
# per file must not grow with the files already in the folder.  Each file is
# 1 KiB of real text; rlm -W packs the archive.  After every run the folder
# must equal the source, else the row is FAILED.  Whole processes, pairs in
# alternating order, the median of the pair-by-pair ratios with their range.
#   bench/client-prep/gar_flat.sh BUILD_DIR [WORK_DIR] [RUNS] [SIZES]
# SIZES is a list of file counts, default "1000 2000 4000 8000".
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
bench_args 3 "$@"
sizes=${4:-1000 2000 4000 8000}
rlm=$build/programdir/rlm
rlift=$build/client/targets/rlift_f/rlift-f
make_terminal=$build/tools/terminal/romlift-terminal
need_built "$rlm" "$rlift" "$make_terminal"
export ROMLIFT_DESKTOP_REGISTRY=$work/registry.reg
# Each file is 1 KiB of real text: a slice of the licence texts every
# Debian system has, taken at a different place for each file.
text=$work/text
[ -f "$text" ] || cat /usr/share/common-licenses/* > "$text"

status=0
printf '%s runs each, pairs in turn; figures taken on this machine as it is loaded\n' "$runs"
for n in $sizes; do
  tree=$work/flat$n/flat
  if [ ! -d "$tree" ]; then
    /usr/bin/python3 - "$text" "$tree" "$n" <<'PY'
import os, sys
text, tree, count = open(sys.argv[1], "rb").read(), sys.argv[2], int(sys.argv[3])
os.makedirs(tree)
for i in range(count):
    at = (i * 7919) % (len(text) - 1024)
    with open(os.path.join(tree, "File%d.txt" % i), "wb") as out:
        out.write(text[at:at + 1024])
PY
  fi
  [ -f "$work/flat$n/flat.gar" ] || "$rlm" -W "G;$tree;$work/flat$n" >/dev/null
  tar -czf "$work/flat$n/flat.tar.gz" -C "$work/flat$n" flat

  terminal=$work/flat$n/terminal
  gar_terminal "$make_terminal" "$terminal" "$work/flat$n/flat.gar"
  export ROMLIFT_TERMINAL=$terminal

  untar() {
    rm -rf "$1/untar" && mkdir -p "$1/untar" && tar -xzf "$1/flat.tar.gz" -C "$1/untar"
  }
  export -f untar

  # What making the terminal wrote (its 48 MB of flash among it) goes to the
  # disk first, so that neither side is timed while it is written back.
  sync
  mkdir -p "$work/flat$n/untar" && tar -xzf "$work/flat$n/flat.tar.gz" -C "$work/flat$n/untar"
  compare_pair "GAR install, $n files in one folder" "rm -rf; tar -xzf" \
    "$(printf '%q ' "$rlift" "${GAR_INSTALL[@]}")" \
    "untar $(printf '%q' "$work/flat$n")" \
    "gar_installed '$terminal' '$tree'" \
    "diff -r '$tree' '$work/flat$n/untar/flat' >/dev/null" || status=1
  rm -rf "$terminal" "$work/flat$n/untar"
done
exit $status
