#!/usr/bin/env bash
# Prints the path of the project's virtual-environment interpreter, creating
# the environment first if needed. The base interpreter is $PYTHON when set,
# otherwise the free-threaded CPython 3.13 that provision-python.sh builds.
# Environments are cached outside the checkout, keyed by the base interpreter
# and the requirements, so runs on the same machine reuse them.
# $REQUIREMENTS names another requirements file (the default is the
# project's requirements.txt).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"

if [[ -n "${PYTHON:-}" ]]; then
    base="$(command -v "$PYTHON")"
else
    base="$("$here/provision-python.sh")"
fi

requirements="${REQUIREMENTS:-$root/requirements.txt}"
key="$( (echo "$base"; "$base" -VV; cat "$requirements") | sha256sum | cut -c1-16)"
venv="${XDG_CACHE_HOME:-$HOME/.cache}/korvane/venv-$key"

if [[ ! -f "$venv/.complete" ]]; then
    echo "korvane: creating virtual environment $venv" >&2
    rm -rf "$venv"
    "$base" -m venv "$venv" >&2
    "$venv/bin/python" -m pip install --quiet --upgrade pip >&2
    "$venv/bin/python" -m pip install --quiet -r "$requirements" >&2
    touch "$venv/.complete"
fi
echo "$venv/bin/python"
