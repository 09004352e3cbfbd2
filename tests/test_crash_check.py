"""No malformed input may crash the interpreter.

Every module of the packages, found by walking them, gets a child interpreter that throws a table
of malformed inputs at each of its public classes and functions (tests/crash_check_child.py): empty
and one-row tables, wrong widths and dimension counts, non-contiguous and read-only arrays, text,
object, nullable and categorical columns, NaN, inf and huge values, negative and overflowing
sizes, and fitted state of the wrong size.  A crash fails that module's test and names the case
that was running; so does an error that leaks a binding-internal message.
"""
import importlib
import os
import pathlib
import pkgutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

PACKAGES = ("tessil_ts_libs", "mivo", "orlend_ts")
CHILD = pathlib.Path(__file__).with_name("crash_check_child.py")
TIMEOUT = 600


def module_names():
    names = []
    for package_name in PACKAGES:
        try:
            package = importlib.import_module(package_name)
        except ImportError:
            continue
        # Lists the modules without importing them (only the empty package markers are read).
        for info in pkgutil.walk_packages(package.__path__, package_name + "."):
            if not info.ispkg:
                names.append(info.name)
    return sorted(names)


MODULES = module_names()


def run_child(name, scratch):
    scratch.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ, CRASH_CHECK_DIR=str(scratch), OMP_NUM_THREADS="1",
               OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1", PYTHONFAULTHANDLER="1")
    try:
        done = subprocess.run([sys.executable, str(CHILD), name], capture_output=True, text=True,
                              timeout=TIMEOUT, env=env, cwd=scratch)
        return done.returncode, done.stdout, done.stderr
    except subprocess.TimeoutExpired as exc:
        out = exc.stdout.decode() if isinstance(exc.stdout, bytes) else (exc.stdout or "")
        return "timeout", out, ""


@pytest.fixture(scope="module")
def results(tmp_path_factory):
    """Every module's child run, several at a time."""
    root = tmp_path_factory.mktemp("crash_check")
    workers = max(1, min(4, os.cpu_count() or 1))
    with ThreadPoolExecutor(workers) as pool:
        futures = {name: pool.submit(run_child, name, root / name) for name in MODULES}
        return {name: future.result() for name, future in futures.items()}


def test_the_walk_finds_the_modules():
    assert "tessil_ts_libs.deps.brenk.time_series.models.trailing_level" in MODULES
    assert "tessil_ts_libs.brenk.imputers.factor_fillers" in MODULES


@pytest.mark.parametrize("name", MODULES)
def test_malformed_inputs_do_not_crash(name, results):
    code, out, err = results[name]
    cases = [line[5:] for line in out.splitlines() if line.startswith("CASE ")]
    last = cases[-1] if cases else "(importing the module)"
    if code == "timeout":
        pytest.fail(f"{name}: no answer within {TIMEOUT} s; the case running was: {last}")
    assert code == 0 and f"DONE {len(cases)}" in out, (
        f"{name}: the interpreter died (exit {code}) in case: {last}\n{err[-3000:]}")
    leaks = [line[5:] for line in out.splitlines() if line.startswith("LEAK ")]
    assert not leaks, f"{name}: binding-internal messages:\n" + "\n".join(leaks)
