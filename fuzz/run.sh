#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) and runs each for a bounded
# time on a copy of the seed corpus.
#   fuzz/run.sh [SECONDS] [TARGET...]
# SECONDS per target, default 60; TARGET defaults to all of them. Prints the
# executions per target and PASS/FAIL; exits non-zero when any target found a
# crash, a sanitizer report or a broken property. Installs nothing.
# QUAYDROP_FUZZ_BUILD: build directory (default build-fuzz).
# QUAYDROP_FUZZ_KEEP=1: keep the work directory (grown corpus) after a pass.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

secs=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(fuzz_upload fuzz_ctrl fuzz_ini fuzz_textconv)
build=${QUAYDROP_FUZZ_BUILD:-build-fuzz}

# Longest input per target; the upload stream needs room for messages of
# more than 131072 bytes.
max_len() {
    case "$1" in
        fuzz_upload) echo 160000 ;;
        fuzz_ini) echo 4096 ;;
        *) echo 2048 ;;
    esac
}

if ! command -v clang++ >/dev/null 2>&1; then
    echo "fuzz: clang++ not found (scripts/deps.sh test installs it)" >&2
    exit 1
fi
cfg=()
[ -f "$build/CMakeCache.txt" ] || cfg=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
if ! cmake -S . -B "$build" "${cfg[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQUAYDROP_APP=OFF -DQUAYDROP_TESTS=OFF -DQUAYDROP_BENCH=OFF -DQUAYDROP_FUZZ=ON \
        >"$build.configure.log" 2>&1; then
    cat "$build.configure.log" >&2
    echo "fuzz: configure FAILED" >&2
    exit 1
fi
rm -f "$build.configure.log"
if ! cmake --build "$build" -j 2 --target fuzz_all; then
    echo "fuzz: build FAILED" >&2
    exit 1
fi

# UBSan reports must end the run, not scroll by.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}halt_on_error=1:print_stacktrace=1"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}abort_on_error=1"

work=$(mktemp -d "${TMPDIR:-/tmp}/qd-fuzz.XXXXXX")
status=0
total=0
summary=()
for t in "${targets[@]}"; do
    bin="$root/$build/fuzz/$t"
    if [ ! -x "$bin" ]; then
        summary+=("$t: no such target  FAIL")
        status=1
        continue
    fi
    dir="$work/$t"
    mkdir -p "$dir/corpus" "$dir/artifacts"
    cp "$root/fuzz/corpus/$t/"* "$dir/corpus/" 2>/dev/null || true
    echo "=== $t: ${secs}s"
    # The target runs in its own directory: nothing may appear there.
    (cd "$dir" && "$bin" -max_total_time="$secs" -max_len="$(max_len "$t")" -timeout=30 \
        -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$dir/artifacts/" corpus \
        >"$dir/log" 2>&1)
    rc=$?
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
    execs=${execs:-0}
    total=$((total + execs))
    crashes=$(find "$dir/artifacts" -type f | wc -l)
    if [ $rc -eq 0 ] && [ "$crashes" -eq 0 ] && ! grep -q "runtime error:" "$dir/log"; then
        summary+=("$t: $execs executions  PASS")
    else
        summary+=("$t: $execs executions  FAIL (exit $rc, $crashes artifact(s))")
        grep -E "check failed|ERROR: |runtime error:|SUMMARY" "$dir/log" | head -20
        for a in "$dir"/artifacts/*; do
            [ -f "$a" ] && echo "  reproduce: $bin $a"
        done
        status=1
    fi
done

echo "=== fuzz summary (${secs}s per target)"
for line in "${summary[@]}"; do
    echo "  $line"
done
echo "  total: $total executions"
if [ $status -eq 0 ]; then
    echo "fuzz: PASS"
    if [ "${QUAYDROP_FUZZ_KEEP:-0}" = 1 ]; then
        echo "fuzz: work directory kept: $work"
    else
        rm -rf "$work"
    fi
else
    echo "fuzz: FAIL (logs and inputs in $work)"
fi
exit $status
