import inspect
import pickle
import types

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, ClassifierMixin, clone
from sklearn.ensemble import RandomForestClassifier
from sklearn.exceptions import NotFittedError
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from tessil_ts_libs.deps.brenk.anomaly_detection.algorithms import contrast_draw_detector as mod
from tessil_ts_libs.deps.brenk.anomaly_detection.algorithms.contrast_draw_detector import NSA


def small_forest():
    return RandomForestClassifier(n_estimators=25, random_state=0)


class RecordingClassifier(ClassifierMixin, BaseEstimator):
    """Records what its fit receives; scores every row with the share of class 0 it saw."""

    calls = []

    def fit(self, X, y, **kwargs):
        RecordingClassifier.calls.append((X, y, kwargs))
        self.classes_ = np.unique(y)
        self.share_ = float(np.mean(np.asarray(y) == 0))
        return self

    def predict_proba(self, X):
        n = len(X)
        return np.column_stack([np.full(n, self.share_), np.full(n, 1 - self.share_)])


def reference_training_table(pos, ratio, delta):
    """The training table, built step by step with pandas and numpy's global generator."""
    n_neg = int(len(pos) * ratio)
    np.random.seed(0)
    neg = pd.DataFrame({c: np.random.uniform(low=pos[c].min() - delta * np.ptp(pos[c]),
                                             high=pos[c].max() + delta * np.ptp(pos[c]),
                                             size=n_neg) for c in pos.columns})
    pos = pos.copy()
    pos["class_label"] = 1
    neg["class_label"] = 0
    table = pd.concat([pos, neg], ignore_index=True, sort=True)
    return table.reindex(np.random.permutation(table.index))


@pytest.fixture(scope="module")
def two_clusters():
    """Two tight clusters on the diagonal; the off-diagonal corners hold no training rows."""
    rng = np.random.default_rng(4)
    a = rng.normal(loc=-3, scale=0.4, size=(400, 2))
    b = rng.normal(loc=3, scale=0.4, size=(400, 2))
    return np.vstack([a, b])


def test_class_shape():
    assert NSA.__module__ == mod.__name__
    assert NSA.__doc__ == "Anomaly detection using negative sample selection."
    assert str(inspect.signature(NSA)) == (
        "(scale=False, sample_ratio=0.1, sample_delta=0.0, "
        "base_model=RandomForestClassifier(random_state=42), anomaly_threshold=0.8, "
        "**fit_params)")
    for name in ("BaseEstimator", "StandardScaler", "np", "RandomForestClassifier", "pd"):
        assert hasattr(mod, name)
    model = NSA()
    assert model.scaler is None and not hasattr(model, "fit_params")
    assert not hasattr(model, "data_col")
    extra = NSA(True, 0.2, 0.1, small_forest(), 0.5, sample_weight=None)
    assert extra.fit_params == {"sample_weight": None}
    assert (extra.scale, extra.sample_ratio, extra.sample_delta, extra.anomaly_threshold) == (
        True, 0.2, 0.1, 0.5)


@pytest.mark.parametrize("rows, expected", [(100, 10), (105, 10), (10, 1), (19, 1)])
def test_negative_sample_count(rows, expected):
    pos = pd.DataFrame(np.random.default_rng(0).normal(size=(rows, 3)), columns=[0, 1, 2])
    table = NSA()._generate_training_samples(pos)
    assert (table["class_label"] == 0).sum() == expected
    assert (table["class_label"] == 1).sum() == rows
    assert list(table.columns) == [0, 1, 2, "class_label"]
    assert "class_label" in pos.columns  # the given table gains the label column


def test_too_few_rows_is_a_clear_error(two_clusters):
    model = NSA(scale=True, base_model=small_forest())
    with pytest.raises(ValueError, match=r"gives 0 for 9 rows with sample_ratio=0\.1"):
        model.fit(two_clusters[:9])
    assert model.scaler is None and not hasattr(model, "base_model_")
    with pytest.raises(ValueError, match="at least one is needed"):
        NSA(sample_ratio=-1).fit(two_clusters)


@pytest.mark.parametrize("delta, low, high", [(0.0, 2, 4), (0.5, 1, 5), (1.0, 0, 6)])
def test_negative_draws_stay_in_the_widened_range(delta, low, high):
    pos = pd.DataFrame({0: np.linspace(2, 4, 50), 1: np.linspace(-1, 1, 50)[::-1]})
    neg = NSA(sample_delta=delta)._get_neg_sample(pos, 2000)
    assert list(neg.columns) == [0, 1] and len(neg) == 2000
    assert neg[0].min() >= low and neg[0].max() < high
    assert neg[0].min() < low + 0.05 and neg[0].max() > high - 0.05


def test_negative_columns_are_independent_and_repeatable():
    pos = pd.DataFrame({0: np.linspace(0, 1, 30), 1: np.linspace(10, 20, 30)})
    model = NSA()
    neg = model._get_neg_sample(pos, 500)
    relative = np.column_stack([neg[0], (neg[1] - 10) / 10])
    # Not on the diagonal of the box: the two relative positions are unrelated.
    assert not np.allclose(relative[:, 0], relative[:, 1])
    assert abs(np.corrcoef(relative.T)[0, 1]) < 0.15
    np.random.seed(0)
    np.testing.assert_array_equal(neg[0], np.random.uniform(0, 1, 500))
    np.testing.assert_array_equal(neg[1], np.random.uniform(10, 20, 500))
    pd.testing.assert_frame_equal(model._get_neg_sample(pos, 500), neg)


@pytest.mark.parametrize("ratio, delta", [(0.1, 0.0), (0.5, 0.25)])
def test_training_table_matches_reference(ratio, delta):
    pos = pd.DataFrame(np.random.default_rng(8).normal(size=(60, 3)), columns=[0, 1, 2])
    expected = reference_training_table(pos, ratio, delta)
    table = NSA(sample_ratio=ratio, sample_delta=delta)._generate_training_samples(pos.copy())
    pd.testing.assert_frame_equal(table, expected)


def test_classifier_receives_feature_array_and_labels(two_clusters):
    RecordingClassifier.calls.clear()
    weights = np.ones(880)
    model = NSA(base_model=RecordingClassifier(), sample_weight=weights).fit(two_clusters)
    X, y, kwargs = RecordingClassifier.calls[-1]
    assert isinstance(X, np.ndarray) and X.dtype == np.float64 and X.shape == (880, 2)
    assert isinstance(y, pd.Series) and y.name == "class_label" and (y == 0).sum() == 80
    assert kwargs == {"sample_weight": weights} and kwargs["sample_weight"] is weights
    assert model.data_col == [0, 1]
    # A mapping that is not a dict is used as one; None is refused like `**None`.
    model.fit_params = types.MappingProxyType({"extra": 1})
    model.fit(two_clusters)
    assert RecordingClassifier.calls[-1][2] == {"extra": 1}
    model.fit_params = None
    with pytest.raises(TypeError, match=r"argument after \*\* must be a mapping, not NoneType"):
        model.fit(two_clusters)
    np.testing.assert_allclose(model.anomaly_score(two_clusters[:3]), [[80 / 880]] * 3)


def test_planted_anomaly_scores_high(two_clusters):
    model = NSA(sample_ratio=0.5, base_model=small_forest()).fit(two_clusters)
    probe = np.array([[-3.0, -3.0], [3.0, 3.0], [3.0, -3.0], [-3.0, 3.0]])
    scores = model.anomaly_score(probe)
    assert scores.shape == (4, 1) and scores.dtype == np.float64
    assert scores[:2].max() < 0.2 and scores[2:].min() > 0.8
    np.testing.assert_array_equal(model.predict(probe).ravel(), [1, 1, -1, -1])
    train_labels = model.predict(two_clusters)
    assert (train_labels == 1).mean() > 0.98


def test_default_classifier_is_never_fitted_in_place(two_clusters):
    first, second = NSA(), NSA()
    assert first.base_model is second.base_model
    first.fit(two_clusters)
    before = first.anomaly_score(two_clusters[:50])
    second.fit(two_clusters[::-1] * 3 + 1)
    np.testing.assert_array_equal(first.anomaly_score(two_clusters[:50]), before)
    assert not hasattr(first.base_model, "classes_")
    assert first.base_model_ is not second.base_model_
    assert isinstance(first.base_model_, RandomForestClassifier)


def test_fitting_twice_repeats_and_leaves_the_generator_in_a_fixed_state(two_clusters):
    model = NSA(base_model=small_forest())
    model.fit(two_clusters)
    after_first = np.random.random(3)
    scores = model.anomaly_score(two_clusters)
    np.random.seed(123)
    model.fit(two_clusters)
    np.testing.assert_array_equal(np.random.random(3), after_first)
    np.testing.assert_array_equal(model.anomaly_score(two_clusters), scores)


@pytest.mark.parametrize("threshold, scores, expected", [
    (0.8, [0.8, 0.79, 0.0, 1.0, 0.95], [-1, 1, 1, -1, -1]),
    (0.0, [0.0, 0.5, 1.0], [1, -1, -1]),
    (-1.0, [0.0, 0.01], [1, -1]),
    (1.5, [0.0, 1.0, 0.9], [1, 1, 1]),
])
def test_label_boundaries(threshold, scores, expected):
    model = NSA(anomaly_threshold=threshold)
    model.anomaly_score = lambda X: np.array(scores, dtype=float).reshape(-1, 1)
    labels = model.predict(None)
    assert labels.shape == (len(scores), 1) and labels.dtype == np.float64
    np.testing.assert_array_equal(labels.ravel(), expected)


def test_nan_score_stays_nan():
    model = NSA()
    model.anomaly_score = lambda X: np.array([[np.nan], [0.9]])
    labels = model.predict(None)
    assert np.isnan(labels[0, 0]) and labels[1, 0] == -1


def test_scaling(two_clusters):
    moved = two_clusters * [10.0, 0.01] + [5.0, -2.0]
    plain = NSA(scale=True, base_model=small_forest()).fit(two_clusters)
    scaled = NSA(scale=True, base_model=small_forest()).fit(moved)
    assert isinstance(scaled.scaler, StandardScaler)
    np.testing.assert_allclose(scaled.scaler.mean_, moved.mean(axis=0))
    # Standardised columns make the detector blind to the columns' units.
    np.testing.assert_array_equal(scaled.anomaly_score(moved), plain.anomaly_score(two_clusters))
    scaled.scale = False  # rows are now scored unscaled
    assert not np.array_equal(scaled.anomaly_score(moved), plain.anomaly_score(two_clusters))
    unscaled = NSA(base_model=small_forest())
    unscaled.scale = True  # switched on after construction: no scaler yet, scored unscaled
    unscaled.set_params(scale=False).fit(two_clusters)
    unscaled.scale = True
    assert unscaled.scaler is None
    np.testing.assert_array_equal(unscaled.anomaly_score(two_clusters),
                                  NSA(base_model=small_forest()).fit(two_clusters)
                                  .anomaly_score(two_clusters))


def test_input_forms_and_no_side_effects(two_clusters):
    X = two_clusters.copy()
    frame = pd.DataFrame(X, columns=["x", "y"])
    model = NSA(base_model=small_forest()).fit(frame)
    np.testing.assert_array_equal(X, two_clusters)
    assert list(frame.columns) == ["x", "y"]
    scores = model.anomaly_score(X)
    np.testing.assert_array_equal(model.anomaly_score(frame), scores)
    np.testing.assert_array_equal(model.decision_function(X), scores)
    np.testing.assert_array_equal(
        NSA(base_model=small_forest()).fit(X.astype(np.float32)).anomaly_score(X), scores)


def test_failures(two_clusters):
    with pytest.raises(AttributeError):
        NSA().fit([[1.0, 2.0]] * 20)
    with pytest.raises(NotFittedError):
        NSA().anomaly_score(two_clusters)
    model = NSA(base_model=small_forest()).fit(two_clusters)
    with pytest.raises(ValueError):
        model.anomaly_score(np.zeros((3, 3)))
    with pytest.raises(AttributeError):
        model.anomaly_score([[1.0, 2.0]])


def test_sklearn_protocol(two_clusters):
    model = NSA(sample_ratio=0.3, base_model=small_forest(), sample_weight=None)
    assert set(model.get_params(deep=False)) == {
        "scale", "sample_ratio", "sample_delta", "base_model", "anomaly_threshold"}
    assert repr(NSA(sample_ratio=0.3)) == "NSA(sample_ratio=0.3)"
    twin = clone(model)
    assert not hasattr(twin, "fit_params") and twin.sample_ratio == 0.3
    model.fit_params = {}
    model.fit(two_clusters)
    restored = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(restored.anomaly_score(two_clusters),
                                  model.anomaly_score(two_clusters))
    pipe = make_pipeline(StandardScaler(), NSA(base_model=small_forest())).fit(two_clusters)
    assert pipe.predict(two_clusters).shape == (800, 1)
    with pytest.raises(TypeError, match="takes from 1 to 6 positional arguments but 7"):
        NSA(1, 2, 3, 4, 5, 6)
