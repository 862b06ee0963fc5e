#!/usr/bin/env bash
# Builds the fuzz targets (preset fuzz: clang 19, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each one for SECONDS seconds on a fresh copy of its
# seed corpus, fuzz/corpus/<target>/. CI uses the default of 60; give more for a longer
# hunt, for example `scripts/fuzz.sh 1800`. Prints each target's executions and the
# random seed it ran with. FUZZ_SEED=N fixes the seed, so that a run follows the same
# path through the inputs again (CI fixes it, so that its verdict does not depend on
# luck); without it each run takes a fresh one and explores further. Fails when a target
# finds a crash, a leak, a sanitizer report or a broken property; the input that did is
# kept in build/fuzz/artifacts/, and `build/fuzz/fuzz/<target> <input>` replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
seed=${FUZZ_SEED:-0}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzzers

work=build/fuzz/run
artifacts=build/fuzz/artifacts
rm -rf "$work"
mkdir -p "$work" "$artifacts"

failed=()
printf '%-20s %8s %12s %10s %8s %11s  %s\n' target seconds executions per_second corpus seed result
for seeds in fuzz/corpus/*/; do
    target=$(basename "$seeds")
    corpus="$work/$target"
    log="$work/$target.log"
    mkdir -p "$corpus"
    cp "$seeds"* "$corpus/"
    # A target may come with a dictionary of tokens, fuzz/<target>.dict.
    dict_option=()
    [[ -f "fuzz/$target.dict" ]] && dict_option=(-dict="fuzz/$target.dict")
    status=0
    "build/fuzz/fuzz/$target" -seed="$seed" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
        "${dict_option[@]}" -artifact_prefix="$artifacts/$target-" "$corpus" >"$log" 2>&1 || status=$?
    # A run cut short by a finding prints its statistics but no "Done" line.
    executions=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' | tail -1 || true)
    elapsed=$(grep -oE 'Done [0-9]+ runs in [0-9]+ second' "$log" | grep -oE '[0-9]+ second' | grep -oE '[0-9]+' | tail -1 || true)
    elapsed=${elapsed:-$seconds}
    used_seed=$(grep -oE '^INFO: Seed: [0-9]+' "$log" | grep -oE '[0-9]+$' | head -1 || true)
    result=ok
    if ((status)); then
        result="FAILED (exit $status, log $log)"
        failed+=("$target")
    fi
    printf '%-20s %8s %12s %10s %8s %11s  %s\n' "$target" "$elapsed" "${executions:-?}" \
        "$(( ${executions:-0} / (elapsed > 0 ? elapsed : 1) ))" "$(ls "$corpus" | wc -l)" "${used_seed:-?}" "$result"
    if ((status)); then
        grep -E -A12 'ERROR|runtime error|property broken' "$log" | head -40 >&2 || true
    fi
done

if ((${#failed[@]})); then
    echo "fuzz: findings in ${failed[*]}" >&2
    exit 1
fi
echo "fuzz: no findings"
