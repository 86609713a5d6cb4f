#!/usr/bin/env bash
# The reliability proof in one command: fault injection and load against the
# real quaydropd (long versions), then every fuzz target.
#   tests/reliability/run.sh [--bounded] [FUZZ_SECONDS]
# --bounded runs the same sizes as the default test command (ctest);
# FUZZ_SECONDS per fuzz target defaults to 600 (0 skips fuzzing).
# Prints the figures (connections held, faults injected, files verified,
# fuzz executions) and PASS/FAIL; exits non-zero on any failure.
# QUAYDROP_REL_BUILD: build directory (default build-rel).
set -uo pipefail
cd "$(dirname "$0")/../.."

long=1
if [ "${1:-}" = "--bounded" ]; then
    long=0
    shift
fi
fuzz_secs=${1:-600}
build=${QUAYDROP_REL_BUILD:-build-rel}
programs=(conn_stop_test fault_test load_test)

if ! cmake -S . -B "$build" -DQUAYDROP_APP=OFF -DQUAYDROP_BENCH=OFF >/dev/null; then
    echo "reliability: configure FAILED" >&2
    exit 1
fi
if ! cmake --build "$build" -j 2 --target quaydropd "${programs[@]}"; then
    echo "reliability: build FAILED" >&2
    exit 1
fi

logs=$(mktemp -d "${TMPDIR:-/tmp}/qd-reliability.XXXXXX")
status=0
results=()
for p in "${programs[@]}"; do
    echo "=== $p ($([ $long = 1 ] && echo long || echo bounded))"
    QD_RELIABILITY_LONG=$long "$build/tests/reliability/$p" --gtest_color=no >"$logs/$p.log" 2>&1
    rc=$?
    grep -E '^\[ +(OK|FAILED) +\]|^\[figures\]' "$logs/$p.log"
    if [ $rc -eq 0 ]; then
        results+=("$p: PASS")
    else
        results+=("$p: FAIL (log: $logs/$p.log)")
        status=1
    fi
done

# Totals over the programs' figure lines.
held=0 faults=0 files=0
while read -r h f v; do
    [ "$h" -gt "$held" ] && held=$h
    faults=$((faults + f))
    files=$((files + v))
done < <(sed -n 's/^\[figures\] [a-z_]*: connections held at once: \([0-9]*\), faults injected: \([0-9]*\), files verified: \([0-9]*\).*/\1 \2 \3/p' "$logs"/*.log)

fuzz_execs=0
if [ "$fuzz_secs" -gt 0 ]; then
    echo "=== fuzzing, ${fuzz_secs}s per target"
    fuzz/run.sh "$fuzz_secs" 2>&1 | tee "$logs/fuzz.log" | grep -E '^(===|  |fuzz:)'
    if [ "${PIPESTATUS[0]}" -eq 0 ]; then
        results+=("fuzz: PASS")
    else
        results+=("fuzz: FAIL (log: $logs/fuzz.log)")
        status=1
    fi
    fuzz_execs=$(sed -n 's/^  total: \([0-9]*\) executions/\1/p' "$logs/fuzz.log")
fi

echo "=== reliability summary"
echo "  connections held at once: $held"
echo "  faults injected:          $faults"
echo "  files verified:           $files"
echo "  fuzz executions:          ${fuzz_execs:-0}"
for r in "${results[@]}"; do
    echo "  $r"
done
if [ $status -eq 0 ]; then
    echo "reliability: PASS"
    rm -rf "$logs"
else
    echo "reliability: FAIL"
fi
exit $status
