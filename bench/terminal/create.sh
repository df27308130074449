#!/usr/bin/env bash
# `romlift-terminal create` of a new terminal of the reference board beside
# `cp` of the bank files it writes (taken from a terminal made before), the
# two run in turn.  A fleet is made this way, one terminal at a time, so
# this is the cost of each.  Every run is checked: the new terminal's banks
# equal the erased ones of the first terminal, its \Windows\RomScribe.dll
# is the build's library for the board, its event log is there; the copy
# equals the banks it copied.  What a run made is removed after its check.
#   bench/terminal/create.sh BUILD_DIR [WORK_DIR] [RUNS]
# Builds nothing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
bench_args 5 "$@"
tool=$build/tools/terminal/romlift-terminal
# The reference board's library as new terminals get it (its code, without
# the debug sections).
library=$build/tools/terminal/board-b/RomScribe.dll
need_built "$tool" "$library"
need_tools /usr/bin/time cmp cp

reference=$work/reference
bench_on_exit "rm -rf '$reference' '$work/new' '$work/copy' '$work/check-terminal.sh' '$work/check-copy.sh'"
rm -rf "$reference"
"$tool" create "$reference" >/dev/null
banks=("$reference"/hardware/flash-*.bin)
bytes=$(cat "${banks[@]}" | wc -c)

cat > "$work/check-terminal.sh" <<CHECK
#!/usr/bin/env bash
set -euo pipefail
for bank in ${banks[*]}; do
  cmp "\$bank" "$work/new/hardware/\$(basename "\$bank")"
done
cmp "$library" "$work/new/fs/Windows/RomScribe.dll"
[ -f "$work/new/events.log" ]
rm -rf "$work/new"
CHECK
cat > "$work/check-copy.sh" <<CHECK
#!/usr/bin/env bash
set -euo pipefail
for bank in ${banks[*]}; do
  cmp "\$bank" "$work/copy/\$(basename "\$bank")"
done
rm -rf "$work/copy"
CHECK
chmod +x "$work/check-terminal.sh" "$work/check-copy.sh"
rm -rf "$work/new" "$work/copy"

compare_pair "romlift-terminal create ($((bytes / 1048576)) MiB banks)" "cp of the banks" \
  "'$tool' create '$work/new' >/dev/null" \
  "mkdir '$work/copy' && cp ${banks[*]} '$work/copy/'" \
  "'$work/check-terminal.sh'" "'$work/check-copy.sh'"
