#!/usr/bin/env bash
# Builds the engines' libFuzzer harnesses with clang (ASan and UBSan on) and
# runs each for FUZZ_SECONDS seconds (default 180), one after the other, so
# the machine's other work keeps a core. FUZZ_ENGINES picks the harnesses
# (default "elastic funnel").
#
# Each run starts from the committed corpus in tests/fuzz/corpus/<engine>.
# When it ends, the committed corpus and everything the run added are merged
# down to the inputs that add coverage (-merge=1) and replace the committed
# corpus, so it grows only by what is new and stays small. A crash stops the
# run: its input is in build/fuzz/crashes/<engine>/, the log beside it; once
# the fault is mended, keep the input in tests/fuzz/crashes/<engine>/, whose
# files the test build replays like the corpus.
set -euo pipefail

seconds="${FUZZ_SECONDS:-180}"
engines="${FUZZ_ENGINES:-elastic funnel}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
python="$("$here/venv.sh")"
bin="$(dirname "$python")"
build="$root/build/fuzz"

"$here/ensure-debian-packages.sh" clang-19 libclang-rt-19-dev >&2
"$bin/cmake" -S "$root" -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$bin/ninja" \
    -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKORVANE_BUILD_FUZZERS=ON -DKORVANE_WERROR=ON >/dev/null
"$bin/cmake" --build "$build"

# The last coverage line libFuzzer printed, and its average speed.
summary() {
    local log="$1"
    local coverage speed
    coverage="$(grep -E '^#[0-9]+' "$log" | grep 'cov:' | tail -n1 | sed -E 's/^#([0-9]+)[[:space:]]+[A-Z]+[[:space:]]+/\1 runs, /')"
    speed="$(sed -n 's/^stat::average_exec_per_sec:[[:space:]]*//p' "$log")"
    echo "$coverage; ${speed:-?} exec/s"
}

for engine in $engines; do
    fuzzer="$build/tests/fuzz/${engine}_fuzz"
    corpus="$root/tests/fuzz/corpus/$engine"
    found="$build/found/$engine"
    merged="$build/merged/$engine"
    crashes="$build/crashes/$engine"
    log="$build/$engine.log"
    rm -rf "$found" "$merged"
    mkdir -p "$corpus" "$found" "$merged" "$crashes"

    # A unit may take a minute: an input that fills a table with no reserve
    # (exponent 64) with thousands of clustered keys and rebuilds it spends
    # its time probing, 3.6 s in an optimised build and about 30 s
    # instrumented on a loaded machine; that is slow, not hung.
    echo "korvane: fuzzing the $engine engine for ${seconds}s (log: $log)" >&2
    # New inputs go to $found; the committed corpus is read as the seed.
    if ! "$fuzzer" -max_total_time="$seconds" -max_len=8192 -timeout=60 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$crashes/" "$found" "$corpus" >"$log" 2>&1; then
        tail -n 40 "$log" >&2
        echo "korvane: the $engine harness failed; inputs in $crashes" >&2
        exit 1
    fi
    echo "korvane: $engine: $(summary "$log")" >&2

    "$fuzzer" -merge=1 -max_len=8192 -timeout=60 -rss_limit_mb=2048 "$merged" "$corpus" "$found" \
        >"$build/$engine.merge.log" 2>&1
    find "$corpus" -maxdepth 1 -type f -delete
    cp "$merged"/* "$corpus"/
    echo "korvane: $engine: corpus of $(find "$corpus" -type f | wc -l) inputs in tests/fuzz/corpus/$engine" >&2
done
