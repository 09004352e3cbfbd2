"""Thread limits that users and schedulers set hold for the library's own thread pools and for the
libraries it drives.

Each case runs in a fresh interpreter (the environment variables are read when the numeric
libraries load), where a sampler watches the process's threads (/proc/self/task) while the call
runs.  The native pools let go of the interpreter lock while they work, so the sampler sees them.
"""
import contextlib
import json
import os
import subprocess
import sys
import textwrap
import time

import pytest

pytestmark = pytest.mark.skipif(not os.path.isdir("/proc/self/task"),
                                reason="counts threads through /proc")

CHILD = textwrap.dedent('''
    import json, os, sys, threading
    import numpy as np

    def threads():
        return len(os.listdir("/proc/self/task"))

    class Peak(threading.Thread):
        """The most threads the process had at once while it ran, itself left out."""
        def __init__(self):
            super().__init__(daemon=True)
            self.done = threading.Event()
            self.most = 0
        def run(self):
            while not self.done.is_set():
                self.most = max(self.most, threads())
        def __enter__(self):
            self.base = threads()
            self.start()
            return self
        def __exit__(self, *exc):
            self.done.set()
            self.join()
        @property
        def extra(self):
            return self.most - self.base - 1

    rng = np.random.default_rng(0)
    def axis_spread_watch():
        from tessil_ts_libs.deps.brenk.anomaly_detection.algorithms.axis_spread_watch import (
            AnomalyAxisSpreadWatch)
        X = rng.standard_normal((400_000, 6))
        model = AnomalyAxisSpreadWatch().fit(X[:5000])
        return lambda: [model.anomaly_score(X) for _ in range(3)]

    def bellcurve_spike_screen():
        from tessil_ts_libs.deps.brenk.preprocessing.timeseries.bellcurve_spike_screen import (
            BellcurveSpikeScreen)
        X = rng.standard_normal((200_000, 8))
        return lambda: BellcurveSpikeScreen().fit_transform(X)

    def lag_windows():
        from tessil_ts_libs.sklearn.short_span_shapers import SmallDataWindowTransformer
        X = rng.standard_normal((200_000, 4))
        shaper = SmallDataWindowTransformer(lookback_window=12)
        return lambda: [shaper.transform(X) for _ in range(3)]

    def pipeline_fit():
        # Look-back windows of 3 million values: the final fit of a large pipeline.
        from sklearn.ensemble import HistGradientBoostingRegressor
        from tessil_ts_libs.deps.brenk.preprocessing.ts_transformer import Flatten
        from tessil_ts_libs.deps.brenk.time_series.pipeline import PredAD
        X = rng.standard_normal((50_000, 6))
        model = PredAD(steps=[("flatten", Flatten()),
                              ("boost", HistGradientBoostingRegressor(max_iter=3))],
                       lookback_win=10, feature_columns=[1, 2, 3, 4, 5], target_columns=[0],
                       time_column=None, pred_win=1, observation_window=10,
                       scoring_method="chisquare", scoring_threshold=10)
        return lambda: model.fit(X)

    from sklearn.base import BaseEstimator

    class LimitsSeen(BaseEstimator):
        """A last pipeline step that notes the thread limits its fit runs under."""
        seen = {}
        def fit(self, X, y=None):
            from threadpoolctl import threadpool_info
            for pool in threadpool_info():
                api = pool["user_api"]
                LimitsSeen.seen[api] = max(LimitsSeen.seen.get(api, 0), pool["num_threads"])
            self.fitted_ = True
            return self
        def predict(self, X):
            return np.zeros(len(X))

    def pipeline_limits():
        # The limits the final fit of a pipeline on 3 million window values runs under.
        from tessil_ts_libs.deps.brenk.preprocessing.ts_transformer import Flatten
        from tessil_ts_libs.deps.brenk.time_series.pipeline import PredAD
        X = rng.standard_normal((50_000, 6))
        model = PredAD(steps=[("flatten", Flatten()), ("seen", LimitsSeen())],
                       lookback_win=10, feature_columns=[1, 2, 3, 4, 5], target_columns=[0],
                       time_column=None, pred_win=1, observation_window=10,
                       scoring_method="chisquare", scoring_threshold=10)
        def fit():
            model.fit(X)
            print(json.dumps(LimitsSeen.seen))
            sys.exit(0)
        return fit

    call = globals()[sys.argv[1]]()
    how = sys.argv[2]
    if how == "threadpoolctl":
        from threadpoolctl import threadpool_limits
        limit = threadpool_limits(limits=1, user_api="openmp")
    elif how == "joblib":
        from joblib import parallel_config
        limit = parallel_config(backend="loky", inner_max_num_threads=1)
        limit.__enter__()
    with Peak() as peak:
        call()
    print(json.dumps(peak.extra))
''')

LIMITED = {"OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}
LIMIT_VARIABLES = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")


def extra_threads(call, env=None, how="env"):
    """Threads beyond the caller's that `call` (a function of CHILD) ran at its peak."""
    environ = {k: v for k, v in os.environ.items() if k not in LIMIT_VARIABLES}
    environ.update(env or {})
    done = subprocess.run([sys.executable, "-c", CHILD, call, how], env=environ,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


CALLS = ["axis_spread_watch", "bellcurve_spike_screen", "lag_windows", "pipeline_fit"]


@pytest.mark.parametrize("call", CALLS)
def test_no_threads_beyond_the_caller_when_the_environment_says_one(call):
    assert extra_threads(call, LIMITED) == 0


@pytest.mark.parametrize("how", ["threadpoolctl", "joblib"])
def test_a_limit_set_in_the_process_holds_for_the_native_pools(how):
    assert extra_threads("bellcurve_spike_screen", how=how) == 0


def test_a_limit_above_one_is_kept_not_raised():
    assert extra_threads("bellcurve_spike_screen", {"OMP_NUM_THREADS": "2"}) <= 1


@pytest.mark.parametrize("env, most", [
    (LIMITED, {"openmp": 1, "blas": 1}),
    ({"OMP_NUM_THREADS": "2"}, {"openmp": 2, "blas": 2}),
    ({"OPENBLAS_NUM_THREADS": "1"}, {"openmp": 1, "blas": 1}),
    ({}, {"openmp": 4, "blas": 4}),  # a few threads, not every core
])
def test_the_final_fit_of_a_large_pipeline_keeps_to_the_limits(env, most):
    seen = extra_threads("pipeline_limits", env)
    assert seen and all(seen[api] <= most[api] for api in seen), seen


CORES = os.cpu_count() or 1
FEW = min(4, max(1, CORES // 2))  # the threads of a large fit on a machine of free cores


def threads_running_now():
    """Threads of the machine running or ready to run now (the fourth field of /proc/loadavg)."""
    with open("/proc/loadavg") as f:
        return int(f.read().split()[3].split("/")[0])


@contextlib.contextmanager
def spinning_processes(count):
    """`count` processes that keep a core each busy until the block ends."""
    spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                for _ in range(count)]
    try:
        time.sleep(0.5)
        yield
    finally:
        for spinner in spinners:
            spinner.kill()
            spinner.wait()


# `make test` runs it after the parallel run, when the cores are free.
@pytest.mark.idle_cores
def test_a_large_fit_on_free_cores_takes_its_few_threads_whatever_the_load_average():
    # The load average trails the last minute and counts tasks waiting on disks: when it is high
    # while the cores are free, fewer threads would only slow the fit.
    # Other work may take the cores between the check and the fit: a few tries.
    seen = None
    for _ in range(3):
        if threads_running_now() - 1 > CORES - FEW:
            time.sleep(0.5)
            continue
        seen = extra_threads("pipeline_limits")
        if seen and all(n == FEW for n in seen.values()):
            return
    if seen is None or threads_running_now() - 1 > CORES - FEW:
        pytest.skip("the machine's cores are running other work now")
    assert seen and all(n == FEW for n in seen.values()), (seen, os.getloadavg())


@pytest.mark.skipif(CORES < 2, reason="one core: one thread either way")
def test_a_large_fit_beside_jobs_that_fill_the_cores_takes_one_thread():
    # Its pools spin while waiting: threads past the cores that others leave free only wait.
    with spinning_processes(CORES):
        seen = extra_threads("pipeline_limits")
    assert seen and all(n == 1 for n in seen.values()), seen


@pytest.mark.skipif((os.cpu_count() or 1) < 2, reason="one core: no pool either way")
def test_without_a_limit_the_pools_use_the_cores():
    # Shows that the sampler sees the pools that the limited cases must not start.
    assert extra_threads("bellcurve_spike_screen") >= 1
