#!/usr/bin/env bash
# Fetches a 256 MiB image by FTP (passive, then active) from one pyftpdlib
# server, beside curl fetching the same file from the same server, and a
# 32 MiB image by TFTP from one in.tftpd, beside tftp-hpa's tftp.  Reports
# whole-process wall time and peak memory (median of RUNS runs, from
# /usr/bin/time) and the ratio of the medians.
#   bench/client-net/run.sh BUILD_DIR [WORK_DIR] [RUNS]
# Builds nothing; BUILD_DIR is a configured and built preset, e.g. build/default.
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
work=${2:-$(mktemp -d)}
runs=${3:-5}
here=$(cd "$(dirname "$0")" && pwd)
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

pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap cleanup EXIT

rm -f "$work/port"
/usr/bin/python3 "$here/../../client/core/tests/ftp_server.py" --root "$work/ftp" --port-file "$work/port" \
  --user bench --password bench 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
ftp_port=$(cat "$work/port")
tftp_port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
/usr/sbin/in.tftpd -L -a "127.0.0.1:$tftp_port" -s "$work/tftp" &
pids+=($!)
sleep 0.3

# One figure: the median wall seconds and peak KiB of RUNS runs of a command.
measure() {
  local out=$work/time.txt walls=() peaks=() i
  for i in $(seq "$runs"); do
    /usr/bin/time -f '%e %M' -o "$out" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
    read -r wall peak < "$out"
    walls+=("$wall"); peaks+=("$peak")
  done
  printf '%s %s\n' "$(printf '%s\n' "${walls[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")" \
                   "$(printf '%s\n' "${peaks[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")"
}

report() {  # NAME OURS_WALL OURS_PEAK THEIRS_WALL THEIRS_PEAK
  awk -v n="$1" -v a="$2" -v am="$3" -v b="$4" -v bm="$5" 'BEGIN {
    printf "%-22s client %6.2f s %8.1f MiB | reference %6.2f s %8.1f MiB | ratio %.2f\n",
           n, a, am / 1024, b, bm / 1024, (b > 0 ? a / b : 0) }'
}

# Warm the page cache once.
cat "$work/ftp/image.bin" "$work/tftp/image.bin" > /dev/null

read -r a am < <(measure "$fetch" ftp 127.0.0.1 "$ftp_port" bench bench image.bin $ftp_size)
read -r b bm < <(measure curl -s -o /dev/null "ftp://bench:bench@127.0.0.1:$ftp_port/image.bin")
report "FTP passive 256 MiB" "$a" "$am" "$b" "$bm"
read -r a am < <(measure "$fetch" ftp-active 127.0.0.1 "$ftp_port" bench bench image.bin $ftp_size)
read -r b bm < <(measure curl -s -P 127.0.0.1 -o /dev/null "ftp://bench:bench@127.0.0.1:$ftp_port/image.bin")
report "FTP active 256 MiB" "$a" "$am" "$b" "$bm"
read -r a am < <(measure "$fetch" tftp 127.0.0.1 "$tftp_port" image.bin $tftp_size)
read -r b bm < <(measure tftp 127.0.0.1 "$tftp_port" -m binary -c get image.bin /dev/null)
report "TFTP 32 MiB" "$a" "$am" "$b" "$bm"
