#!/usr/bin/env bash
# Builds the protocol fuzz targets with clang (address and undefined-behaviour sanitizers) and runs
# each of them for the given number of seconds (default 10), starting from the committed seeds.
# Exits non-zero when a target finds a crash; the input that caused it is left in
# build-fuzz/artifacts/.
#   scripts/fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-10}"
build=build-fuzz
jobs="${ZN_FUZZ_BUILD_JOBS:-2}"

# Warnings in our own code are errors here too (the framework's sources are compiled without them).
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DZN_WERROR=ON >/dev/null
cmake --build "$build" -j"$jobs"

mkdir -p "$build/artifacts"
status=0

for target in decoder reader encode; do
    # New inputs go to a working corpus in the build tree; the committed seeds stay as they are.
    work="$build/corpus/$target"
    mkdir -p "$work"
    echo "== fuzzing $target for ${seconds}s"
    if ! "$build/zn-fuzz-$target" \
            -max_total_time="$seconds" \
            -print_final_stats=1 \
            -artifact_prefix="$build/artifacts/$target-" \
            "$work" "fuzz/corpus/$target" 2>"$build/fuzz-$target.log"; then
        echo "!! $target failed; see $build/fuzz-$target.log and $build/artifacts/" >&2
        tail -n 40 "$build/fuzz-$target.log" >&2
        status=1
    else
        grep -E "^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::peak_rss_mb)" "$build/fuzz-$target.log" || true
    fi
done

exit "$status"
