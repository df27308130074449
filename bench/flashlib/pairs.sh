# Alternated pairs for the flash benches; source it after bench/lib.sh.
#
#   pair_row NAME TARGET OURS CHECK PEER
#       runs OURS, then CHECK (is the result right?), then PEER, $runs times
#       (default 5), each a whole process started by bash -c, pinned to
#       $BENCH_CPUS with taskset when that is set.  Prints the median of the
#       per-pair ratios OURS/PEER with their min-max and the median seconds
#       of each side.  A run that fails, or a CHECK that fails, prints FAILED
#       and no ratio; a median ratio above TARGET prints OVER; both return 1.
#       PAIR_RUN (0, 1, ...) is exported for the three commands, so that a
#       row can alternate inputs and a run that changed nothing fails CHECK.
#       With BENCH_RESULTS set the row is appended there too (lib.sh's
#       format: name, ours s, ours KB, peer, peer s, peer KB, ratio; KB 0).
#   pair_row_failures
#       the number of rows that failed or were over their target so far.

_pair_failures=0
pair_row_failures() { echo "$_pair_failures"; }

# Wall seconds of one command string (a whole process), or failure.
_pair_wall() {
  local start stop
  start=${EPOCHREALTIME/[.,]/}
  if [ -n "${BENCH_CPUS:-}" ]; then
    taskset -c "$BENCH_CPUS" bash -c "$1" >/dev/null 2>"$work/pair.err" || return 1
  else
    bash -c "$1" >/dev/null 2>"$work/pair.err" || return 1
  fi
  stop=${EPOCHREALTIME/[.,]/}
  printf '%d.%06d\n' $(((stop - start) / 1000000)) $(((stop - start) % 1000000))
}

_pair_median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

pair_row() {
  local name=$1 target=$2 ours=$3 check=$4 peer=$5 i a b ratios=() ours_s=() peer_s=() median low high
  for ((i = 0; i < ${runs:-5}; i++)); do
    export PAIR_RUN=$i
    if ! a=$(_pair_wall "$ours"); then
      printf '%-52s FAILED: %s (%s)\n' "$name" "$ours" "$(tail -n 1 "$work/pair.err")"
      _pair_failures=$((_pair_failures + 1))
      return 1
    fi
    if ! bash -c "$check" >/dev/null 2>&1; then
      printf '%-52s FAILED: the result is wrong after "%s"\n' "$name" "$ours"
      _pair_failures=$((_pair_failures + 1))
      return 1
    fi
    if ! b=$(_pair_wall "$peer"); then
      printf '%-52s FAILED: %s\n' "$name" "$peer"
      _pair_failures=$((_pair_failures + 1))
      return 1
    fi
    ours_s+=("$a")
    peer_s+=("$b")
    ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f", (b > 0 ? a / b : 0) }')")
  done
  median=$(_pair_median "${ratios[@]}")
  low=$(printf '%s\n' "${ratios[@]}" | sort -g | head -n 1)
  high=$(printf '%s\n' "${ratios[@]}" | sort -g | tail -n 1)
  local verdict="target <= $target"
  if ! awk -v r="$median" -v t="$target" 'BEGIN { exit !(r <= t) }'; then
    verdict="OVER $target"
    _pair_failures=$((_pair_failures + 1))
  fi
  printf '%-52s ours %7.3f s | peer %7.3f s | ratio %.2f (%.2f-%.2f, %d pairs) %s\n' "$name" \
    "$(_pair_median "${ours_s[@]}")" "$(_pair_median "${peer_s[@]}")" "$median" "$low" "$high" "${runs:-5}" "$verdict"
  if [ -n "${BENCH_RESULTS:-}" ]; then
    printf '%s\t%s\t0\t%s\t%s\t0\t%.2f\n' "$name" "$(_pair_median "${ours_s[@]}")" "peer" \
      "$(_pair_median "${peer_s[@]}")" "$median" >> "$BENCH_RESULTS"
  fi
  [ "$verdict" = "target <= $target" ]
}
