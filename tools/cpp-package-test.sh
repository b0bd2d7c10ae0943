#!/usr/bin/env bash
# The engines as another C++ project takes them in: installs the package
# into a fresh prefix and builds and runs examples/cpp against it with
# find_package, then builds and runs it again with add_subdirectory of this
# checkout. Neither needs Python or GoogleTest; the example is compiled with
# warnings as errors, so the installed headers must be warning-free in a
# consumer's build too.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
python="$("$here/venv.sh")"
bin="$(dirname "$python")"
build="$root/build/cpp-package"
warnings="-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion -Werror"

rm -rf "$build"
prefix="$build/prefix"
configure() { "$bin/cmake" -G Ninja -DCMAKE_MAKE_PROGRAM="$bin/ninja" "$@" >/dev/null; }

configure -S "$root" -B "$build/package" -DCMAKE_INSTALL_PREFIX="$prefix" -DKORVANE_WERROR=ON
"$bin/cmake" --build "$build/package"
"$bin/cmake" --install "$build/package" >/dev/null

configure -S "$root/examples/cpp" -B "$build/found" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$warnings"
"$bin/cmake" --build "$build/found"
echo "korvane: examples/cpp with find_package(korvane) from $prefix"
"$build/found/engines_example"

configure -S "$root/examples/cpp" -B "$build/vendored" -DKORVANE_SOURCE_DIR="$root" -DCMAKE_CXX_FLAGS="$warnings"
"$bin/cmake" --build "$build/vendored"
echo "korvane: examples/cpp with add_subdirectory($root)"
"$build/vendored/engines_example"
