#!/usr/bin/env bash
# Runs the Python-level benchmark (bench/python) against the korvane module
# installed in the project's virtual environment, then draws its figures.
# Results: bench/results/python.md, python.json and python-*.png.
# KORVANE_BENCH_QUICK=1 (or --quick) gives a short run with smaller sizes.
# Arguments go to bench/python/run.py, for example --parts threads to run
# the thread benchmark again and keep the other figures.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
python="$("$here/venv.sh")"
venv="$(dirname "$(dirname "$python")")"

# The plotting packages are the benchmark's own needs, kept out of
# requirements.txt; the marker is keyed by their list so a change reinstalls.
marker="$venv/.bench-$(sha256sum "$root/bench/python/requirements.txt" | cut -c1-16)"
if [[ ! -f "$marker" ]]; then
    echo "korvane: installing bench/python/requirements.txt into $venv" >&2
    "$python" -m pip install --quiet --only-binary=:all: -r "$root/bench/python/requirements.txt" >&2
    touch "$marker"
fi

# Measure what the working tree builds, not a module left from earlier.
"$python" -m pip install --quiet --no-build-isolation -C cmake.define.KORVANE_WERROR=ON \
    -C build-dir="$root/build/python/{wheel_tag}" "$root" >&2

"$python" "$root/bench/python/run.py" "$@"
"$python" "$root/bench/python/plot.py" "$root/bench/results"
