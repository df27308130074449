#!/usr/bin/env bash
# The client rlift-f on a simulated terminal (made by `romlift-terminal
# create`) fetching a 256 MiB file of random bytes (type 99) by FTP from a
# pyftpdlib server into the terminal's \Temp, beside `curl -o FILE` fetching
# the same file from the same server; then 32 MiB by TFTP from in.tftpd
# beside tftp-hpa's `tftp -c get` to a file.  Every run's file is compared
# with the source (and the client must end with 0) before its time counts.
# An OS image (16 MiB of random bytes made a CE image for 0x9C040000 by
# srec_cat and gzipped by `gzip -n`, whose bare header the flash library
# takes, type 0) fetched by FTP into the
# flash buffer and flashed, beside `curl -o FILE` and `gzip -dc` of it: the
# terminal's flash must hold the image after every run (it is erased again
# before the next).  A harness row times the fetch into memory alone (the
# library's ftp_get_buffer, no terminal) beside `curl -o /dev/null`.
# Whole processes, pairs in alternating order, the median of the pair-by-pair
# ratios with their range.
#   bench/client-net/run.sh BUILD_DIR [WORK_DIR] [RUNS]
# Builds nothing; BUILD_DIR is a configured and built preset, e.g. build/default.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
. "$here/terminal.bash"
bench_args 5 "$@"
client=$build/client/targets/rlift_f/rlift-f
terminal_tool=$build/tools/terminal/romlift-terminal
harness=$build/bench/client-net/client_net_fetch
need_built "$client" "$terminal_tool" "$harness"
need_tools /usr/bin/time curl tftp cmp gzip srec_cat /usr/sbin/in.tftpd
/usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null || { echo "needs python3-pyftpdlib" >&2; exit 2; }

ftp_size=$((256 * 1024 * 1024))
tftp_size=$((32 * 1024 * 1024))
mkdir -p "$work/ftp/pkgs/BENCH" "$work/tftp/pkgs/BENCH" "$work/peer"
chmod 755 "$work" "$work/tftp" "$work/tftp/pkgs" "$work/tftp/pkgs/BENCH"
ftp_image=$work/ftp/pkgs/BENCH/image.bin
tftp_image=$work/tftp/pkgs/BENCH/image.bin
[ -f "$ftp_image" ] || head -c $ftp_size /dev/urandom > "$ftp_image"
[ -f "$tftp_image" ] || head -c $tftp_size /dev/urandom > "$tftp_image"
chmod 644 "$tftp_image"
os_size=$((16 * 1024 * 1024))
os_raw=$work/os.raw
mkdir -p "$work/ftp/pkgs/OS"
if [ ! -f "$work/ftp/pkgs/OS/nk.bin.gz" ]; then
  head -c $os_size /dev/urandom > "$os_raw"
  # srec_cat warns that its CE image has no start address: the image is
  # still whole, as the flash library reads it.
  srec_cat "$os_raw" -binary -offset 0x9C040000 -o "$work/nk.bin" -msbin 2>/dev/null
  gzip -n -c "$work/nk.bin" > "$work/ftp/pkgs/OS/nk.bin.gz"
fi

ftp_port=$(free_port tcp)
/usr/bin/python3 -m pyftpdlib -i 127.0.0.1 -p "$ftp_port" -d "$work/ftp" -u bench -P bench \
  >"$work/pyftpdlib.log" 2>&1 &
bench_on_exit "kill $!"
for _ in $(seq 100); do grep -q 'starting FTP server' "$work/pyftpdlib.log" && break; sleep 0.1; done
tftp_port=$(free_port udp)
/usr/sbin/in.tftpd -L -a "127.0.0.1:$tftp_port" -s "$work/tftp" &
bench_on_exit "kill $!"
sleep 0.3

bench_terminal "$work/ftp-terminal" "$ftp_port" bench bench $ftp_size
bench_terminal "$work/tftp-terminal" "$tftp_port" anonymous bench $tftp_size '"TFTP"="1"'
bench_terminal "$work/os-terminal" "$ftp_port" bench bench 0
printf -- '-t0 -fnk.bin.gz -s%d\r\n' "$(stat -c %s "$work/ftp/pkgs/OS/nk.bin.gz")" > "$work/os-terminal/fs/Windows/OS.txt"
export ftp_image tftp_image
export -f fetched_right flashed_right

# Warm the page cache once.
cat "$ftp_image" "$tftp_image" "$work/ftp/pkgs/OS/nk.bin.gz" > /dev/null

printf '%s runs each, pairs in turn; figures taken on this machine as it is loaded\n' "$runs"
status=0
compare_fetch "rlift-f FTP 256 MiB pyftpdlib" "curl -o FILE" "$work/ftp-terminal" "$ftp_image" \
  "curl -s -o '$work/peer/image.bin' 'ftp://bench:bench@127.0.0.1:$ftp_port/pkgs/BENCH/image.bin'" || status=1
compare_fetch "rlift-f TFTP 32 MiB in.tftpd" "tftp -c get" "$work/tftp-terminal" "$tftp_image" \
  "tftp 127.0.0.1 $tftp_port -m binary -c get /pkgs/BENCH/image.bin '$work/peer/image.bin'" \
  "ROMLIFT_TFTP_PORT=$tftp_port" || status=1
compare_pair "rlift-f OS image gzip 16 MiB" "curl; gzip -dc" \
  "$(fetch "$work/os-terminal" OS)" \
  "curl -s -o '$work/peer/nk.bin.gz' 'ftp://bench:bench@127.0.0.1:$ftp_port/pkgs/OS/nk.bin.gz' && gzip -dc '$work/peer/nk.bin.gz' > '$work/peer/nk.bin'" \
  "flashed_right '$work/os-terminal' '$os_raw'" \
  "cmp '$work/nk.bin' '$work/peer/nk.bin' && rm '$work/peer/nk.bin' '$work/peer/nk.bin.gz'" || status=1
# The transfer code alone, into memory: a harness, not what a user runs.
compare_pair "harness: FTP 256 MiB into memory" "curl -o /dev/null" \
  "'$harness' ftp 127.0.0.1 $ftp_port bench bench /pkgs/BENCH/image.bin $ftp_size" \
  "curl -s -o /dev/null 'ftp://bench:bench@127.0.0.1:$ftp_port/pkgs/BENCH/image.bin'" || status=1
exit $status
