#!/usr/bin/env bash
# Fetches a 256 MiB file into a terminal's download folder by FTP the way the
# staging builds do (65535-byte blocks, as with no -7), beside curl -o
# writing the same file from the same pyftpdlib server: a harness around the
# fetch code, without the client program.  Every run's file is compared with
# the source.  Whole processes, pairs in alternating order, the median of the
# pair-by-pair ratios with their range.
#   bench/client-staging/run.sh BUILD_DIR [WORK_DIR] [RUNS]
# Builds nothing; BUILD_DIR is a configured and built preset, e.g. build/default.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
bench_args 5 "$@"
fetch=$build/bench/client-staging/staging_fetch
need_built "$fetch"
need_tools /usr/bin/time curl cmp

mkdir -p "$work/ftp" "$work/terminal" "$work/curl"
size=$((256 * 1024 * 1024))
[ -f "$work/ftp/image.bin" ] || head -c $size /dev/urandom > "$work/ftp/image.bin"

rm -f "$work/port"
/usr/bin/python3 "$here/../../client/net/tests/ftp_server.py" --root "$work/ftp" --port-file "$work/port" \
  --user bench --password bench 2>/dev/null &
bench_on_exit "kill $!"
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")
bench_on_exit "rm -rf '$work/terminal' '$work/curl'"

# Warm the page cache once.
cat "$work/ftp/image.bin" > /dev/null

printf '%s runs each, pairs in turn; figures taken on this machine as it is loaded\n' "$runs"
# The staging builds' fetch code alone (no terminal around it): a harness.
compare_pair "harness: staging fetch 256 MiB" "curl -o FILE" \
  "'$fetch' 127.0.0.1 $port bench bench image.bin $size '$work/terminal'" \
  "curl -s -o '$work/curl/image.bin' 'ftp://bench:bench@127.0.0.1:$port/image.bin'" \
  "cmp '$work/ftp/image.bin' '$work/terminal/Temp/image.bin' && rm '$work/terminal/Temp/image.bin'" \
  "cmp '$work/ftp/image.bin' '$work/curl/image.bin' && rm '$work/curl/image.bin'"
