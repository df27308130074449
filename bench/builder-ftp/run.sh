#!/usr/bin/env bash
# The builder's deployment of a package with an OS image of MiB MiB
# (default 256) of random bytes to a local pyftpdlib server, `rlm -I` as a
# user runs it (the descriptor, the response file, the client, the flash
# library and the image: five files), beside one `curl -T` process uploading
# the same five files to another folder of the same server.  A second row,
# named as a harness, times the deployment code alone (one process that
# links it, a package of one component: two files) beside curl uploading
# those two.  After every run each uploaded file must equal its source, on
# both sides, and the server's copies are then removed, so that a run that
# uploaded nothing cannot pass on the last one's files.  Files and the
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
rlm=$build/programdir/rlm
harness=$build/bench/builder-ftp/ftp_deploy_bench
need_built "$rlm" "$harness"
need_tools curl cmp

scratch=/dev/shm
[ -d "$scratch" ] && [ -w "$scratch" ] || scratch=${TMPDIR:-/tmp}
TMPDIR=$scratch bench_work

/usr/bin/python3 "$here/../../platform/desktop/tests/ftp_test_server.py" --root "$work/root" \
  > "$work/port" &
bench_on_exit "kill $! && wait $!"
mkdir -p "$work/root" "$work/project/images" "$work/harness"
for _ in $(seq 100); do grep -q PORT "$work/port" 2>/dev/null && break; sleep 0.1; done
port=$(awk '/PORT/ {print $2}' "$work/port")
[ -n "$port" ] || { echo "the FTP server did not start" >&2; exit 1; }
server=ftp://127.0.0.1:$port
# The test server's throw-away user.
user=deployer
password=s3cret-pass
printf 'machine 127.0.0.1 login %s password %s\n' "$user" "$password" > "$work/netrc"

# A project of one OS image for the sample catalogue's KT61, generated once
# (untimed) with the descriptor the server must then hold: the package file
# carries the response file, the client and the flash library; -I 1 adds
# the image.
project=$work/project
head -c $((mib * 1024 * 1024)) /dev/urandom > "$project/images/nk.bin"
printf '[Package]\r\nName = Bench\r\nDevice = KT61\r\nCloseApps = 1\r\nMaxRetries = 5\r\n' \
  > "$project/Bench.rlp"
printf 'RetryDelay = 10\r\n[Partitions]\r\nOS(0) = images/nk.bin\r\n' >> "$project/Bench.rlp"
export ROMLIFT_DESKTOP_REGISTRY=$work/registry.reg
"$rlm" -N "$project/Bench.rlp" -G -V 1.0 -C '\Temp' -F /pkgs -D >/dev/null
utilities="$build/programdir/ROMLIFT Utilities/KT61"
# Each file the server must hold after a deployment, and its source.
deployed=(
  "Bench.apd:$project/Bench.apd"
  "Bench/Bench.txt:$project/Bench.txt"
  "Bench/rlift-f.exe:$utilities/RomLiftUtility/rlift-f.exe"
  "Bench/RomScribe.dll:$utilities/RomLiftLibrary/RomScribe.dll"
  "Bench/nk.bin:$project/images/nk.bin"
)
# holds FOLDER: the server's FOLDER holds every deployed file as its source
# is, and nothing is left there for the next run.
holds() {
  local pair
  for pair in "${deployed[@]}"; do
    cmp "$work/root/$1/${pair%%:*}" "${pair#*:}" || return 1
  done
  rm -rf "${work:?}/root/$1"
}
curl_all=(curl -sS --netrc-file "$work/netrc" --ftp-create-dirs)
for pair in "${deployed[@]}"; do
  curl_all+=(-T "${pair#*:}" "$server/curl/${pair%%:*}")
done

# The harness's package: the same image as its one component, and the
# descriptor an untimed first deployment wrote.
"$harness" make "$work/harness/Pkg.apf" "$project/images/nk.bin"
export ROMLIFT_FTP_PASSWORD=$password
"$harness" install "$work/harness/Pkg.apf" "127.0.0.1:$port" "$user" /harness
cp "$work/root/harness/Pkg.apd" "$work/harness/Pkg.apd"
rm -rf "$work/root/harness"
harness_holds() {  # FOLDER
  cmp "$work/root/$1/Pkg/nk.bin" "$project/images/nk.bin" &&
    cmp "$work/root/$1/Pkg.apd" "$work/harness/Pkg.apd" && rm -rf "${work:?}/root/$1"
}
# Each check runs in a bash of its own: it carries what it needs.
check() {  # FUNCTION FOLDER
  printf '%s; %s; %s %q' "$(declare -p work project deployed)" "$(declare -f "$1")" "$1" "$2"
}

printf '%s MiB OS image; %s runs each, pairs in turn; figures taken on this machine as it is loaded\n' \
  "$mib" "$runs"
compare_pair "rlm -I, $mib MiB package" "curl -T (same 5 files)" \
  "$(printf '%q ' "$rlm" -N "$project/Bench.rlp" -F /pkgs -I 1 -S "127.0.0.1:$port" -U "$user" -P "$password")" \
  "$(printf '%q ' "${curl_all[@]}")" \
  "$(check holds pkgs)" "$(check holds curl)"
compare_pair "harness: upload, $mib MiB" "curl -T (same 2 files)" \
  "$(printf '%q ' "$harness" install "$work/harness/Pkg.apf" "127.0.0.1:$port" "$user" /harness)" \
  "$(printf '%q ' curl -sS --netrc-file "$work/netrc" --ftp-create-dirs \
      -T "$project/images/nk.bin" "$server/curl/Pkg/nk.bin" -T "$work/harness/Pkg.apd" "$server/curl/Pkg.apd")" \
  "$(check harness_holds harness)" "$(check harness_holds curl)"
