"""The installed package's type information: mypy --strict and pyright in
strict mode accept a sample that uses every public member and infer the types
it asserts, and stubtest finds the stubs consistent with the built module."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import korvane

pytest.importorskip("mypy", reason="mypy is not installed for this interpreter")

TYPING = pathlib.Path(__file__).parent / "typing"


def run_mypy_tool(args, cwd):
    # Outside the checkout, so only the installed package can be found.
    return subprocess.run(
        [sys.executable, *args], cwd=cwd, capture_output=True, text=True, check=False
    )


def test_package_ships_pep_561_marker_and_stubs():
    package = pathlib.Path(korvane.__file__).parent
    assert (package / "py.typed").is_file()
    assert (package / "__init__.pyi").is_file()


def test_mypy_strict_accepts_the_typed_sample(tmp_path):
    result = run_mypy_tool(
        ["-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), str(TYPING / "sample.py")], tmp_path
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_strict_rejects_a_wrongly_typed_use(tmp_path):
    wrong = tmp_path / "wrong.py"
    wrong.write_text(
        "from korvane import ElasticHashMap, FunnelHashSet\n"
        "m: ElasticHashMap[str, int] = ElasticHashMap()\n"
        "m[1] = 'x'\n"
        "s: FunnelHashSet[int] = FunnelHashSet()\n"
        "s.add('x')\n"
    )
    result = run_mypy_tool(["-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), str(wrong)], tmp_path)
    assert result.returncode == 1
    assert "wrong.py:3: error" in result.stdout and "wrong.py:5: error" in result.stdout


def test_pyright_strict_accepts_the_typed_sample(tmp_path):
    pytest.importorskip("pyright", reason="pyright is not installed for this interpreter")
    if shutil.which("node") is None:
        pytest.skip("pyright needs Node.js, which is not installed")
    result = subprocess.run(
        [sys.executable, "-m", "pyright", "--pythonpath", sys.executable,
         "-p", str(TYPING / "pyrightconfig.json"), str(TYPING / "sample.py")],
        cwd=tmp_path, capture_output=True, text=True, check=False,
        env={**os.environ, "PYRIGHT_PYTHON_IGNORE_WARNINGS": "1"},
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "0 errors" in result.stdout


def test_typed_sample_runs():
    subprocess.run([sys.executable, str(TYPING / "sample.py")], check=True)


def test_stubtest_finds_the_stubs_consistent_with_the_module(tmp_path):
    result = run_mypy_tool(
        ["-m", "mypy.stubtest", "korvane", "--allowlist", str(TYPING / "stubtest-allowlist.txt")], tmp_path
    )
    assert result.returncode == 0, result.stdout + result.stderr
