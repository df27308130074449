#!/usr/bin/env bash
# rlift-f installing a GAR archive whose files all lie in one folder, beside
# "tar -xzf" of the same folder, at several folder sizes: the install's cost
# per file must not grow with the files already in the folder.  Each file is
# 1 KiB of text; rlm -W packs the archive.  Medians of RUNS whole-process runs
# of each, the two run in turn.
#   bench/client-prep/gar_flat.sh BUILD_DIR [WORK_DIR] [RUNS] [SIZES]
# SIZES is a list of file counts, default "1000 2000 4000 8000".
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
build=$(cd "${1:?build folder}" && pwd)
bench_work "${2:-}"
runs=${3:-3}
sizes=${4:-1000 2000 4000 8000}
rlm=$build/programdir/rlm
rlift=$build/client/targets/rlift_f/rlift-f
make_terminal=$build/tools/terminal/romlift-terminal
for program in "$rlm" "$rlift" "$make_terminal"; do
  [ -x "$program" ] || { echo "no $program: build the preset first" >&2; exit 2; }
done
export ROMLIFT_DESKTOP_REGISTRY=$work/registry.reg
line=$(printf '%01023d\n' 0)

for n in $sizes; do
  tree=$work/flat$n/flat
  if [ ! -d "$tree" ]; then
    mkdir -p "$tree"
    for ((i = 0; i < n; i++)); do printf '%s' "$line" > "$tree/File$i.txt"; done
  fi
  [ -f "$work/flat$n/flat.gar" ] || "$rlm" -W "G;$tree;$work/flat$n" >/dev/null
  tar -czf "$work/flat$n/flat.tar.gz" -C "$work/flat$n" flat

  terminal=$work/flat$n/terminal
  rm -rf "$terminal"
  "$make_terminal" create "$terminal" >/dev/null
  card="$terminal/fs/Storage Card"
  mkdir -p "$card"
  cp "$work/flat$n/flat.gar" "$card/flat.gar"
  echo "inflate library stand-in" > "$card/zlibce.dll"
  printf -- '-t5 -fflat.gar -s%s\r\n' "$(stat -c %s "$card/flat.gar")" > "$card/PKG.txt"
  export ROMLIFT_TERMINAL=$terminal

  untar() {
    rm -rf "$1/untar" && mkdir -p "$1/untar" && tar -xzf "$1/flat.tar.gz" -C "$1/untar"
  }
  export -f untar

  # What making the terminal wrote (its 48 MB of flash among it) goes to the
  # disk first, so that neither side is timed while it is written back.
  sync
  t=$(measure_pair "$(printf '%q ' "$rlift" -l -pPKG '-d\Storage Card' '-r\Storage Card\PKG.txt')" \
    "untar $(printf '%q' "$work/flat$n")")
  read -r gar_wall gar_rss tar_wall tar_rss <<< "$t"
  diff -r -x veltrak "$tree" "$terminal/fs/Application" >/dev/null || { echo "extracted folder differs" >&2; exit 1; }
  result "GAR install, $n files in one folder" "$gar_wall" "$gar_rss" "tar -xzf" "$tar_wall" "$tar_rss"
  rm -rf "$terminal" "$work/flat$n/untar"
done
