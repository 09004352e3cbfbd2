"""The moving-frame detector, the scored blender and the layered split forest against the same
work written with joblib, pandas and numpy loops."""
import copy
import warnings

import numpy as np
import pandas as pd
from joblib import Parallel, delayed
from sklearn.base import BaseEstimator
from sklearn.preprocessing import StandardScaler

from tessil_ts_libs.deps.brenk.anomaly_detection.algorithms.scored_blender import ScoredBlender
from tessil_ts_libs.deps.brenk.anomaly_detection.moving_frame_detector import MovingFrameDetector


class CentreDistance(BaseEstimator):
    """A cheap learner, so that the window handling itself is what is timed."""

    def fit(self, X, y=None):
        self.centre_ = X.mean(axis=0)
        return self

    def predict(self, X):
        return np.abs(X - self.centre_).sum(axis=1)

    anomaly_score = predict


class ColumnScore(BaseEstimator):
    """A member whose scores cost nothing: one column of the rows."""

    def __init__(self, column=0):
        self.column = column

    def fit(self, X, y=None):
        return self

    def anomaly_score(self, X):
        return X[:, self.column]


def loop_moving_frame(det, X):
    """The window loop as joblib, pandas and numpy give it."""
    W = det.train_window_size + det.buffer_window_size + det.test_window_size

    def window(start):
        tr_end = start + det.train_window_size
        te_start = tr_end + det.buffer_window_size
        train = pd.DataFrame(X[start:tr_end, :]).dropna().values
        test = pd.DataFrame(X[te_start:te_start + det.test_window_size, :]).dropna().values
        if len(train) == 0 or len(test) == 0 or len(train) < det.min_size:
            return None
        learner = copy.copy(det.base_learner)
        try:
            learner.fit(train)
            return np.nanmean(learner.predict(test))
        except Exception:
            return None

    results = Parallel(n_jobs=det.n_jobs, verbose=0, backend="threading")(
        map(delayed(window), range(0, len(X) - W, det.jump)))
    for _ in range(0, W, det.jump):
        results.insert(0, np.nan)
    return results


def loop_blender_scores(blender, X):
    """The per-row weighted sum, row by row and member by member."""
    X1 = X.copy()
    scores = [m[1].anomaly_score(X1) for m in blender.base_models_]
    out = []
    for r in range(X.shape[0]):
        s = 0
        for i in range(len(blender.SSE_Score_)):
            s += scores[i][r] * blender.SSE_Score_[i]
        s /= len(blender.SSE_Score_)
        out.append(s)
    return out


def loop_forest_scores(forest, X):
    """Each member scored through its keras network, a scaler and its forest."""
    import tensorflow as tf

    scores = np.zeros([forest.n_ensemble, len(X)])
    for i in range(forest.n_ensemble):
        reduced = forest.net_lst_[i](tf.convert_to_tensor(X)).numpy()
        reduced = np.tanh(forest.scaler_lst_[i].transform(reduced))
        scores[i] = forest.iForest_lst_[i].decision_function(reduced)
    return np.average(scores, axis=0)


def run(report):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(20_000, 3))
    X[rng.random(20_000) < 0.02, 1] = np.nan
    det = MovingFrameDetector(base_learner=CentreDistance(), n_jobs=2)
    import contextlib
    import io
    with contextlib.redirect_stderr(io.StringIO()):
        ours = det.predict(X)
        np.testing.assert_allclose(np.array(ours, dtype=float),
                                   np.array(loop_moving_frame(det, X), dtype=float))
        report.compare("MovingFrameDetector.predict, 2e4 rows x 3, cheap learner",
                       lambda: det.predict(X), lambda: loop_moving_frame(det, X),
                       "joblib + pandas loop", repeat=3, target=2)
        # The windows hold the interpreter lock: a second thread must not cost time either.
        alone = MovingFrameDetector(base_learner=CentreDistance(), n_jobs=1)
        report.compare("MovingFrameDetector.predict, n_jobs=2 against n_jobs=1",
                       lambda: det.predict(X), lambda: alone.predict(X), "n_jobs=1", repeat=3,
                       target=1)

    # Members that cost nothing to ask, so that the combination itself is timed; with real
    # detectors their own scoring dominates both sides.
    members = [[f"m{k}", ColumnScore(k)] for k in range(4)]
    Xb = rng.normal(size=(100_000, 4))
    blender = ScoredBlender(base_models=members).fit(Xb)
    blender.SSE_Score_ = np.array([[0.2], [0.4], [0.6], [1.0]])
    np.testing.assert_allclose(np.array(blender.anomaly_score(Xb)),
                               np.array(loop_blender_scores(blender, Xb)))
    report.compare("ScoredBlender.anomaly_score, 1e5 rows, 4 free members",
                   lambda: blender.anomaly_score(Xb), lambda: loop_blender_scores(blender, Xb),
                   "per-row python loop", repeat=3, target=50)

    try:
        from tessil_ts_libs.deps.brenk.anomaly_detection.algorithms.layered_split_forest import (
            LayeredSplitForest,
        )
    except ImportError as exc:
        report.note(f"LayeredSplitForest skipped: {exc}")
        return
    Xf = rng.normal(size=(100_000, 20))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        forest = LayeredSplitForest(n_ensemble=10).fit(Xf[:5000])
    # keras projects in float32, the native projection in float64: a row lying on a split
    # threshold may now and then fall on the other side.
    close = np.abs(forest.decision_function(Xf) - loop_forest_scores(forest, Xf)) < 1e-3
    assert close.mean() > 0.999
    report.compare("LayeredSplitForest.decision_function, 1e5 x 20, 10 members",
                   lambda: forest.decision_function(Xf), lambda: loop_forest_scores(forest, Xf),
                   "per-member keras + sklearn", repeat=3)
