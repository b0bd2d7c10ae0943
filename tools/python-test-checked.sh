#!/usr/bin/env bash
# Builds the module a second time, with every table checked after every
# change (KORVANE_CHECK_CONSISTENCY=2) and with AddressSanitizer and
# UndefinedBehaviorSanitizer, into build/checked/site, and runs the Python
# tests against that build. The interpreter itself is not instrumented, so
# the sanitizer runtimes are preloaded; leak detection stays off, since the
# interpreter keeps objects alive until it exits. Extra arguments go to
# pytest.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
python="$("$here/venv.sh")"
site="$root/build/checked/site"

rm -rf "$site"
"$python" -m pip install --quiet --no-build-isolation --no-deps --target "$site" \
    -C build-dir="$root/build/checked/{wheel_tag}" -C cmake.build-type=RelWithDebInfo \
    -C cmake.define.KORVANE_WERROR=ON -C cmake.define.KORVANE_SANITIZE=ON \
    -C cmake.define.KORVANE_CHECK_CONSISTENCY=2 "$root"

preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
cd "$root"
PYTHONPATH="$site" LD_PRELOAD="$preload" \
    ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$python" -m pytest tests -q "$@"
