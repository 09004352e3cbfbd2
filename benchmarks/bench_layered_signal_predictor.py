"""LayeredSignalPredictor: parallel fitting and the multi-step join.

- Fitting 8 targets of 2e4 rows with n_jobs=2 against n_jobs=1 (the speed-up of two workers).
- Multi-step prediction of 1e4 windows (4 targets, 12 steps) against the same call with the
  per-element Python fill loop that the join replaces: once with real models, once with models
  that hand back stored results (the join alone).
"""
import threading

import numpy as np
from harness import best_time
from joblib import Parallel, delayed

from tessil_ts_libs.brenk.estimators.time_series.models.LayeredSignalPredictor import (
    LayeredSignalPredictor,
)
from tessil_ts_libs.brenk.estimators.time_series.models.T2RForecaster import T2RForecaster

PERIOD = 24


def table(rows, targets, seed=0):
    t = np.arange(rows, dtype=float)
    rng = np.random.default_rng(seed)
    cols = [0.01 * (k + 1) * t + (k + 2) * np.sin(2 * np.pi * t / PERIOD + k)
            + rng.normal(0, 0.2, rows) for k in range(targets)]
    return np.column_stack(cols)


def python_fill_multi_step(forecaster, X, prediction_win):
    """The multi-step prediction with the element-by-element fill loop."""
    f = forecaster
    ret_ans = Parallel(n_jobs=f.n_jobs)(
        delayed(f._predict_single_multi_step_model)(X, k, [c], prediction_win)
        for k, c in enumerate(f.target_columns))
    rows = ret_ans[0].shape[0]
    m = len(f.trained_models)
    wide = np.empty([rows, prediction_win * m])
    for t in range(len(ret_ans)):
        for r in range(rows):
            for s in range(prediction_win):
                wide[r, s * m + t] = ret_ans[t][r, s]
    return wide.reshape(-1, m)


class Stored:
    """A fitted per-target model that hands back a stored multi-step result."""

    def __init__(self, result):
        self.result = result

    def predict_multi_step_sliding_window(self, X, prediction_win):
        return self.result


def bench_parallel_fit(report):
    X = table(20_000, 8)

    def fit(n_jobs):
        return lambda: LayeredSignalPredictor(
            target_columns=list(range(8)), lookback_win=48, prediction_win=24, n_jobs=n_jobs,
        ).fit(X)

    report.compare("fit 8 targets x 2e4 rows: n_jobs=2 vs n_jobs=1", fit(2), fit(1),
                   "n_jobs=1", repeat=3, target=1.5)

    # What two simultaneous fits get from this machine: the fitting kernels release the
    # interpreter lock, so two threads fitting at once take as long as one fit when two cores
    # are free, and twice as long when the machine is busy.
    def one_fit():
        T2RForecaster(lookback_win=48, prediction_win=24).fit(X[:, [0]])

    def two_fits():
        threads = [threading.Thread(target=one_fit) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    factor = best_time(two_fits) / best_time(one_fit)
    report.note(f"two fits at once take {factor:.2f}x one fit on this machine "
                f"(1.0 with two free cores; the n_jobs=2 speed-up is bounded by 2 / that)")


def bench_multi_step(report):
    X = table(10_000 + PERIOD, 4, seed=1)
    f = LayeredSignalPredictor(target_columns=[0, 1, 2, 3], lookback_win=PERIOD,
                               prediction_win=12, n_jobs=1).fit(table(5_000, 4, seed=2))
    ours = f.predict_multi_step_sliding_window(X, 12)
    np.testing.assert_allclose(ours, python_fill_multi_step(f, X, 12), equal_nan=True)
    report.compare("multi-step, 1e4 windows x 12 steps x 4 targets",
                   lambda: f.predict_multi_step_sliding_window(X, 12),
                   lambda: python_fill_multi_step(f, X, 12), "Python fill loop", target=10)

    stored = LayeredSignalPredictor(target_columns=[0, 1, 2, 3], n_jobs=1)
    stored.trained_models = [Stored(r) for r in f.ret_ans]
    report.compare("multi-step join alone, 1e4 windows x 12 x 4",
                   lambda: stored.predict_multi_step_sliding_window(X, 12),
                   lambda: python_fill_multi_step(stored, X, 12), "Python fill loop",
                   target=10)


def run(report):
    bench_parallel_fit(report)
    bench_multi_step(report)
