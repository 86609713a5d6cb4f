#!/usr/bin/env bash
# Installs what is missing, builds and runs every test:
#   1. the normal build, every test;
#   2. AddressSanitizer + UndefinedBehaviorSanitizer build, every test;
#   3. ThreadSanitizer build, every test;
#   4. a short bounded fuzz run of every fuzz target.
# QUAYDROP_QUICK=1 runs stage 1 only.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test

export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
jobs=$(nproc)
status=0

run_stage() {
  local name=$1 dir=$2; shift 2
  echo "=== $name"
  scripts/build.sh "$dir" "$@"
  if ! ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600; then
    echo "=== $name: FAILED"
    status=1
  fi
}

run_stage "tests" build -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ "${QUAYDROP_QUICK:-0}" != 1 ]; then
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  run_stage "tests under AddressSanitizer+UndefinedBehaviorSanitizer" build-asan \
    -DCMAKE_BUILD_TYPE=Debug -DQUAYDROP_SANITIZE=address -DQUAYDROP_BENCH=OFF
  run_stage "tests under ThreadSanitizer" build-tsan \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUAYDROP_SANITIZE=thread -DQUAYDROP_BENCH=OFF
  if [ -x fuzz/run.sh ]; then
    echo "=== fuzzing (bounded)"
    fuzz/run.sh "${QUAYDROP_FUZZ_SECONDS:-60}" || status=1
  fi
fi
exit $status
