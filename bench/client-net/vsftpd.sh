#!/usr/bin/env bash
# The client rlift-f on a simulated terminal (made by `romlift-terminal
# create`) fetching a 256 MiB file of random bytes (type 99) into the
# terminal's \Temp from vsftpd: by plain FTP beside `curl -o FILE`, and by FTP
# over TLS (the server's certificate checked against the terminal's Root
# store) beside `curl --ssl-reqd -o FILE` checking it against the same CA.
# Both sides negotiate the same TLS version and cipher (printed).  Every
# run's file is compared with the source (and the client must end with 0)
# before its time counts.  Whole processes, pairs in alternating order, the
# median of the pair-by-pair ratios with their range.  Needs root (vsftpd).
#   bench/client-net/vsftpd.sh BUILD_DIR [WORK_DIR] [RUNS]
# Builds nothing; BUILD_DIR is a configured and built preset, e.g. build/default.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
. "$here/terminal.bash"
bench_args 5 "$@"
client=$build/client/targets/rlift_f/rlift-f
terminal_tool=$build/tools/terminal/romlift-terminal
need_built "$client" "$terminal_tool"
need_tools /usr/bin/time curl cmp openssl /usr/sbin/vsftpd
[ "$(id -u)" -eq 0 ] || { echo "vsftpd needs root" >&2; exit 2; }

size=$((256 * 1024 * 1024))
mkdir -p "$work/root/pkgs/BENCH" "$work/empty" "$work/pki" "$work/peer"
chmod 755 "$work" "$work/root" "$work/root/pkgs" "$work/root/pkgs/BENCH"
image=$work/root/pkgs/BENCH/image.bin
[ -f "$image" ] || head -c $size /dev/urandom > "$image"
chmod 644 "$image"

# A CA and a server certificate for 127.0.0.1.
pki=$work/pki
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=Bench CA" -days 2 \
  -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > "$pki/ext.cnf"
openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial -days 2 \
  -extfile "$pki/ext.cnf" -out "$pki/server.pem" 2>/dev/null

start_vsftpd() {  # NAME TLS(YES|NO) -> sets port_NAME
  local name=$1 tls=$2 port
  port=$(free_port)
  cat > "$work/$name.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$port
background=NO
anonymous_enable=YES
no_anon_password=YES
anon_root=$work/root
local_enable=NO
write_enable=NO
pasv_enable=YES
pasv_address=127.0.0.1
pasv_addr_resolve=NO
seccomp_sandbox=NO
syslog_enable=NO
xferlog_enable=NO
secure_chroot_dir=$work/empty
ssl_enable=$tls
CONF
  if [ "$tls" = YES ]; then
    cat >> "$work/$name.conf" <<CONF
allow_anon_ssl=YES
force_anon_logins_ssl=YES
force_anon_data_ssl=YES
require_ssl_reuse=YES
ssl_ciphers=HIGH
rsa_cert_file=$pki/server.pem
rsa_private_key_file=$pki/server.key
CONF
  fi
  /usr/sbin/vsftpd "$work/$name.conf" &
  bench_on_exit "kill $!"
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
  printf -v "port_$name" '%s' "$port"
}
start_vsftpd plain NO
start_vsftpd tls YES

bench_terminal "$work/ftp-terminal" "$port_plain" anonymous 'bench@' $size
bench_terminal "$work/ftps-terminal" "$port_tls" anonymous 'bench@' $size '"FTPS"="1"'
"$terminal_tool" add-cert "$work/ftps-terminal" root "$pki/ca.pem" >/dev/null
export -f fetched_right

# Warm the page cache once, and show what each side negotiates.
cat "$image" > /dev/null
bash -c "$(fetch "$work/ftps-terminal")" >/dev/null 2>&1 || true
ours=$(sed -n 's/.*tls: \(TLS[^,]*\).*/\1/p' "$work/ftps-terminal/debug.log" | sort -u | tr '\n' ';')
rm -f "$work/ftps-terminal/fs/Temp/image.bin"
peer=$(curl -sv --ssl-reqd --cacert "$pki/ca.pem" -o /dev/null "ftp://127.0.0.1:$port_tls/pkgs/BENCH/image.bin" 2>&1 |
  sed -n 's/.*SSL connection using \(TLS[^ ]*\) \/ \([^ ]*\).*/\1 \2/p' | sort -u | tr '\n' ';')
echo "TLS ours: ${ours:-(not in the trace)}  curl: $peer" >&2

printf '%s runs each, pairs in turn; figures taken on this machine as it is loaded\n' "$runs"
status=0
compare_fetch "rlift-f FTP 256 MiB vsftpd" "curl -o FILE" "$work/ftp-terminal" "$image" \
  "curl -s -o '$work/peer/image.bin' 'ftp://127.0.0.1:$port_plain/pkgs/BENCH/image.bin'" || status=1
compare_fetch "rlift-f FTPS 256 MiB vsftpd" "curl --ssl-reqd" "$work/ftps-terminal" "$image" \
  "curl -s --ssl-reqd --cacert '$pki/ca.pem' -o '$work/peer/image.bin' 'ftp://127.0.0.1:$port_tls/pkgs/BENCH/image.bin'" || status=1
exit $status
