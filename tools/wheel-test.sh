#!/usr/bin/env bash
# Builds the repaired wheel (wheel.sh), installs it into a fresh virtual
# environment with nothing else in it and no package index, and checks from
# outside the checkout that the installed package imports, reports the
# wheel's version and carries its type information.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
python="$("$here/venv.sh")"
wheel="$("$here/wheel.sh")"
base="$("$python" -c 'import sys; print(sys._base_executable)')"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
"$base" -m venv --without-pip "$scratch/venv"
"$python" -m pip --python "$scratch/venv/bin/python" install --quiet --no-index --no-deps "$wheel"

cd "$scratch"
"$scratch/venv/bin/python" - "$wheel" <<'CHECK'
import importlib.metadata
import pathlib
import sys

import korvane

wheel = pathlib.Path(sys.argv[1]).name
package = pathlib.Path(korvane.__file__).parent
assert package.is_relative_to(sys.prefix), f"imported {package}, not the wheel's copy"
assert wheel.startswith(f"korvane-{korvane.__version__}-"), (wheel, korvane.__version__)
assert importlib.metadata.version("korvane") == korvane.__version__
assert (package / "py.typed").is_file() and (package / "__init__.pyi").is_file()
m = korvane.FunnelHashMap(a=1)
m["b"] = 2
s = korvane.ElasticHashSet(m)
assert dict(m) == {"a": 1, "b": 2} and s == {"a", "b"}
assert korvane.ElasticHashMap.__module__ == "korvane"
print(f"korvane: {wheel} installs into a fresh environment and imports")
CHECK
