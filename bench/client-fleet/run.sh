#!/usr/bin/env bash
# A fleet rehearsal: COUNT simulated terminals (default 100) update at once
# from one vsftpd on 127.0.0.1, each running the sample package's install
# command with rlift-f.  Reports the fleet's whole wall time with the
# terminal's clock (settle times, countdowns and pauses skipped while the
# client's threads all wait) beside the same fleet with ROMLIFT_CLOCK=wall
# (every wait its real length), and checks that every terminal ended with 0
# and holds the OS image in its flash.  The terminals are copies of one that
# romlift-terminal create made (its flash with it), copied before the clock
# starts; the clients are started together by launch.py.  RUNS (default 3)
# pairs of fleets, the two clocks in alternating order; the row gives the
# median fleet times and the median of the pair-by-pair ratios with their
# range (peak memory is not measured: 0 KB).  A run in which any terminal
# did not end with 0 or does not hold the whole image prints FAILED.
# With MODE "watch" the pair is instead the fleet as the agent stages it
# (each client reads the package's descriptor back from the server after
# every fetch) beside the same fleet without the agent's copy of the
# descriptor (nothing to compare with, so no such reads), both on the
# terminal's clock: the cost of those checks.
#   bench/client-fleet/run.sh BUILD_DIR [COUNT] [WORK_DIR] [RUNS] [MODE]
# Needs root for vsftpd (as the tests do).  Builds nothing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$here/../lib.sh"
build=$(cd "${1:?build folder}" && pwd)
count=${2:-100}
bench_work "${3:-}"
runs=${4:-3}
mode=${5:-clock}
need_tools /usr/sbin/vsftpd srec_cat
[ "$(id -u)" -eq 0 ] || { echo "vsftpd needs root" >&2; exit 2; }
terminal_tool=$build/tools/terminal/romlift-terminal
[ -x "$build/programdir/rlm" ] && [ -x "$terminal_tool" ] || { echo "build $build first" >&2; exit 2; }

# The package, deployed once to a writable pyftpdlib server ...
export ROMLIFT_DESKTOP_REGISTRY=$work/desktop.reg
rm -rf "$work/project" "$work/served" "$work/fleet"
cp -r "$root/builder/sample" "$work/project"
mkdir -p "$work/served"
"$build/programdir/rlm" -N "$work/project/Sample.rlp" -G -V 1.0 -C '\Temp' -D >/dev/null
port=$(free_port)
/usr/bin/python3 -m pyftpdlib -i 127.0.0.1 -p "$port" -d "$work/served" -u fleet -P fleet -w >"$work/pyftpdlib.log" 2>&1 &
pyftpdlib=$!
bench_on_exit "kill $pyftpdlib"
for _ in $(seq 50); do grep -q 'starting FTP server' "$work/pyftpdlib.log" && break; sleep 0.1; done
"$build/programdir/rlm" -N "$work/project/Sample.rlp" -D -F pkgs/ -I 1 -S "127.0.0.1:$port" -U fleet -P fleet >/dev/null
kill "$pyftpdlib"
wait "$pyftpdlib" 2>/dev/null || true

# ... and served to the fleet by one vsftpd, anonymous and read-only.
chmod -R go-w "$work/served"
chmod 755 "$work/served"
mkdir -p "$work/vsftpd-empty"
port=$(free_port)
cat > "$work/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$port
background=NO
seccomp_sandbox=NO
secure_chroot_dir=$work/vsftpd-empty
anonymous_enable=YES
local_enable=NO
no_anon_password=YES
anon_root=$work/served
write_enable=NO
pasv_enable=YES
pasv_address=127.0.0.1
pasv_addr_resolve=NO
max_clients=0
max_per_ip=0
xferlog_enable=NO
vsftpd_log_file=$work/vsftpd.log
CONF
/usr/sbin/vsftpd "$work/vsftpd.conf" &
bench_on_exit "kill $!"
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done

# One terminal staged as its agent does, copied COUNT times for each run.
template=$work/template
rm -rf "$template"
"$terminal_tool" create --server "127.0.0.1:$port" --user anonymous --package-dir /pkgs "$template" >/dev/null
printf 'fleet@\n' | "$terminal_tool" set-password "$template"
install=$(printf 'fleet@\n' | /usr/bin/python3 "$root/tools/main-job-agent.py" 127.0.0.1 "$port" anonymous \
  /pkgs/Sample.apd "$template" 2>/dev/null)
options=${install#* }
srec_cat "$work/project/images/nk.bin" -msbin -offset -0x9C040000 -o "$work/nk.raw" -binary
image_size=$(stat -c %s "$work/nk.raw")

fleet() {  # CLOCK [unwatched] -> prints the fleet's wall seconds
  local clock=$1 unwatched=${2:-} i elapsed failed=0
  rm -rf "$work/fleet"
  mkdir -p "$work/fleet"
  for ((i = 0; i < count; i++)); do
    cp -r "$template" "$work/fleet/$i"
    [ -z "$unwatched" ] || find "$work/fleet/$i/fs" -ipath '*/application/veltrak/pkg/sample.apd' -delete
  done
  elapsed=$(ROMLIFT_CLOCK=$clock /usr/bin/python3 "$here/launch.py" "$work/fleet/{}/fs/Windows/rlift-f.exe" \
    "$work/fleet/{}" "$count" "$options") || failed=1
  for ((i = 0; i < count; i++)); do
    cmp -s <(tail -c +$((0x40000 + 1)) "$work/fleet/$i/hardware/flash-0.bin" | head -c "$image_size") "$work/nk.raw" ||
      { echo "terminal $i: the OS image is not in its flash" >&2; failed=1; }
  done
  rm -rf "$work/fleet"
  [ "$failed" -eq 0 ] || return 1
  echo "$elapsed"
}

if [ "$mode" = watch ]; then
  printf 'fleet of %d terminals, one vsftpd; %s pairs of fleets, descriptor checks on and off in turn; figures taken on this machine as it is loaded\n' \
    "$count" "$runs"
  watched=() unwatched=() ratios=()
  for ((run = 0; run < runs; run++)); do
    if ((run % 2 == 0)); then
      a=$(fleet "") && b=$(fleet "" unwatched) || { failed "fleet of $count, descriptor checked" "no staged descriptor" "a terminal failed"; exit 1; }
    else
      b=$(fleet "" unwatched) && a=$(fleet "") || { failed "fleet of $count, descriptor checked" "no staged descriptor" "a terminal failed"; exit 1; }
    fi
    watched+=("$a") unwatched+=("$b")
    ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')")
  done
  result "fleet of $count, descriptor checked" "$(_median "${watched[@]}")" 0 "no staged descriptor" "$(_median "${unwatched[@]}")" 0 \
    "$(_median "${ratios[@]}")" "$(printf '%s\n' "${ratios[@]}" | sort -g | head -n 1)" \
    "$(printf '%s\n' "${ratios[@]}" | sort -g | tail -n 1)"
  exit 0
fi

printf 'fleet of %d terminals, one vsftpd; %s pairs of fleets, the clocks in turn; figures taken on this machine as it is loaded\n' \
  "$count" "$runs"
simulated=() wall=() ratios=()
for ((run = 0; run < runs; run++)); do
  if ((run % 2 == 0)); then
    s=$(fleet "") && w=$(fleet wall) || { failed "fleet of $count, terminal clock" "ROMLIFT_CLOCK=wall" "a terminal failed"; exit 1; }
  else
    w=$(fleet wall) && s=$(fleet "") || { failed "fleet of $count, terminal clock" "ROMLIFT_CLOCK=wall" "a terminal failed"; exit 1; }
  fi
  simulated+=("$s") wall+=("$w")
  ratios+=("$(awk -v a="$s" -v b="$w" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')")
done
result "fleet of $count, terminal clock" "$(_median "${simulated[@]}")" 0 "ROMLIFT_CLOCK=wall" "$(_median "${wall[@]}")" 0 \
  "$(_median "${ratios[@]}")" "$(printf '%s\n' "${ratios[@]}" | sort -g | head -n 1)" \
  "$(printf '%s\n' "${ratios[@]}" | sort -g | tail -n 1)"
