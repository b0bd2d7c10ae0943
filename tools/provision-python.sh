#!/usr/bin/env bash
# Builds a free-threaded CPython 3.13 from Debian trixie's python3.13 source
# package and installs it into a per-user cache, keyed by version, so that
# later runs reuse it. Prints the interpreter's path on stdout.
#
# With the argument "tsan" it builds the same interpreter with
# ThreadSanitizer (--with-thread-sanitizer) into its own prefix beside the
# first, for tools/tsan-tests.sh.
set -euo pipefail

version=3.13.5
variant="${1:-}"
case "$variant" in
    "") suffix="" configure_extra=() install_extra=() ;;
    # The instrumented interpreter would spend most of "make install"
    # byte-compiling the standard library three times over; with
    # PYTHON_FOR_BUILD=true that step is skipped and modules compile on first
    # import. The same switch skips ensurepip, which venv runs on its own.
    tsan) suffix="-tsan" configure_extra=(--with-thread-sanitizer) install_extra=(PYTHON_FOR_BUILD=true) ;;
    *) echo "usage: $0 [tsan]" >&2; exit 2 ;;
esac
cache_root="${XDG_CACHE_HOME:-$HOME/.cache}/korvane"
prefix="$cache_root/cpython-${version}t${suffix}"
interpreter="$prefix/bin/python3.13t"

if [[ -x "$interpreter" ]] && "$interpreter" -c 'import ssl, ctypes, sys; assert not sys._is_gil_enabled()' 2>/dev/null; then
    echo "$interpreter"
    exit 0
fi

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$here/ensure-debian-packages.sh" build-essential pkg-config xz-utils dpkg-dev \
    libssl-dev libffi-dev zlib1g-dev libbz2-dev liblzma-dev libsqlite3-dev \
    libreadline-dev uuid-dev libncurses-dev libgdbm-dev >&2

work="$cache_root/build-cpython-${version}t${suffix}"
rm -rf "$work"
mkdir -p "$work/apt/lists/partial" "$work/src"

# Our own sources list, so the machine's apt configuration stays untouched.
echo "deb-src http://deb.debian.org/debian trixie main" > "$work/apt/sources.list"
apt_options=(
    -o "Dir::Etc::SourceList=$work/apt/sources.list"
    -o "Dir::Etc::SourceParts=-"
    -o "Dir::State::Lists=$work/apt/lists"
    -o "APT::Get::List-Cleanup=0"
)
echo "korvane: fetching the python3.13 source package" >&2
apt-get "${apt_options[@]}" update >&2
(cd "$work/src" && apt-get "${apt_options[@]}" source --download-only python3.13 >&2)

# trixie is a stable release, so this is 3.13.5 unless a point update landed.
tarball="$(ls "$work/src"/python3.13_*.orig.tar.* | head -n1)"
tar -xf "$tarball" -C "$work/src"
srcdir="$(find "$work/src" -maxdepth 1 -type d -name "Python-3.13*" | head -n1)"

echo "korvane: building free-threaded CPython $version${suffix:+ with ThreadSanitizer} into $prefix (several minutes)" >&2
(
    cd "$srcdir"
    ./configure --disable-gil --prefix="$prefix" --with-ensurepip=install ${configure_extra[@]+"${configure_extra[@]}"} >&2
    make -j"$(nproc)" >&2
    make install ${install_extra[@]+"${install_extra[@]}"} >&2
)
rm -rf "$work"
"$interpreter" -c 'import ssl, ctypes, sys; assert not sys._is_gil_enabled()'
echo "$interpreter"
