"""The README's Python examples run as they stand, from the repository root."""
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
README = ROOT / "README.md"
FENCE = re.compile(r"^```(\w*)\s*$")


def fenced_blocks(text):
    """(language, first line number, code) of every fenced block; a fence left open, or one
    opened without a language, is an error."""
    blocks, opened = [], None
    for number, line in enumerate(text.splitlines(), start=1):
        match = FENCE.match(line)
        if not match:
            if opened is not None:
                opened[2].append(line)
            continue
        if opened is None:
            assert match.group(1), f"README.md:{number}: a fence opens without a language"
            opened = (match.group(1), number, [])
        else:
            assert not match.group(1), (
                f"README.md:{number}: a ```{match.group(1)} fence opens inside the block "
                f"opened at line {opened[1]}")
            blocks.append((opened[0], opened[1], "\n".join(opened[2]) + "\n"))
            opened = None
    assert opened is None, f"README.md:{opened[1]}: the fence opened here is never closed"
    return blocks


def python_examples():
    """One test case per ```python block; none when the fences are broken, which
    test_every_fence_is_closed reports."""
    try:
        blocks = fenced_blocks(README.read_text())
    except AssertionError:
        return []
    return [pytest.param(line, code, id=f"line{line}") for language, line, code in blocks
            if language == "python"]


def test_every_fence_is_closed():
    blocks = fenced_blocks(README.read_text())
    assert sum(language == "python" for language, _, _ in blocks) >= 8


@pytest.mark.parametrize("line, code", python_examples())
def test_python_example_runs(line, code):
    proc = subprocess.run([sys.executable, "-c", code], cwd=ROOT, capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, f"README.md:{line}:\n{proc.stderr[-3000:]}"


def test_import_lines_of_the_module_tables_work():
    lines = re.findall(r"\| `(from [\w.]+ import [\w, ]+)`", README.read_text())
    assert len(lines) >= 5
    proc = subprocess.run([sys.executable, "-c", "\n".join(lines)], cwd=ROOT, capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
