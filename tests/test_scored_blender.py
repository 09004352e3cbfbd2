import numpy as np
import pytest
from sklearn.base import BaseEstimator, clone
from sklearn.ensemble import IsolationForest
from sklearn.exceptions import NotFittedError
from sklearn.svm import OneClassSVM

from tessil_ts_libs.deps.brenk.anomaly_detection.algorithms import scored_blender as mod
from tessil_ts_libs.deps.brenk.anomaly_detection.algorithms.scored_blender import ScoredBlender


class Column(BaseEstimator):
    """Member whose score of a row is one of its columns."""

    def __init__(self, column=0):
        self.column = column

    def fit(self, X, y=None):
        self.fitted_ = True
        return self

    def anomaly_score(self, X):
        return X[:, self.column].astype(float)


def members(*columns):
    return [[f"c{c}", Column(c)] for c in columns]


def test_default_members():
    a, b = ScoredBlender(), ScoredBlender()
    assert a.base_models is b.base_models
    assert [m[0] for m in a.base_models] == [
        "IsolationForest", "OneClassSVM", "AnomalyEnsembler", "NearestNeighborAnomalyModel"]
    models = [m[1] for m in a.base_models]
    assert all(type(m).__name__ == "BroadOutlierModel" for m in models)
    assert isinstance(models[0].base_learner, IsolationForest)
    assert models[0].base_learner.random_state == 42
    assert isinstance(models[1].base_learner, OneClassSVM)
    assert [m.predict_function for m in models] == [
        "decision_function", "decision_function", "decision_function", "anomaly_score"]
    # Every member's score grows with anomaly.
    assert [m.score_sign for m in models] == [-1, -1, 1, 1]
    assert mod.RANDOM_STATE == 42


def test_planted_rows_score_highest_with_the_default_members():
    rng = np.random.default_rng(4)
    X = rng.normal(size=(300, 3))
    X[[20, 120, 220]] += 7
    blender = ScoredBlender().fit(X)
    scores = blender.anomaly_score(X)
    assert isinstance(scores, list) and len(scores) == 300
    assert all(isinstance(s, np.ndarray) and s.shape == (1,) for s in scores)
    flat = np.array(scores)[:, 0]
    assert set(np.argsort(flat)[-3:]) == {20, 120, 220}
    assert blender.predict(X) is None


def test_fitting_a_default_blender_leaves_the_shared_members_unfitted():
    X = np.random.default_rng(0).normal(size=(60, 2))
    blender = ScoredBlender().fit(X)
    assert not any(hasattr(m[1], "base_learner_") for m in blender.base_models)
    assert all(hasattr(m[1], "base_learner_") for m in blender.base_models_)


def test_weights_on_a_small_case():
    X = np.array([[0., 9.], [1., 1.], [2., 2.], [3., 3.], [4., 4.], [5., 0.]])
    blender = ScoredBlender(base_models=members(0, 1), N=2).fit(X)
    # Member 0 leaves out rows 4 and 5, member 1 rows 0 and 4 (its two largest scores).
    normal0, normal1 = X[[0, 1, 2, 3]], X[[1, 2, 3, 5]]
    spread = [np.abs(r - r.mean()).mean() for r in (normal0, normal1)]
    assert spread[0] > spread[1]
    np.testing.assert_allclose(blender.SSE_Score_, [[1.0], [0.0]])
    got = np.array(blender.anomaly_score(X))[:, 0]
    np.testing.assert_allclose(got, X[:, 0] * 1.0 / 2)


def test_weights_scale_between_three_members():
    rng = np.random.default_rng(2)
    X = rng.normal(size=(50, 3)) * [1.0, 1.0, 1.0]
    blender = ScoredBlender(base_models=members(0, 1, 2), N=5).fit(X)
    w = blender.SSE_Score_.ravel()
    assert w.shape == (3,) and w.min() == 0.0 and w.max() == 1.0
    expected = (X * w).sum(axis=1) / 3
    np.testing.assert_allclose(np.array(blender.anomaly_score(X))[:, 0], expected)


def test_caller_members_are_fitted_in_place_and_y_is_ignored():
    given = members(0, 1)
    X = np.random.default_rng(1).normal(size=(30, 2))
    a = ScoredBlender(base_models=given).fit(X)
    assert all(m[1].fitted_ for m in given)
    b = ScoredBlender(base_models=members(0, 1)).fit(X, np.ones(30))
    np.testing.assert_allclose(a.SSE_Score_, b.SSE_Score_)


@pytest.mark.parametrize("case", ["one member", "equal spreads"])
def test_zero_weights_give_zero_scores(case):
    X = np.random.default_rng(3).normal(size=(20, 2))
    base = members(0) if case == "one member" else members(0, 0)
    blender = ScoredBlender(base_models=base).fit(X)
    assert np.all(blender.SSE_Score_ == 0)
    assert np.all(np.array(blender.anomaly_score(X)) == 0)


def test_no_normal_rows_gives_nan_weights():
    X = np.arange(10.0).reshape(5, 2)
    with pytest.warns(RuntimeWarning):
        blender = ScoredBlender(base_models=members(0), N=5).fit(X)
    assert np.isnan(blender.SSE_Score_).all()
    assert np.isnan(np.array(blender.anomaly_score(X))).all()


def test_errors():
    X = np.arange(8.0).reshape(4, 2)
    with pytest.raises(IndexError):
        ScoredBlender(base_models=members(0), N=5).fit(X)
    with pytest.raises(ValueError):
        ScoredBlender(base_models=[]).fit(X)
    with pytest.raises(NotFittedError):
        ScoredBlender(base_models=members(0)).anomaly_score(X)
    with pytest.raises(TypeError):
        ScoredBlender(members(0), 5, 1)


def test_clone_copies_the_members():
    blender = ScoredBlender(base_models=members(0, 1), N=3)
    copy = clone(blender)
    assert copy.base_models is not blender.base_models
    assert copy.get_params()["N"] == 3


def regression_outlier_table(seed):
    """A 75-row, 4-column table built like the classic regression-outlier benchmark: 10 bad
    leverage rows clustered far out with a large response, 4 good leverage rows, 61 regular
    rows; z-scored."""
    rng = np.random.default_rng(seed)
    bad = np.c_[rng.normal(10.5, 0.6, 10), rng.normal(19.5, 1.0, 10), rng.normal(28, 1.2, 10),
                rng.normal(10, 0.2, 10)]
    good = np.c_[rng.normal(11.5, 1.0, 4), rng.normal(28, 6, 4), rng.normal(34, 2, 4),
                 rng.normal(-0.3, 0.3, 4)]
    regular = np.c_[rng.uniform(0, 3.5, (61, 3)), rng.normal(0, 0.6, 61)]
    X = np.r_[bad, good, regular]
    return (X - X.mean(0)) / X.std(0)


@pytest.mark.parametrize("seed, agree", [(2, True), (3, True), (0, False), (4, False)])
def test_members_that_leave_out_the_same_rows_get_weight_zero(seed, agree):
    # A member's spread depends only on which rows it leaves out: when the four default
    # members leave out the same N rows, their spreads are equal, every weight is 0 and the
    # blended score is one constant.  That is the weighting rule itself, checked here against
    # numpy.
    X = regression_outlier_table(seed)
    blender = ScoredBlender().fit(X)
    spreads, left_out = [], []
    for _, model in blender.base_models_:
        s = np.asarray(model.anomaly_score(X)).ravel()
        cut = s[s.argsort()[-blender.N]]
        normal = X[s < cut]
        spreads.append(np.mean(np.abs(normal - np.mean(normal))))
        left_out.append(frozenset(np.flatnonzero(s >= cut)))
    spreads = np.array(spreads)
    span = spreads.max() - spreads.min()
    expected = (spreads - spreads.min()) / span if span > 0 else np.zeros(4)
    np.testing.assert_allclose(blender.SSE_Score_.ravel(), expected, atol=1e-12)
    scores = np.ravel(blender.anomaly_score(X))
    assert (len(set(left_out)) == 1) is agree
    assert (np.unique(scores).size == 1) is agree
