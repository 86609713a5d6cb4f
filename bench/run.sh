#!/usr/bin/env bash
# Installs what is missing, builds optimised, and runs the upload benchmark.
# Arguments go to bench/run.py (--scale 0.1 for a quick run, --reps N).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh bench
scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release -DQUAYDROP_APP=OFF -DQUAYDROP_TESTS=OFF
exec python3 bench/run.py --build build-bench "$@"
