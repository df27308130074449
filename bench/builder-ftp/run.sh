#!/usr/bin/env bash
# Installs a package of MiB MiB (default 256) of random bytes on a local
# pyftpdlib server (the builder's deployment as one process: its component,
# then its descriptor), beside one `curl -T` process uploading the same two
# files to another folder of the same server.  Every run's uploads are
# compared with the local files before its time counts.  Files and the
# server's folder live in /dev/shm when there is one, so the disk's
# write-back does not decide the figures.  Whole processes, pairs in
# alternating order, the median of the pair-by-pair ratios with their range.
# Builds nothing: run `cmake --build --preset default` first.
#
#   bench/builder-ftp/run.sh [build folder] [MiB] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
build=$(cd "${1:-$here/../../build/default}" && pwd)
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

# One deployment first, untimed: its descriptor is the second file curl
# uploads, so both sides send the same bytes.
"$bench" install "$work/local/Pkg.apf" "127.0.0.1:$port" deployer /pkgs
cp "$work/root/pkgs/Pkg.apd" "$work/local/Pkg.apd"
rm -rf "$work/root/pkgs"

printf '%s MiB package; %s runs each, pairs in turn; figures taken on this machine as it is loaded\n' "$mib" "$runs"
compare_pair "upload $mib MiB package" "curl -T (same files)" \
  "'$bench' install '$work/local/Pkg.apf' 127.0.0.1:$port deployer /pkgs" \
  "curl -sS --netrc-file '$work/netrc' --ftp-create-dirs -T '$work/local/payload.bin' ftp://127.0.0.1:$port/curl/Pkg/payload.bin -T '$work/local/Pkg.apd' ftp://127.0.0.1:$port/curl/Pkg.apd" \
  "cmp '$work/local/payload.bin' '$work/root/pkgs/Pkg/payload.bin' && cmp '$work/local/Pkg.apd' '$work/root/pkgs/Pkg.apd' && rm -rf '$work/root/pkgs'" \
  "cmp '$work/local/payload.bin' '$work/root/curl/Pkg/payload.bin' && cmp '$work/local/Pkg.apd' '$work/root/curl/Pkg.apd' && rm -rf '$work/root/curl'"
