"""The type stubs that ship with the package describe the runtime modules as they are."""
import ast
import json
import pathlib
import subprocess
import sys

import pytest

STUBGEN = pathlib.Path(__file__).resolve().parents[1] / "tools" / "stubgen.py"


def runtime_stubs():
    # A fresh interpreter: other tests rebind module attributes, which would show in the stubs.
    done = subprocess.run([sys.executable, str(STUBGEN), "--json"], capture_output=True,
                          text=True, check=True)
    return json.loads(done.stdout)


STUBS = runtime_stubs()


def test_package_is_marked_typed():
    import tessil_ts_libs
    assert (pathlib.Path(tessil_ts_libs.__file__).parent / "py.typed").is_file()


@pytest.mark.parametrize("name", sorted(STUBS))
def test_shipped_stub_matches_the_runtime(name):
    module_file, expected = STUBS[name]
    shipped = pathlib.Path(module_file).parent / (name.rsplit(".", 1)[-1] + ".pyi")
    assert shipped.is_file(), f"no stub shipped for {name}: run make stubs"
    text = shipped.read_text()
    classes = [node.name for node in ast.parse(text).body if isinstance(node, ast.ClassDef)]
    assert len(classes) == len(set(classes)), f"a class of {name} is declared twice"
    assert text == expected, f"the stub of {name} differs from the runtime: run make stubs"
