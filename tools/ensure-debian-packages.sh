#!/usr/bin/env bash
# Installs the named Debian packages that are missing. Needs root; run as
# another user, it names what is missing and stops.
set -euo pipefail

missing=()
for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ "$(id -u)" -ne 0 ]]; then
    echo "korvane: missing Debian packages: ${missing[*]}" >&2
    echo "korvane: install them as root (apt-get install ${missing[*]}) and run again" >&2
    exit 1
fi
echo "korvane: installing Debian packages: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# Several builds may ask at once; wait for the package lock instead of failing.
lock=(-o DPkg::Lock::Timeout=600)
apt-get "${lock[@]}" update -qq
apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}"
