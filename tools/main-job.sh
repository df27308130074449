#!/usr/bin/env bash
# The main job, end to end, on the embedded sample.
#   tools/main-job.sh BUILD_DIR OUTPUT_DIR
set -euo pipefail
build=${1:?build folder}
out=${2:?output folder}
mkdir -p "$out"
echo "main job: nothing to run yet (build in $build)"
