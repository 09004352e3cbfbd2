"""An import retried after the module body failed works, for every extension module.

Each module gets a child interpreter (tests/import_retry_child.py) that makes the body's import of
the first, second, ... name it imports fail, frees the failed module with a garbage collection
after each failure, and finally imports the module for real.  The retried module must bind what
the module binds when imported at the first try in another child.
"""
import json
import os
import pathlib
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest
from test_crash_check import IN_THE_SWEEPS_WORKER, MODULES, TIMEOUT

CHILD = pathlib.Path(__file__).with_name("import_retry_child.py")

pytestmark = IN_THE_SWEEPS_WORKER


def run_child(*args):
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    try:
        done = subprocess.run([sys.executable, str(CHILD), *args], capture_output=True, text=True,
                              timeout=TIMEOUT, env=env)
        return done.returncode, done.stdout, done.stderr
    except subprocess.TimeoutExpired as exc:
        out = exc.stdout.decode() if isinstance(exc.stdout, bytes) else (exc.stdout or "")
        return "timeout", out, ""


@pytest.fixture(scope="module")
def results():
    """Every module's child runs, several at a time: the screen with a collection after each
    failure and the first-try import."""
    workers = max(1, min(4, os.cpu_count() or 1))
    with ThreadPoolExecutor(workers) as pool:
        futures = {name: (pool.submit(run_child, name), pool.submit(run_child, "--first-try", name))
                   for name in MODULES}
        return {name: (retried.result(), first.result())
                for name, (retried, first) in futures.items()}


def report(out, prefix):
    """The text after `prefix` on the child's line that starts with it, or None."""
    lines = [line[len(prefix):] for line in out.splitlines() if line.startswith(prefix)]
    return lines[-1] if lines else None


def assert_retry_works(name, retried_run, first_run):
    (code, out, err), (first_code, first_out, first_err) = retried_run, first_run
    attempts = [line for line in out.splitlines() if line.startswith("ATTEMPT ")]
    assert code == 0, (f"{name} died ({code}) at {attempts[-1] if attempts else 'start'} "
                       f"(the import that failed there, or the retry after it):\n{err[-3000:]}")
    assert first_code == 0, f"{name} failed at its first try:\n{first_err[-3000:]}"
    retried = json.loads(report(out, "NAMES "))
    assert retried == json.loads(report(first_out, "NAMES "))
    # A body that makes functions imports first: had none of its imports failed, the screen
    # would have tried nothing.
    assert "_Callable" not in retried or int(report(out, "FAILED ")) > 0


@pytest.mark.parametrize("name", MODULES)
def test_an_import_retried_after_a_failed_body_works(name, results):
    assert_retry_works(name, *results[name])


# The failed modules stay alive (a caller holds their exceptions) while the import is retried: the
# retried body must bind the native function type again, as it would in a fresh process.  A module
# whose body reads that type back, an operator module, an estimator module and an exceptions
# module, each making functions before some of its imports.
@pytest.mark.parametrize("name", [
    "tessil_ts_libs.deps.brenk.trait_builder.timeseries.functions",
    "tessil_ts_libs.mivo.stepdiff_blend_op",
    "tessil_ts_libs.deps.brenk.time_series.models.mean",
    "tessil_ts_libs.deps.brenk.utils.brenk_exceptions",
])
def test_an_import_retried_while_the_failed_module_lives_works(name, results):
    assert_retry_works(name, run_child("--keep-failed", name), results[name][1])
