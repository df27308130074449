# Helpers shared by the bench scripts; source it, do not run it.
#
#   bench_work [FOLDER]   sets $work: FOLDER if given (kept), else a fresh
#                         temporary folder removed when the script exits
#   bench_on_exit CMD     runs CMD when the script exits (servers to stop)
#   measure CMD...        median wall seconds and peak KB of $runs runs
#   measure_pair A B      the same for two command strings run in turn
#   result WORK OURS_S OURS_KB PEER PEER_S PEER_KB
#                         prints one comparison line; when BENCH_RESULTS
#                         names a file (bench/run-all.sh sets it), also
#                         appends the figures to it for the summary table
# Everything stops on the first failure: a bench that cannot measure says so.

_bench_exit_cmds=()
_bench_on_exit() {
  local status=$? cmd
  for cmd in "${_bench_exit_cmds[@]}"; do eval "$cmd" >/dev/null 2>&1 || true; done
  exit "$status"
}
trap _bench_on_exit EXIT
bench_on_exit() { _bench_exit_cmds=("$1" "${_bench_exit_cmds[@]}"); }

bench_work() {
  if [ -n "${1:-}" ]; then
    mkdir -p "$1"
    work=$(cd "$1" && pwd)
  else
    work=$(mktemp -d "${TMPDIR:-/tmp}/romlift-bench-XXXXXX")
    bench_on_exit "rm -rf '$work'"
  fi
}

# Median wall seconds, to the millisecond (from the shell's clock:
# /usr/bin/time gives hundredths, a seventh of a 70 ms run), and median peak
# KB of $runs (default 5) runs of a command, each a whole process.
measure() {
  local log wall=() rss=() i w m n=${runs:-5} start stop
  [ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; return 2; }
  log=$(mktemp)
  for ((i = 0; i < n; i++)); do
    start=${EPOCHREALTIME/[.,]/}  # microseconds
    if ! /usr/bin/time -f '%M' -o "$log" "$@" >/dev/null 2>&1; then
      echo "failed: $*" >&2
      rm -f "$log"
      return 1
    fi
    stop=${EPOCHREALTIME/[.,]/}
    read -r m < "$log"
    printf -v w '%d.%03d' $(((stop - start) / 1000000)) $(((stop - start) / 1000 % 1000))
    wall+=("$w")
    rss+=("$m")
  done
  rm -f "$log"
  printf '%s %s\n' "$(printf '%s\n' "${wall[@]}" | sort -g | sed -n "$((n / 2 + 1))p")" \
    "$(printf '%s\n' "${rss[@]}" | sort -g | sed -n "$((n / 2 + 1))p")"
}

# Like measure, for two commands run in turn (first, second, first, ...), so
# that both meet the same load and the same state of the disk's write-back;
# prints "first_wall first_kb second_wall second_kb".  The commands are
# given as two strings, each run by bash -c.
measure_pair() {
  local first=() second=() i t
  for ((i = 0; i < ${runs:-5}; i++)); do
    t=$(runs=1 measure bash -c "$1") || return 1
    first+=("$t")
    t=$(runs=1 measure bash -c "$2") || return 1
    second+=("$t")
  done
  _median_pair "${first[@]}"
  printf ' '
  _median_pair "${second[@]}"
  printf '\n'
}
_median_pair() {  # "wall kb"... -> median wall and median kb
  local n=$#
  printf '%s %s' "$(printf '%s\n' "$@" | cut -d' ' -f1 | sort -g | sed -n "$((n / 2 + 1))p")" \
    "$(printf '%s\n' "$@" | cut -d' ' -f2 | sort -g | sed -n "$((n / 2 + 1))p")"
}

result() {  # WORK OURS_S OURS_KB PEER PEER_S PEER_KB
  local ratio
  ratio=$(awk -v a="$2" -v b="$5" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  printf '%-30s ours %8.3f s %9d KB | %-14s %8.3f s %9d KB | ratio %s\n' \
    "$1" "$2" "$3" "$4" "$5" "$6" "$ratio"
  if [ -n "${BENCH_RESULTS:-}" ]; then
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$5" "$6" "$ratio" >> "$BENCH_RESULTS"
  fi
}
