#!/usr/bin/env bash
# Times installing a package of MiB MiB (default 256) on a local pyftpdlib
# server beside `curl -T` of the package file to the same server, the two
# in turn, RUNS pairs (default 10), each as a whole process.  Prints each
# run's wall time, the medians and the median of the per-pair ratios.
# Files and the server's folder live in /dev/shm when there is one, so the
# disk's write-back does not decide the figures.
# Builds nothing: run `cmake --build --preset default` first.
#
#   bench/builder-ftp/run.sh [build folder] [MiB] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
build=${1:-$here/../../build/default}
mib=${2:-256}
runs=${3:-10}
bench=$build/bench/builder-ftp/ftp_deploy_bench
[ -x "$bench" ] || { echo "no $bench: build the default preset first" >&2; exit 2; }
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 2; }

scratch=/dev/shm
[ -d "$scratch" ] && [ -w "$scratch" ] || scratch=${TMPDIR:-/tmp}
TMPDIR=$scratch bench_work

mkdir -p "$work/root" "$work/local"
head -c $((mib * 1024 * 1024)) /dev/urandom > "$work/local/payload.bin"
"$bench" make "$work/local/Pkg.apf" "$work/local/payload.bin"

/usr/bin/python3 "$here/../../platform/desktop/tests/ftp_test_server.py" --root "$work/root" \
  > "$work/port" &
bench_on_exit "kill $! && wait $!"
for _ in $(seq 100); do grep -q PORT "$work/port" 2>/dev/null && break; sleep 0.1; done
port=$(awk '/PORT/ {print $2}' "$work/port")
[ -n "$port" ] || { echo "the FTP server did not start" >&2; exit 1; }
# The test server's throw-away user; kept off the command lines.
printf 'machine 127.0.0.1 login deployer password s3cret-pass\n' > "$work/netrc"
export ROMLIFT_FTP_PASSWORD=s3cret-pass

deploy() { "$bench" install "$work/local/Pkg.apf" "127.0.0.1:$port" deployer /pkgs; }
curl_put() {
  curl -sS --netrc-file "$work/netrc" --ftp-create-dirs -T "$work/local/Pkg.apf" \
    "ftp://127.0.0.1:$port/curl/Pkg.apf"
}
seconds() { local start=$(date +%s%N); "$@"; echo $(( ($(date +%s%N) - start) / 1000000 )); }

deploy && curl_put  # warm-up
a=() b=() ratio=()
for run in $(seq "$runs"); do
  ta=$(seconds deploy) tb=$(seconds curl_put)
  a+=("$ta") b+=("$tb")
  ratio+=("$(awk -v x="$ta" -v y="$tb" 'BEGIN { printf "%.3f", x / y }')")
  echo "run $run: deployment ${ta} ms, curl -T ${tb} ms, ratio ${ratio[-1]}"
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "== $mib MiB package, $runs pairs, whole processes, wall time"
echo "deployment median $(median "${a[@]}") ms; curl -T median $(median "${b[@]}") ms;" \
     "ratio median $(median "${ratio[@]}")"

cmp "$work/local/payload.bin" "$work/root/pkgs/Pkg/payload.bin"
cmp "$work/local/Pkg.apf" "$work/root/curl/Pkg.apf"
echo "uploaded bytes checked"
# Peak memory of one more run of each, for the summary line.
runs=1
t=$(measure "$bench" install "$work/local/Pkg.apf" "127.0.0.1:$port" deployer /pkgs); read -r _ ours_kb <<< "$t"
t=$(measure curl -sS --netrc-file "$work/netrc" --ftp-create-dirs -T "$work/local/Pkg.apf" \
  "ftp://127.0.0.1:$port/curl/Pkg.apf"); read -r _ peer_kb <<< "$t"
result "upload $mib MiB package" "$(awk -v m="$(median "${a[@]}")" 'BEGIN { print m / 1000 }')" "$ours_kb" \
  "curl -T" "$(awk -v m="$(median "${b[@]}")" 'BEGIN { print m / 1000 }')" "$peer_kb"
