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
