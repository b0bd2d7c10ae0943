"""Run by wheels.sh in a fresh virtual environment that holds nothing but
one installed wheel, from outside the checkout: the package imports from
that environment, the wheel was built for this interpreter, its version and
type information are there, and each of the four classes does one thing.

    python wheel-smoke.py path/to/korvane-<version>-<tags>.whl
"""

import importlib.metadata
import pathlib
import pickle
import sys
import sysconfig

import korvane

wheel = pathlib.Path(sys.argv[1]).name
package = pathlib.Path(korvane.__file__).parent
assert package.is_relative_to(sys.prefix), f"imported {package}, not the wheel's copy"
assert wheel.startswith(f"korvane-{korvane.__version__}-"), (wheel, korvane.__version__)
assert importlib.metadata.version("korvane") == korvane.__version__
assert (package / "py.typed").is_file() and (package / "__init__.pyi").is_file()

# The wheel's tag names this interpreter: cp315-cp315 for a GIL build,
# cp313-cp313t for a free-threaded one.
python_tag = f"cp{sys.version_info.major}{sys.version_info.minor}"
abi_tag = python_tag + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else "")
assert f"-{python_tag}-{abi_tag}-manylinux" in wheel, (wheel, abi_tag)

m = korvane.ElasticHashMap(a=1)
m["b"] = 2
assert dict(m) == {"a": 1, "b": 2}
f = korvane.FunnelHashMap(m)
assert f.pop("a") == 1 and dict(f) == {"b": 2}
s = korvane.ElasticHashSet(m)
assert s == {"a", "b"}
t = korvane.FunnelHashSet([1, 2, 3]) & s | {4}
assert t == {4} and pickle.loads(pickle.dumps(t)) == t
assert korvane.ElasticHashMap.__module__ == "korvane"
print(f"korvane: {wheel} installs into a fresh environment of Python {sys.version.split()[0]} and works")
