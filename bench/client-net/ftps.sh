#!/usr/bin/env bash
# Fetches a 256 MiB image by FTP over TLS (passive) from one vsftpd, beside
# curl --ssl-reqd fetching the same file from the same server.  Both check
# the server's certificate against the same CA and negotiate the same TLS
# version and cipher (printed).  Reports whole-process wall time and peak
# memory (median of RUNS runs, from /usr/bin/time) and the ratio of the
# medians.  Needs root (vsftpd keeps its anonymous user in the served folder).
#   bench/client-net/ftps.sh BUILD_DIR [WORK_DIR] [RUNS]
# Builds nothing; BUILD_DIR is a configured and built preset, e.g. build/default.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
build=$(cd "${1:?build folder}" && pwd)
bench_work "${2:-}"
runs=${3:-5}
fetch=$build/bench/client-net/client_net_fetch
[ -x "$fetch" ] || { echo "build the default preset first ($fetch is missing)" >&2; exit 2; }
for tool in /usr/bin/time curl openssl /usr/sbin/vsftpd; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }
done

size=$((256 * 1024 * 1024))
mkdir -p "$work/root" "$work/empty" "$work/pki" "$work/terminal/Root"
chmod 755 "$work" "$work/root"
[ -f "$work/root/image.bin" ] || head -c $size /dev/urandom > "$work/root/image.bin"
chmod 644 "$work/root/image.bin"

# A CA and a server certificate for 127.0.0.1.
pki=$work/pki
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=Bench CA" -days 2 \
  -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > "$pki/ext.cnf"
openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial -days 2 \
  -extfile "$pki/ext.cnf" -out "$pki/server.pem" 2>/dev/null
cp "$pki/ca.pem" "$work/terminal/Root/ca.pem"

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/vsftpd.conf" <<CONF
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
seccomp_sandbox=NO
syslog_enable=NO
xferlog_enable=NO
secure_chroot_dir=$work/empty
ssl_enable=YES
allow_anon_ssl=YES
force_anon_logins_ssl=YES
force_anon_data_ssl=YES
require_ssl_reuse=YES
ssl_ciphers=HIGH
rsa_cert_file=$pki/server.pem
rsa_private_key_file=$pki/server.key
CONF
/usr/sbin/vsftpd "$work/vsftpd.conf" &
bench_on_exit "kill $!"
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done

# Warm the page cache once, and show what each side negotiates.
cat "$work/root/image.bin" > /dev/null
ours=$("$fetch" ftps 127.0.0.1 "$port" anonymous "" /image.bin $size "$work/terminal" 2>&1 >/dev/null |
  sed -n 's/^tls: \(TLS[^,]*\).*/\1/p' | sort -u | tr '\n' ';')
peer=$(curl -sv --ssl-reqd --cacert "$pki/ca.pem" -o /dev/null "ftp://127.0.0.1:$port/image.bin" 2>&1 |
  sed -n 's/.*SSL connection using \(TLS[^ ]*\) \/ \([^ ]*\).*/\1 \2/p' | sort -u | tr '\n' ';')
echo "TLS ours: $ours  curl: $peer" >&2

t=$(measure "$fetch" ftps 127.0.0.1 "$port" anonymous "" /image.bin $size "$work/terminal"); read -r a am <<< "$t"
t=$(measure curl -s --ssl-reqd --cacert "$pki/ca.pem" -o /dev/null "ftp://127.0.0.1:$port/image.bin"); read -r b bm <<< "$t"
result "FTPS passive fetch 256 MiB" "$a" "$am" "curl --ssl-reqd" "$b" "$bm"
