# Helpers shared by the bench scripts; source it, do not run it.
#
#   bench_args DEFAULT_RUNS BUILD_DIR [WORK_DIR] [RUNS]
#                         the arguments most bench scripts start with: sets
#                         $build (BUILD_DIR, absolute), $work (bench_work
#                         WORK_DIR) and $runs (RUNS, else DEFAULT_RUNS)
#   bench_work [FOLDER]   sets $work: FOLDER if given (kept), else a fresh
#                         temporary folder removed when the script exits
#   bench_on_exit CMD     runs CMD when the script exits (servers to stop)
#   measure CMD...        median wall seconds and peak KB of $runs runs
#   measure_pair A B [CHECK_A [CHECK_B]]
#                         $runs pairs of the two command strings (each run
#                         by bash -c), the order alternated from pair to pair
#                         (A B, B A, A B, ...); CHECK_A runs after every run
#                         of A and CHECK_B after every run of B, untimed, and
#                         a check or command that fails ends it with status 1
#                         and "FAILED: ..." on standard error.  Prints two
#                         lines:
#                           A_WALL A_KB B_WALL B_KB      (medians)
#                           RATIO RATIO_MIN RATIO_MAX    (of A/B, pair by pair)
#                         A caller that reads only the first line gets the
#                         form of earlier versions.  PAIR_RUN (0, 1, ...) is
#                         exported to both commands and their checks, so
#                         that a row can alternate its inputs.
#   compare_pair WORK PEER A B [CHECK_A [CHECK_B]]
#                         measure_pair, then the row for WORK (ours: A,
#                         beside PEER: B) with the median of the pair ratios
#                         and their range; a failed check prints the row as
#                         FAILED, with no ratio, and returns 1
#   result WORK OURS_S OURS_KB PEER PEER_S PEER_KB [RATIO MIN MAX]
#                         prints one comparison line (without RATIO: the
#                         ratio of the two medians); when BENCH_RESULTS names
#                         a file (bench/run-all.sh sets it), also appends the
#                         figures to it for the summary table
#   failed WORK PEER WHY  prints and records WORK as FAILED
#   free_port [udp]       a port of 127.0.0.1 free now (TCP unless udp)
#   gar_terminal TOOL DIR ARCHIVE
#                         makes the terminal DIR with TOOL (romlift-terminal
#                         create) holding ARCHIVE on its storage card with a
#                         response file PKG.txt that installs it, and the
#                         inflate library's stand-in beside it; GAR_INSTALL
#                         is then rlift-f's options that run it in local mode
#   gar_installed DIR TREE
#                         the client's last event in the terminal DIR is
#                         "exit 0" and its \Application holds TREE (the
#                         agent's own folder veltrak aside); then empties the
#                         event log and leaves a file in \Application that
#                         the next install must clear, so that a run which
#                         installed nothing cannot pass on the last one's
#                         tree.  Exported, for a check run by a bash of its own
# Every figure comes from the shell's clock and /usr/bin/time (Debian
# package time); nothing else times anything.  Everything stops on the first
# failure: a bench that cannot measure says so.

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

bench_args() {  # DEFAULT_RUNS BUILD_DIR [WORK_DIR] [RUNS]
  if [ -z "${2:-}" ]; then
    echo "${0##*/}: the first argument is the build folder, e.g. build/default" >&2
    exit 1
  fi
  build=$(cd "$2" && pwd)
  bench_work "${3:-}"
  runs=${4:-$1}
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
  printf '%s %s\n' "$(_median "${wall[@]}")" "$(_median "${rss[@]}")"
}

_median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# One timed run of a command string and its check: "wall kb".
_timed_checked() {  # COMMAND CHECK
  local t
  t=$(runs=1 measure bash -c "$1") || { echo "FAILED: $1" >&2; return 1; }
  if [ -n "${2:-}" ] && ! bash -c "$2" >&2; then
    echo "FAILED: the result of '$1' is wrong (check: $2)" >&2
    return 1
  fi
  printf '%s\n' "$t"
}

measure_pair() {
  local a_wall=() a_kb=() b_wall=() b_kb=() ratios=() i ta tb n=${runs:-5}
  for ((i = 0; i < n; i++)); do
    export PAIR_RUN=$i
    if ((i % 2 == 0)); then
      ta=$(_timed_checked "$1" "${3:-}") || return 1
      tb=$(_timed_checked "$2" "${4:-}") || return 1
    else
      tb=$(_timed_checked "$2" "${4:-}") || return 1
      ta=$(_timed_checked "$1" "${3:-}") || return 1
    fi
    a_wall+=("${ta% *}") a_kb+=("${ta#* }") b_wall+=("${tb% *}") b_kb+=("${tb#* }")
    ratios+=("$(awk -v a="${ta% *}" -v b="${tb% *}" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')")
  done
  printf '%s %s %s %s\n' "$(_median "${a_wall[@]}")" "$(_median "${a_kb[@]}")" \
    "$(_median "${b_wall[@]}")" "$(_median "${b_kb[@]}")"
  printf '%s %s %s\n' "$(_median "${ratios[@]}")" \
    "$(printf '%s\n' "${ratios[@]}" | sort -g | head -n 1)" "$(printf '%s\n' "${ratios[@]}" | sort -g | tail -n 1)"
}

compare_pair() {  # WORK PEER A B [CHECK_A [CHECK_B]]
  local t a am b bm r rmin rmax
  if ! t=$(measure_pair "$3" "$4" "${5:-}" "${6:-}"); then
    failed "$1" "$2" "a run failed or its result was wrong"
    return 1
  fi
  { read -r a am b bm; read -r r rmin rmax; } <<< "$t"
  result "$1" "$a" "$am" "$2" "$b" "$bm" "$r" "$rmin" "$rmax"
}

result() {  # WORK OURS_S OURS_KB PEER PEER_S PEER_KB [RATIO MIN MAX]
  local ratio range=""
  if [ -n "${7:-}" ]; then
    ratio=$(awk -v r="$7" 'BEGIN { printf "%.2f", r }')
    range=$(awk -v a="$8" -v b="$9" 'BEGIN { printf "%.2f-%.2f", a, b }')
  else
    # A row without a peer (its time 0) has no ratio, not a ratio of 0.
    ratio=$(awk -v a="$2" -v b="$5" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }')
  fi
  printf '%-30s ours %8.3f s %9d KB | %-14s %8.3f s %9d KB | ratio %s%s\n' \
    "$1" "$2" "$3" "$4" "$5" "$6" "$ratio" "${range:+ ($range)}"
  if [ -n "${BENCH_RESULTS:-}" ]; then
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$5" "$6" "$ratio" "$range" >> "$BENCH_RESULTS"
  fi
}

failed() {  # WORK PEER WHY
  printf '%-30s FAILED (%s)\n' "$1" "$3"
  if [ -n "${BENCH_RESULTS:-}" ]; then
    printf '%s\t\t\t%s\t\t\tFAILED\t\n' "$1" "$2" >> "$BENCH_RESULTS"
  fi
}

# Stops the bench (exit 2) unless every program of the build is there.
need_built() {  # PROGRAM...
  local program
  for program in "$@"; do
    [ -x "$program" ] || { echo "build the default preset first ($program is missing)" >&2; exit 2; }
  done
}

# Stops the bench (exit 2) unless every tool is on the PATH.
need_tools() {  # TOOL...
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }
  done
}

free_port() {  # [udp]
  /usr/bin/python3 -c 'import socket, sys; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if sys.argv[1] == "udp" else socket.SOCK_STREAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' "${1:-tcp}"
}

GAR_INSTALL=(-l -pPKG '-d\Storage Card' '-r\Storage Card\PKG.txt')
gar_terminal() {  # TOOL DIR ARCHIVE
  local tool=$1 dir=$2 archive=$3 card name
  rm -rf "$dir"
  "$tool" create "$dir" >/dev/null
  card="$dir/fs/Storage Card"
  name=$(basename "$archive")
  mkdir -p "$card"
  cp "$archive" "$card/$name"
  echo "inflate library stand-in" > "$card/zlibce.dll"
  printf -- '-t5 -f%s -s%s\r\n' "$name" "$(stat -c %s "$card/$name")" > "$card/PKG.txt"
}

gar_installed() {  # DIR TREE
  tail -n 1 "$1/events.log" | grep -q ' rlift exit 0$' && diff -r -x veltrak "$2" "$1/fs/Application" >/dev/null &&
    : > "$1/events.log" && echo "left by the last run" > "$1/fs/Application/left-over.txt"
}
export -f gar_installed
