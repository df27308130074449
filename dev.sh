#!/usr/bin/env bash
# Set up a Debian machine, build, and run the main job or every test.
#
#   ./dev.sh demo   install what is missing, build, run the main job end to end
#   ./dev.sh test   install what is missing, build, run every test
#                   (normal build, sanitizer build, thread sanitizer on the
#                   multi-threaded tests, bounded fuzzing)
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

log() { printf '== %s\n' "$*" >&2; }

# Each module lists the Debian packages it needs in .ci/packages.d/*.txt.
setup() {
  local wanted=() missing=() pkg
  mapfile -t wanted < <(cat .ci/packages.d/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
  for pkg in "${wanted[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  if ((${#missing[@]})); then
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    log "installing: ${missing[*]}"
    $sudo apt-get -o DPkg::Lock::Timeout=900 update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 install -y --no-install-recommends "${missing[@]}"
  fi
}

build() {
  local preset=$1
  log "configure and build: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
}

run_tests() {
  local preset=$1
  log "tests: $preset"
  ctest --preset "$preset" -j "$jobs"
}

case "${1:-}" in
  demo)
    setup
    build default
    exec "$root/tools/main-job.sh" "$root/build/default" "${2:-$root/out/demo}"
    ;;
  test)
    setup
    build default
    run_tests default
    build asan
    run_tests asan
    build tsan
    run_tests tsan
    build fuzz
    run_tests fuzz
    ;;
  *)
    echo "usage: $0 demo|test" >&2
    exit 2
    ;;
esac
