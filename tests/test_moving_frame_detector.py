import logging
import math
import pickle

import numpy as np
import pytest
from sklearn.base import BaseEstimator, clone
from sklearn.ensemble import IsolationForest
from sklearn.exceptions import NotFittedError

from tessil_ts_libs.deps.brenk.anomaly_detection import moving_frame_detector as mod
from tessil_ts_libs.deps.brenk.anomaly_detection.moving_frame_detector import MovingFrameDetector


class Recorder(BaseEstimator):
    """Learner that remembers what each window gave it; scores are the rows' first column."""

    def __init__(self, fail=False):
        self.fail = fail

    def fit(self, X, y=None):
        if self.fail:
            raise ValueError("cannot fit")
        self.seen_ = X
        return self

    def predict(self, X):
        return X[:, 0]

    def decision_function(self, X):
        return -X[:, 0]


def small(**kw):
    params = dict(base_learner=Recorder(), train_window_size=5, buffer_window_size=1,
                  test_window_size=2, min_size=1, n_jobs=1)
    params.update(kw)
    return MovingFrameDetector(**params)


@pytest.mark.parametrize(
    "rows, jump, pads, windows",
    [(200, 1, 137, 63), (200, 3, 46, 21), (137, 1, 137, 0), (100, 1, 137, 0), (138, 1, 137, 1)],
)
def test_padding_and_window_count_with_default_sizes(rows, jump, pads, windows):
    X = np.arange(rows, dtype=float)
    out = MovingFrameDetector(base_learner=Recorder(), jump=jump, n_jobs=1).predict(X)
    assert isinstance(out, list) and len(out) == pads + windows
    assert all(isinstance(v, float) and math.isnan(v) for v in out[:pads])
    assert all(v is not None and not math.isnan(v) for v in out[pads:])


def test_window_values_are_means_of_the_test_rows_before_each_row():
    X = np.arange(30, dtype=float)
    out = small().predict(X)
    # W = 8: entry i belongs to the window starting at i - 8, whose test rows are i-2 and i-1.
    assert out[8:] == [pytest.approx(i - 1.5) for i in range(8, 30)]
    assert all(np.isnan(v) for v in out[:8])
    assert 29.0 not in [v for v in out[8:]]


def test_planted_anomaly_lowers_the_windows_that_test_it():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(260, 2))
    X[200] += 9
    det = MovingFrameDetector(base_learner=IsolationForest(n_estimators=20, random_state=0),
                              train_window_size=60, buffer_window_size=2, test_window_size=5,
                              n_jobs=2, prediction_score=False)
    out = np.array(det.predict(X), dtype=float)
    # Windows whose test rows hold row 200 are entries 201 to 205.
    others = np.delete(out, range(201, 206))
    assert out[201:206].mean() < np.nanpercentile(others, 5)


class FailsOnSomeWindows(Recorder):
    """Fails on training rows that start at a multiple of 7; scores rows 11k and 11k + 1 NaN."""

    def fit(self, X, y=None):
        if X[0, 0] % 7 == 0:
            raise ValueError("cannot fit")
        return super().fit(X, y)

    def predict(self, X):
        return np.where(X[:, 0] % 11 <= 1, np.nan, X[:, 0])


@pytest.mark.parametrize("n_jobs", [2, 3, 8])
def test_threads_give_each_window_the_value_of_a_plain_loop(n_jobs):
    X = np.arange(300, dtype=float)
    X[[40, 41, 150]] = np.nan
    det = small(base_learner=FailsOnSomeWindows(), n_jobs=n_jobs)
    with pytest.warns(RuntimeWarning):
        out = det.predict(X)
    det.DataP = X
    with pytest.warns(RuntimeWarning):
        alone = [det.train_and_get_anomaly_score(s) for s in range(0, 300 - 8)]
    assert len(out) == 300 and all(math.isnan(v) for v in out[:8])
    assert None in alone and any(v is not None and math.isnan(v) for v in alone)
    assert [None if v is None else float(v) for v in out[8:]] == pytest.approx(
        [None if v is None else float(v) for v in alone], nan_ok=True)


@pytest.mark.parametrize("n_jobs, rows", [(2, 2000), (3, 3000), (8, 4000)])
def test_windows_reach_the_threads_in_a_few_batches(monkeypatch, n_jobs, rows):
    import joblib

    made = []

    class Spy(joblib.Parallel):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            made.append(self)

    monkeypatch.setattr(joblib, "Parallel", Spy)
    out = small(n_jobs=n_jobs).predict(np.arange(rows, dtype=float))
    windows = rows - 8
    assert len(out) == rows and made[0].n_dispatched_tasks == windows
    # Each thread takes runs of consecutive windows, not one task per window (joblib splits the
    # last runs further to balance the threads' ends).
    assert made[0].n_dispatched_batches <= windows // 20


def test_nan_rows_are_dropped_and_min_size_counts():
    X = np.arange(30, dtype=float).reshape(-1, 1)
    X[0:2] = np.nan
    det = small(min_size=4)
    det.DataP = X
    assert det.train_and_get_anomaly_score(0) is None  # 3 complete training rows
    det.min_size = 3
    assert det.train_and_get_anomaly_score(0) == pytest.approx(6.5)
    X[6:8] = np.nan
    assert det.train_and_get_anomaly_score(0) is None  # no test rows left


def test_failing_learner_gives_none_and_logs_the_window(caplog):
    X = np.arange(20, dtype=float)
    with caplog.at_level(logging.WARNING, logger=mod.__name__):
        out = small(base_learner=Recorder(fail=True)).predict(X)
    assert len(out) == 20 and out[8:] == [None] * 12
    assert "starting at row 0" in caplog.text and "cannot fit" in caplog.text


def test_scoring_method_choice_and_1d_input():
    X = np.arange(20, dtype=float)
    assert small(prediction_score=False).predict(X)[8] == pytest.approx(-6.5)
    assert small().predict(X.reshape(-1, 1))[8:] == small().predict(X)[8:]


def test_fit_once_trains_a_clone_of_the_shared_default():
    X = np.random.default_rng(0).normal(size=(40, 2))
    det = MovingFrameDetector(fit_once=True, n_jobs=1)
    assert det.fit(X) is det
    assert not hasattr(det.base_learner, "estimators_")
    assert MovingFrameDetector().base_learner is det.base_learner
    assert hasattr(det.base_learner_, "estimators_")
    det.train_window_size, det.test_window_size = 10, 5
    assert all(v is not None for v in det.predict(X)[17:])
    own = Recorder()
    MovingFrameDetector(base_learner=own, fit_once=True).fit(X)
    assert hasattr(own, "seen_")


def test_fit_once_without_fit_gives_none_windows():
    det = small(base_learner=IsolationForest(), fit_once=True)
    assert det.predict(np.arange(20.0))[8:] == [None] * 12


@pytest.mark.parametrize(
    "kwargs, method, error, message",
    [
        ({"base_learner": None}, "fit", RuntimeError, "You must have model for training!"),
        ({"base_learner": None}, "predict", RuntimeError,
         "You must have provided base learner for prediction!"),
        ({"base_learner": object()}, "predict", Exception,
         "Base learner does not have predict method"),
        ({"base_learner": object(), "prediction_score": False}, "predict", Exception,
         "Base learner does not have required function for anomaly score"),
    ],
)
def test_errors(kwargs, method, error, message):
    with pytest.raises(error, match=message):
        getattr(MovingFrameDetector(**kwargs), method)(np.arange(300.0))


def test_zero_jump_is_a_value_error():
    with pytest.raises(ValueError):
        small(jump=0).predict(np.arange(30.0))


def test_n_jobs_normalised():
    import multiprocessing
    assert MovingFrameDetector(n_jobs=-1).n_jobs == multiprocessing.cpu_count()
    assert MovingFrameDetector(n_jobs=-5).n_jobs == multiprocessing.cpu_count()
    assert MovingFrameDetector(n_jobs=0).n_jobs == 0


def test_set_params_sets_own_and_learner_parameters():
    det = MovingFrameDetector(base_learner=IsolationForest())
    assert det.set_params(train_window_size=50, base_learner__n_estimators=7,
                          xbase_learner__max_samples=11, unknown=1) is det
    assert det.train_window_size == 50
    assert det.base_learner.n_estimators == 7 and det.base_learner.max_samples == 11
    assert not hasattr(det, "unknown")
    cloned = clone(det)
    assert cloned.train_window_size == 50 and cloned.base_learner.n_estimators == 7
    with pytest.raises(TypeError):
        MovingFrameDetector.set_params(det, {"jump": 2})


def test_pickles_after_predict():
    det = small()
    det.predict(np.arange(20.0))
    again = pickle.loads(pickle.dumps(det))
    assert again.predict(np.arange(20.0))[8:] == det.predict(np.arange(20.0))[8:]
