#!/usr/bin/env bash
# The program rlift-a on a simulated terminal fetching a 256 MiB partition
# file from a pyftpdlib server into its download folder (no -7: 65535-byte
# blocks), beside curl -o writing the same file from the same server.  The
# package is one data file and -# 99: the run fetches, writes nothing for
# the loader and does not reboot.  Every run's file is compared with the
# source (and the client must end with 0).  Whole processes, pairs in
# alternating order, the median of the pair-by-pair ratios with their range.
#   bench/client-staging/rlift-a.sh BUILD_DIR [WORK_DIR] [RUNS]
# Builds nothing; BUILD_DIR is a configured and built preset, e.g. build/default.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
bench_args 5 "$@"
client=$build/client/targets/rlift_a/rlift-a
tool=$build/tools/terminal/romlift-terminal
need_built "$client" "$tool"
need_tools /usr/bin/time curl cmp

mkdir -p "$work/ftp/pkgs/BENCH" "$work/curl"
size=$((256 * 1024 * 1024))
image=$work/ftp/pkgs/BENCH/image.bin
[ -f "$image" ] || head -c $size /dev/urandom > "$image"

rm -f "$work/port"
/usr/bin/python3 "$here/../../client/net/tests/ftp_server.py" --root "$work/ftp" --port-file "$work/port" \
  --user bench --password bench 2>/dev/null &
bench_on_exit "kill $!"
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")

rm -rf "$work/terminal"
bench_on_exit "rm -rf '$work/terminal' '$work/curl' '$work/profile.txt'"
# rlift-a runs on CE 5.1 and later minor versions.
"$tool" default-profile | sed 's/^os_version = .*/os_version = 5.1/' > "$work/profile.txt"
"$tool" create --profile "$work/profile.txt" --server "127.0.0.1:$port" --user bench --package-dir /pkgs \
  --no-library "$work/terminal" >/dev/null
printf 'bench\n' | "$tool" set-password "$work/terminal" >/dev/null
mkdir -p "$work/terminal/fs/Temp"
printf -- '-t6 -fimage.bin -s%d\r\n' $size > "$work/terminal/fs/Windows/BENCH.txt"

# Warm the page cache once.
cat "$image" > /dev/null

printf '%s runs each, pairs in turn; figures taken on this machine as it is loaded\n' "$runs"
fetched_right() {  # the client ended with 0 and wrote the file whole
  tail -n 1 "$work/terminal/events.log" | grep -q ' exit 0$' || { echo "rlift-a did not end with 0" >&2; return 1; }
  cmp "$image" "$work/terminal/fs/Temp/image.bin" && rm "$work/terminal/fs/Temp/image.bin"
}
export -f fetched_right
export work image
compare_pair "rlift-a fetch 256 MiB" "curl -o FILE" \
  "ROMLIFT_TERMINAL='$work/terminal' '$client' '-pBENCH -q\\Temp -y0 -c -#\"99 0 0\"'" \
  "curl -s -o '$work/curl/image.bin' 'ftp://bench:bench@127.0.0.1:$port/pkgs/BENCH/image.bin'" \
  fetched_right \
  "cmp '$image' '$work/curl/image.bin' && rm '$work/curl/image.bin'"
