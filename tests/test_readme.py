"""Every Python example in the README runs as written, each on its own in a
fresh interpreter, and its assertions hold."""

import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).parent.parent / "README.md"
BLOCK = re.compile(r"^```python\n(.*?)^```$", re.MULTILINE | re.DOTALL)


def readme_examples():
    examples = BLOCK.findall(README.read_text())
    assert examples, "the README has no Python examples"
    return examples


def first_line(code):
    return next(line for line in code.splitlines() if line.strip() and not line.startswith(("import", "from")))


@pytest.mark.parametrize("code", readme_examples(), ids=first_line)
def test_readme_example_runs(code, tmp_path):
    # Run outside the checkout, so the example imports the installed package.
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr


CPP_BLOCK = re.compile(r"^```(cpp|cmake)\n(.*?)^```$", re.MULTILINE | re.DOTALL)
CPP_EXAMPLE = README.parent / "examples" / "cpp"


def test_readme_cpp_excerpts_are_the_example_as_built():
    # make test builds and runs examples/cpp; the README shows parts of it,
    # which must not drift from what is built.
    sources = {"cpp": (CPP_EXAMPLE / "main.cpp").read_text(), "cmake": (CPP_EXAMPLE / "CMakeLists.txt").read_text()}
    excerpts = CPP_BLOCK.findall(README.read_text())
    assert {language for language, _ in excerpts} == {"cpp", "cmake"}
    for language, code in excerpts:
        assert code.strip() in sources[language], code


def test_readme_smallest_funnel_tables_are_what_the_build_makes():
    # The "Which class, when" table: k in its header row, sys.getsizeof of a
    # FunnelHashMap holding one key in its second, in K and M of 1000, each
    # within 5%.
    import korvane

    text = README.read_text()
    lines = text[text.index("What a `FunnelHashMap` holding one key"):].splitlines()
    header, _, row = [line.strip(" |").split(" | ") for line in lines if line.startswith("|")][:3]
    exponents = [int(cell) for cell in header[1:]]
    figures = row
    assert figures[0] == "bytes" and len(figures) == len(exponents) + 1
    scale = {"K": 1e3, "M": 1e6}
    for k, figure in zip(exponents, figures[1:]):
        number, unit = figure.split()
        m = korvane.FunnelHashMap.with_options(1, k)
        m[0] = 0
        assert abs(float(number) * scale[unit] - sys.getsizeof(m)) <= 0.05 * sys.getsizeof(m), (k, figure)
