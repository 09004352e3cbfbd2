"""No malformed input may crash the interpreter.

Every module of the packages, found by walking them, gets a child interpreter that throws a table
of malformed inputs at each of its public classes and functions (tests/crash_check_child.py): empty
and one-row tables, wrong widths and dimension counts, non-contiguous and read-only arrays, text,
object, nullable and categorical columns, NaN, inf and huge values, negative and overflowing
sizes, and fitted state of the wrong size.  Every setting of a class, an operator object or a
function is then given, one at a time, values of its kind that are out of range: integers of
2**62 and 2**63 and sizes whose product with a table's width wraps around, lists, None and plain
objects where a number or a word belongs, and column lists holding 2**63; what accepts the
setting is fitted and used.  A crash fails that module's test and names the case that was
running; so does an error that leaks a binding-internal message (a failed cast, a C++ library
text).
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
# A guard against a hung child, with room for a machine that a parallel run keeps busy.
TIMEOUT = 1200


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

# The child runs are shared by every test here, so a parallel run keeps them all in one worker;
# the import-retry sweep (as heavy, and as parallel within itself) joins it there.
IN_THE_SWEEPS_WORKER = pytest.mark.xdist_group("child_interpreter_sweeps")
pytestmark = IN_THE_SWEEPS_WORKER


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


# Cases the table must reach, by module: sizes whose product overflows, settings given lists,
# None or objects, column lists holding 2**63, in classes, operator objects, catalogue functions
# and jobs.
REACHED = [
    ("tessil_ts_libs.sklearn.short_span_shapers",
     "SmallDataWindowTransformer(lookback_window=2**62)[fitted].transform(good wide table)"),
    ("tessil_ts_libs.sklearn.short_span_shapers",
     "SmallDataWindowTargetTransformer(prediction_horizon=wraps x3)[fitted].transform(good table)"),
    ("tessil_ts_libs.sklearn.short_span_shapers",
     "SmallDataWindowExogenousTransformer(lookback_window=max)"),
    ("tessil_ts_libs.deps.brenk.time_series.models.triple_smoother",
     "TripleSmoother[fitted].predict(huge size)"),
    ("tessil_ts_libs.brenk.estimators.time_series.models.LayeredSignalPredictor",
     "LayeredSignalPredictor(lookback_win=max).fit(good table)"),
    ("tessil_ts_libs.deps.brenk.time_series.models.stepdiff_blend",
     "StepdiffBlend(target_columns=[2**63]).fit(good table)"),
    ("tessil_ts_libs.mivo.stepdiff_blend_op",
     "StepdiffBlend(target_columns=[2**63]).fit(good table and target)"),
    ("tessil_ts_libs.mivo.broad_outlier_model", "BroadOutlierModel(score_sign=2**63)"),
    ("tessil_ts_libs.mivo.previous", "previous(ts_icol_loc=list).fit(good table)"),
    ("tessil_ts_libs.deps.brenk.utils.fitgraph_catalog", "get_multi_output_flat_dag(n_jobs=2**62)"),
    ("tessil_ts_libs.deps.brenk.utils.seqgraph_catalog",
     "get_stats_forcaster_dag(multi_output=None)"),
    ("tessil_ts_libs.deps.brenk.time_series.utils.windowad_pipeline_collection",
     "get_windowad_anomaly_estimator(observation_window=list)"),
    ("tessil_ts_libs.deps.brenk.time_series.series_outlier_runner",
     "run_timeseries_windowad(lookback_win=list)"),
    ("tessil_ts_libs.deps.brenk.time_series.series_outlier_runner",
     "run_timeseries_relationshipAD(target_columns=[2**63])"),
    ("tessil_ts_libs.anomaly_detection.estimators.utils.orlend_ts_utils",
     "get_perturbed_data(target_columns=[2**63])"),
    ("tessil_ts_libs.deps.brenk.trait_builder.timeseries.trait_gapfill",
     "TraitGapfill(delta_boundary=complex)[fitted].transform(good frame)"),
    ("tessil_ts_libs.anomaly_detection.estimators.orlend_ts.window_ad._framed_axes",
     "FramedAxes(observation_window=list)[fitted].anomaly_score(good table)"),
    ("tessil_ts_libs.deps.brenk.deep_learning.regressor",
     "DeepCNNRegressor[x_mean_=shorter].predict(good table)"),
]


@pytest.mark.parametrize("name, case", REACHED)
def test_the_table_reaches_the_case(name, case, results):
    _, out, _ = results[name]
    assert any(line.startswith(f"CASE {case}") for line in out.splitlines()), (
        f"{name}: no case {case!r} was run")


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
