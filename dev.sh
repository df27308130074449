#!/usr/bin/env bash
# Set up a Debian machine, build, and run the main job or every test.
#
#   ./dev.sh demo [OUT_DIR]
#                   install what is missing, build, run the main job end to end
#                   (its results in OUT_DIR, out/demo by default)
#   ./dev.sh test   install what is missing, check the sources' layout,
#                   build, run every test (normal build; one clang build
#                   with the address and undefined-behaviour sanitizers
#                   that runs the tests and the bounded fuzzing; thread
#                   sanitizer on the multi-threaded tests)
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

log() { printf '== %s\n' "$*" >&2; }

# Every stage is announced, and the last line says which passed and where a
# failure stopped the run.
command_name=${1:-}
passed=()
current=""
stage() {
  [ -z "$current" ] || passed+=("$current")
  current=$1
  log "$current"
}
finish() {
  local status=$?
  [ -n "$command_name" ] || return 0
  if [ "$status" -eq 0 ]; then
    [ -z "$current" ] || passed+=("$current")
    printf '== dev.sh %s: passed: %s\n' "$command_name" "$(IFS=,; echo "${passed[*]}" | sed 's/,/, /g')" >&2
  else
    printf '== dev.sh %s: FAILED at "%s" (exit %d); passed before it: %s\n' "$command_name" "$current" "$status" \
      "$( ((${#passed[@]})) && (IFS=,; echo "${passed[*]}" | sed 's/,/, /g') || echo none)" >&2
  fi
}
trap finish EXIT

# Each module lists the Debian packages it needs in .ci/packages.d/*.txt.
setup() {
  stage "set-up (Debian packages)"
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
  stage "build $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
}

run_tests() {
  local preset=$1
  stage "tests $preset"
  ctest --preset "$preset" -j "$jobs"
}

case "$command_name" in
  demo)
    setup
    build default
    out=${2:-$root/out/demo}
    stage "main job"
    cat >&2 <<HEADER
== The main job: the sample project becomes a package (rlm), is deployed to an
== FTP server on 127.0.0.1, staged on a new simulated terminal as its agent
== would, and installed by rlift-f into the terminal's flash; then the flash
== is compared with the images.  Results go to $out.
HEADER
    "$root/tools/main-job.sh" "$root/build/default" "$out"
    ;;
  test)
    setup
    stage "format (tools/check-format.sh)"
    tools/check-format.sh
    build default
    run_tests default
    build asan
    run_tests asan
    # The fuzz targets were built with the sanitizer build.
    run_tests fuzz
    build tsan
    run_tests tsan
    ;;
  *)
    command_name=""
    if [ -n "${1:-}" ]; then
      echo "$0: no command '$1' (demo or test)" >&2
    fi
    echo "usage: $0 demo [OUT_DIR] | test" >&2
    exit 2
    ;;
esac
