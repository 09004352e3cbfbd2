"""Module loading: exclusion list, empty modules, and one initialisation per process."""
import subprocess
import sys

import pytest

from tessil_ts_libs.deps.brenk.utils import dravel


def test_exclusion_list():
    rows = dravel.exclude_modules_list
    assert type(rows) is list and len(rows) == 116 and len(set(rows)) == 116
    assert rows[0] == "brenk" and rows[-1] == "jedi"
    assert rows[9] == "xgboost" and rows[59] == "orlend_machine_learning_client"
    assert sum(r.endswith(".py") for r in rows) == 18
    assert "IPython" in rows and "pyDOE" in rows


def run_python(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)


@pytest.mark.parametrize("name", [
    "tessil_ts_libs.deps.brenk.anomaly_detection.algorithms.spread_outlier",
    "tessil_ts_libs.deps.brenk.time_series.models.trendline",
])
def test_empty_modules_import_nothing_and_define_nothing(name):
    code = f"""
import sys
before = set(sys.modules)
import {name} as m
added = set(sys.modules) - before - {{'{name}'}}
assert not any(k.split('.')[0] in ('numpy', 'pandas', 'sklearn') for k in added), added
assert [k for k in dir(m) if not k.startswith('_')] == []
assert m.__doc__ is None
ns = {{}}
exec('from {name} import *', ns)
assert set(ns) == {{'__builtins__'}}
import importlib
assert importlib.import_module('{name}') is m
"""
    result = run_python(code)
    assert result.returncode == 0, result.stderr


def test_dravel_imports_nothing():
    code = """
import sys
before = set(sys.modules)
import tessil_ts_libs.deps.brenk.utils.dravel
print(sorted(set(sys.modules) - before))
"""
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    added = eval(result.stdout)
    assert all(name.startswith("tessil_ts_libs") for name in added)


def test_second_initialisation_is_refused():
    code = """
import importlib, sys
name = 'tessil_ts_libs.deps.brenk.utils.brenk_exceptions'
first = importlib.import_module(name)
del sys.modules[name]
try:
    importlib.import_module(name)
except ImportError as exc:
    print('refused:', exc)
else:
    print('imported twice')
"""
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("refused:")
    assert "cannot be initialised a second time" in result.stdout


def test_module_functions_travel_to_worker_processes_and_accept_wraps():
    import functools
    import inspect
    import pickle
    from concurrent.futures import ProcessPoolExecutor

    from tessil_ts_libs.deps.brenk.anomaly_detection import calibrated_rarity_score as crs

    fn = crs.conformal_percentile
    assert pickle.loads(pickle.dumps(fn)) is fn
    assert fn.__module__ == crs.__name__ and fn.__qualname__ == "conformal_percentile"

    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return fn(*args, **kwargs)

    assert wrapper.__wrapped__ is fn and wrapper.__name__ == "conformal_percentile"
    assert inspect.signature(wrapper) == inspect.signature(fn)
    # The native callable can itself take the attributes functools.wraps sets (in a child
    # process, since this renames a module function).
    code = f"""
import functools
from {crs.__name__} import get_ad_threshold, conformal_percentile
functools.update_wrapper(get_ad_threshold, conformal_percentile)
assert get_ad_threshold.__wrapped__ is conformal_percentile
assert get_ad_threshold.__name__ == 'conformal_percentile'
"""
    result = run_python(code)
    assert result.returncode == 0, result.stderr

    with ProcessPoolExecutor(max_workers=1) as pool:
        assert pool.submit(fn, [1.0, 2.0, 3.0], 0.5).result() == fn([1.0, 2.0, 3.0], 0.5)


def _native_callables():
    from tessil_ts_libs.deps.brenk.anomaly_detection import calibrated_rarity_score as crs
    from tessil_ts_libs.deps.brenk.time_series.models.mean import MeanModel
    return [crs.get_ad_threshold, MeanModel.__dict__["predict"]]


@pytest.mark.parametrize("fn", _native_callables(), ids=["function", "method"])
def test_native_callable_type_cannot_be_created_from_python(fn):
    kind = type(fn)
    for make in (lambda: kind.__new__(kind), lambda: kind(), lambda: object.__new__(kind)):
        with pytest.raises(TypeError):
            make()
