#!/usr/bin/env bash
# Builds the engine benchmarks (Release) in build/bench and runs them:
#
# 1. korvane_bench (probe counters compiled in) writes bench/results/latest.txt:
#    the console table followed by a summary of probe counts per engine,
#    operation and reserve exponent. Google Benchmark's full JSON output
#    stays in build/bench/latest.json. Extra arguments go to this program,
#    for example  tools/bench.sh --benchmark_filter='elastic/insert/.*k:3$'
# 2. korvane_contenders times the engines against boost, abseil and std
#    tables, then runs under callgrind for instruction counts per operation;
#    bench/report.py writes bench/results/contenders.md and one PNG plot per
#    operation. Raw measurements stay in build/bench/contenders.tsv and
#    build/bench/callgrind/. Then keys that all share one hash, against
#    std::unordered_map: bench/results/colliding.md.
#
# 3. korvane_probe_complexity fills tables of both engines and of uniform
#    probing to their insertion limit and records every probe (about two
#    minutes); bench/probe_complexity/report.py writes
#    bench/results/probe_complexity.md and one probe_<statistic>.png per
#    statistic. Its raw lines stay in build/bench/probe_complexity.tsv.
#
# KORVANE_CONTENDER_SIZES ("LOG2_N:REPETITIONS ...", default in
# bench/contenders/main.cpp), KORVANE_CALLGRIND_LOG2_N (default 17) and
# KORVANE_PROBE_SIZES ("LOG2_N:TRIALS ...", default in
# bench/probe_complexity/main.cpp) make a quicker run possible.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
python="$("$here/venv.sh")"
bin="$(dirname "$python")"
build="$root/build/bench"
results="$root/bench/results"

"$here/ensure-debian-packages.sh" libbenchmark-dev libboost1.81-dev libabsl-dev valgrind >&2
"$python" -m pip install --quiet --only-binary=:all: -r "$root/bench/requirements.txt" >&2
"$bin/cmake" -S "$root" -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$bin/ninja" \
    -DCMAKE_BUILD_TYPE=Release -DKORVANE_BUILD_BENCH=ON -DKORVANE_WERROR=ON >/dev/null
"$bin/cmake" --build "$build" --target korvane_bench korvane_contenders korvane_probe_complexity

mkdir -p "$results"
# Written under a temporary name first so that a failed run keeps the last
# report.
"$build/bench/korvane_bench" --benchmark_min_time=0.1 \
    --benchmark_out="$build/latest.json" --benchmark_out_format=json "$@" \
    | tee "$results/latest.txt.tmp"

"$python" "$root/bench/report.py" probe-summary "$build/latest.json" >>"$results/latest.txt.tmp"

mv "$results/latest.txt.tmp" "$results/latest.txt"
echo "korvane: benchmark report in bench/results/latest.txt" >&2

contenders="$build/bench/korvane_contenders"
# shellcheck disable=SC2086 # the sizes are separate arguments
"$contenders" run ${KORVANE_CONTENDER_SIZES:-} >"$build/contenders.tsv.tmp"
mv "$build/contenders.tsv.tmp" "$build/contenders.tsv"

# Instructions, cache misses and mispredicted branches of inserting and of
# finding keys, one table at a time, two at once (the counts do not depend
# on the machine's load); `cases` names the pairs.
callgrind="$build/callgrind"
rm -rf "$callgrind"
mkdir -p "$callgrind"
log2_n="${KORVANE_CALLGRIND_LOG2_N:-17}"
"$contenders" cases | xargs -P 2 -n 2 sh -c '
    log="$1/$4.$5.log"
    valgrind --tool=callgrind --instr-atstart=no --cache-sim=yes --branch-sim=yes --LL=4194304,16,64 \
        --callgrind-out-file="$1/callgrind.$4.$5.$2.out" "$3" callgrind "$4" "$5" "$2" >"$log" 2>&1 \
        || { cat "$log" >&2; exit 255; }' sh "$callgrind" "$log2_n" "$contenders"

# Keys that share one hash (KORVANE_COLLIDING_SIZES: "N:REPETITIONS ...").
# shellcheck disable=SC2086 # the sizes are separate arguments
"$contenders" colliding ${KORVANE_COLLIDING_SIZES:-} >"$results/colliding.md.tmp"
mv "$results/colliding.md.tmp" "$results/colliding.md"

"$python" "$root/bench/report.py" "$build/contenders.tsv" "$callgrind" "$results"
echo "korvane: contender tables in bench/results/contenders.md, plots in bench/results/*.png" >&2

# shellcheck disable=SC2086 # the sizes are separate arguments
"$build/bench/korvane_probe_complexity" ${KORVANE_PROBE_SIZES:-} >"$build/probe_complexity.tsv.tmp"
mv "$build/probe_complexity.tsv.tmp" "$build/probe_complexity.tsv"
"$python" "$root/bench/probe_complexity/report.py" "$build/probe_complexity.tsv" "$results"
echo "korvane: probe complexity in bench/results/probe_complexity.md, plots in bench/results/probe_*.png" >&2
