#!/usr/bin/env bash
# Fetches a 256 MiB image by FTP (passive, then active) from one pyftpdlib
# server, beside curl fetching the same file from the same server, and a
# 32 MiB image by TFTP from one in.tftpd, beside tftp-hpa's tftp.  Reports
# whole-process wall time and peak memory (median of RUNS runs, from
# /usr/bin/time) and the ratio of the medians.
#   bench/client-net/run.sh BUILD_DIR [WORK_DIR] [RUNS]
# Builds nothing; BUILD_DIR is a configured and built preset, e.g. build/default.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
build=$(cd "${1:?build folder}" && pwd)
bench_work "${2:-}"
runs=${3:-5}
fetch=$build/bench/client-net/client_net_fetch
[ -x "$fetch" ] || { echo "build the default preset first ($fetch is missing)" >&2; exit 2; }
for tool in /usr/bin/time curl tftp /usr/sbin/in.tftpd; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }
done

mkdir -p "$work/ftp" "$work/tftp"
chmod 755 "$work" "$work/tftp"
ftp_size=$((256 * 1024 * 1024))
tftp_size=$((32 * 1024 * 1024))
[ -f "$work/ftp/image.bin" ] || head -c $ftp_size /dev/urandom > "$work/ftp/image.bin"
[ -f "$work/tftp/image.bin" ] || head -c $tftp_size /dev/urandom > "$work/tftp/image.bin"
chmod 644 "$work/tftp/image.bin"


rm -f "$work/port"
/usr/bin/python3 "$here/../../client/net/tests/ftp_server.py" --root "$work/ftp" --port-file "$work/port" \
  --user bench --password bench 2>/dev/null &
bench_on_exit "kill $!"
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
ftp_port=$(cat "$work/port")
tftp_port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
/usr/sbin/in.tftpd -L -a "127.0.0.1:$tftp_port" -s "$work/tftp" &
bench_on_exit "kill $!"
sleep 0.3

# Warm the page cache once.
cat "$work/ftp/image.bin" "$work/tftp/image.bin" > /dev/null

t=$(measure "$fetch" ftp 127.0.0.1 "$ftp_port" bench bench image.bin $ftp_size); read -r a am <<< "$t"
t=$(measure curl -s -o /dev/null "ftp://bench:bench@127.0.0.1:$ftp_port/image.bin"); read -r b bm <<< "$t"
result "FTP passive fetch 256 MiB" "$a" "$am" "curl" "$b" "$bm"
t=$(measure "$fetch" ftp-active 127.0.0.1 "$ftp_port" bench bench image.bin $ftp_size); read -r a am <<< "$t"
t=$(measure curl -s -P 127.0.0.1 -o /dev/null "ftp://bench:bench@127.0.0.1:$ftp_port/image.bin"); read -r b bm <<< "$t"
result "FTP active fetch 256 MiB" "$a" "$am" "curl -P" "$b" "$bm"
t=$(measure "$fetch" tftp 127.0.0.1 "$tftp_port" image.bin $tftp_size); read -r a am <<< "$t"
t=$(measure tftp 127.0.0.1 "$tftp_port" -m binary -c get image.bin /dev/null); read -r b bm <<< "$t"
result "TFTP fetch 32 MiB" "$a" "$am" "tftp-hpa" "$b" "$bm"
