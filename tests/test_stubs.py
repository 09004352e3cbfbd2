"""The type stubs that ship with the package describe the runtime modules as they are."""
import ast
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
import stubgen  # noqa: E402

MODULES = list(stubgen.extension_modules())


def test_package_is_marked_typed():
    import tessil_ts_libs
    assert (pathlib.Path(tessil_ts_libs.__file__).parent / "py.typed").is_file()


@pytest.mark.parametrize("name, module", MODULES, ids=[name for name, _ in MODULES])
def test_shipped_stub_matches_the_runtime(name, module):
    shipped = pathlib.Path(module.__file__).parent / (name.rsplit(".", 1)[-1] + ".pyi")
    assert shipped.is_file(), f"no stub shipped for {name}: run tools/stubgen.py"
    text = shipped.read_text()
    ast.parse(text)
    assert text == stubgen.module_stub(name, module), (
        f"the stub of {name} differs from the runtime: run tools/stubgen.py")
