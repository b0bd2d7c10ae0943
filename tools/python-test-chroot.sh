#!/usr/bin/env bash
# Builds the extension module from the current checkout inside the Debian
# sid chroot (see provision-sid-chroot.sh) and runs the Python tests there
# on CPython 3.14 or 3.15, both GIL builds:
#
#     tools/python-test-chroot.sh 3.15      (3.14 when no version is given)
#
# The chroot gets a copy of the checkout's source files (tracked, plus
# untracked ones git does not ignore), never a mount of the checkout, so
# nothing in the chroot can reach back into it. The build directory stays
# in the chroot between runs, one per checkout, and the copy keeps the
# files' modification times, so a second run rebuilds only what changed.
# pytest itself runs without /proc, but tests that look at their own process
# should see what they see on the host, so /proc is mounted, in a private
# mount namespace that the kernel tears down when the run ends, however it
# ends.
#
# Needs root (chroot); run as another user, it says so and stops.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
version="${1:-3.14}"

say() { echo "korvane: $*" >&2; }

case "$version" in
    3.14 | 3.15) ;;
    *) say "the chroot has CPython 3.14 and 3.15, not '$version'"; exit 1 ;;
esac

if [[ "$(id -u)" -ne 0 ]]; then
    say "the CPython $version tests run in a Debian sid chroot, which needs root"
    say "run as root: make python-test-${version/./}"
    exit 1
fi

chroot_dir="$("$here/provision-sid-chroot.sh")"

# Paths inside the chroot; on this side they are under $chroot_dir. The
# build installs the package (the extension with the Python files around it)
# into $site, which the tests import it from.
work="/var/tmp/korvane-$(printf '%s' "$root" | sha256sum | cut -c1-16)"
src="$work/src"
build="$work/build-$version"
site="$work/site-$version"

mkdir -p "$chroot_dir$work"
# Two runs from the same checkout would share one source copy and build.
exec 9>"$chroot_dir$work.lock"
flock 9

# Files git still lists but that were deleted from the working tree are
# skipped, as the build would not see them either.
list_source_files() {
    local file
    git -C "$root" ls-files -z --cached --others --exclude-standard |
        while IFS= read -r -d '' file; do
            [[ -e "$root/$file" ]] && printf '%s\0' "$file"
        done
}

rm -rf --one-file-system "$chroot_dir$src"
mkdir -p "$chroot_dir$src"
list_source_files | tar -C "$root" --null -T - -cf - | tar -C "$chroot_dir$src" -xf -

inside_chroot="
    cmake -S '$src' -B '$build' -DKORVANE_BUILD_PYTHON=ON -DKORVANE_WERROR=ON \
        -DPython_EXECUTABLE=/usr/bin/python$version >/dev/null
    cmake --build '$build' -j\"\$(nproc)\"
    rm -rf '$site'
    cmake --install '$build' --prefix '$site' >/dev/null
    cd '$src'
    PYTHONPATH='$site' python$version -m pytest tests -q
"

say "building and testing on CPython $version in $chroot_dir"
unshare --mount --propagation private bash -euo pipefail -c '
    mount -t proc proc "$1/proc"
    exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
        chroot "$1" /bin/sh -euc "$2"
' mount_and_chroot "$chroot_dir" "$inside_chroot"
