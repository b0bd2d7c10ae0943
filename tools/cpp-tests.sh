#!/usr/bin/env bash
# Configures, builds and runs the C++ unit tests in build/<name>, with
# warnings as errors. Extra arguments are passed to CMake.
set -euo pipefail

name="$1"
shift
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
python="$("$here/venv.sh")"
bin="$(dirname "$python")"

"$here/ensure-debian-packages.sh" libgtest-dev >&2
"$bin/cmake" -S "$root" -B "$root/build/$name" -G Ninja -DCMAKE_MAKE_PROGRAM="$bin/ninja" \
    -DKORVANE_BUILD_TESTS=ON -DKORVANE_WERROR=ON "$@" >/dev/null
"$bin/cmake" --build "$root/build/$name"
"$bin/ctest" --test-dir "$root/build/$name" --output-on-failure --no-tests=error -j"$(nproc)"
