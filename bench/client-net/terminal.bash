# Sourced by the client-net benches (not a bench itself): a simulated
# terminal made as a user makes one, staged to fetch one file of type 99
# (a data file, fetched into \Temp and not flashed), and the checks that a
# run's result is right.
#
#   bench_terminal DIR PORT USER PASSWORD SIZE [REGISTRY LINES]
#       makes the terminal DIR with `romlift-terminal create` (its agent
#       pointed at 127.0.0.1:PORT, package folder /pkgs), gives it the
#       password, and stages the response file of the package BENCH: one
#       entry, image.bin, SIZE bytes, type 99.  REGISTRY LINES ("NAME"="VALUE"
#       lines) go to the agent's key.
#   fetched_right DIR SOURCE
#       the client's last event is "exit 0" and \Temp\image.bin equals
#       SOURCE; removes the fetched file (so that every run writes anew)
#   fetch DIR [PACKAGE]
#       the client's run in the terminal DIR as the agent starts it (the
#       package BENCH unless named), as one command string
#   compare_fetch WORK PEER DIR SOURCE PEER_COMMAND [ENV]
#       compare_pair of the client fetching SOURCE into DIR (ENV, such as
#       "NAME=VALUE", before it) beside PEER_COMMAND, which must write the
#       same file as $work/peer/image.bin; both results are checked
#   flashed_right DIR RAW
#       the terminal's first flash bank holds RAW 0x40000 into it, where a
#       board's OS image lies (0x9C040000 on the reference board); then
#       erases those bytes in the bank file (so that every run writes anew)
# Needs $terminal_tool and $client.

bench_terminal() {
  local dir=$1 port=$2 user=$3 password=$4 size=$5 extra=${6:-}
  rm -rf "$dir"
  {
    "$terminal_tool" default-profile
    printf '[registry]\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\VELTRAK]\n%s\n' "$extra"
  } > "$dir.profile"
  "$terminal_tool" create --profile "$dir.profile" --server "127.0.0.1:$port" --user "$user" \
    --package-dir /pkgs "$dir" >/dev/null
  rm -f "$dir.profile"
  printf '%s\n' "$password" | "$terminal_tool" set-password "$dir" >/dev/null
  mkdir -p "$dir/fs/Temp"
  printf -- '-t99 -fimage.bin -s%d\r\n' "$size" > "$dir/fs/Windows/BENCH.txt"
}

fetch() {  # DIR [PACKAGE]
  printf 'ROMLIFT_TERMINAL=%q %q %q' "$1" "$client" "-p${2:-BENCH} -q\\Temp -y0 -c"
}

compare_fetch() {  # WORK PEER DIR SOURCE PEER_COMMAND [ENV]
  compare_pair "$1" "$2" "${6:+$6 }$(fetch "$3")" "$5" "fetched_right '$3' '$4'" \
    "cmp '$4' '$work/peer/image.bin' && rm '$work/peer/image.bin'"
}

fetched_right() {
  local dir=$1 source=$2 last
  last=$(tail -n 1 "$dir/events.log")
  case $last in
    *" rlift exit 0") ;;
    *) echo "the client did not end with 0: $last" >&2; return 1 ;;
  esac
  cmp "$source" "$dir/fs/Temp/image.bin" || return 1
  rm -f "$dir/fs/Temp/image.bin"
}

flashed_right() {
  local dir=$1 raw=$2 size bank
  bank=$dir/hardware/flash-0.bin
  size=$(stat -c %s "$raw")
  if ! cmp -s <(tail -c +$((0x40000 + 1)) "$bank" | head -c "$size") "$raw"; then
    echo "the flash does not hold the OS image: $(tail -n 2 "$dir/events.log" | tr '\n' ' ')" >&2
    return 1
  fi
  head -c "$size" /dev/zero | tr '\0' '\377' |
    dd of="$bank" bs=1M seek=$((0x40000)) oflag=seek_bytes conv=notrunc status=none
}
