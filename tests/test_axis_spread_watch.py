import inspect
import pickle

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from sklearn.base import clone
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import MinMaxScaler

from tessil_ts_libs.deps.brenk.anomaly_detection.algorithms import axis_spread_watch as mod
from tessil_ts_libs.deps.brenk.anomaly_detection.algorithms.axis_spread_watch import (
    AnomalyAxisSpreadWatch,
)


@pytest.fixture(scope="module")
def normal_sample():
    rng = np.random.default_rng(7)
    mixing = rng.normal(size=(6, 6))
    train = rng.normal(size=(3000, 6)) @ mixing
    fresh = rng.normal(size=(20000, 6)) @ mixing
    return train, fresh, mixing


def hadamard_columns():
    """Eight rows whose centred, orthogonal columns have variances in ratio 4:2:1:1."""
    h = np.array([[1]])
    for _ in range(3):
        h = np.block([[h, h], [h, -h]])
    return h[:, 1:5] * np.sqrt([4.0, 2.0, 1.0, 1.0])


def test_class_shape():
    assert AnomalyAxisSpreadWatch.__module__ == mod.__name__
    assert AnomalyAxisSpreadWatch.__qualname__ == "AnomalyAxisSpreadWatch"
    assert AnomalyAxisSpreadWatch.__doc__ == "PCA based Anomaly"
    assert str(inspect.signature(AnomalyAxisSpreadWatch)) == (
        "(scale=True, variance_threshold=0.9, alpha=0.05)")
    fresh = AnomalyAxisSpreadWatch(False, 0.5, 0.01)
    assert (fresh.scale, fresh.variance_threshold, fresh.alpha) == (False, 0.5, 0.01)
    assert fresh.pca is None and fresh.scaler is None
    assert fresh.ucl == 0 and type(fresh.ucl) is int and fresh.ucl_chi2 == 0
    for name in ("BaseEstimator", "PCA", "StandardScaler", "np", "chi2"):
        assert hasattr(mod, name)


def test_fit_limits_and_t_squared_scale(normal_sample):
    train, _, _ = normal_sample
    model = AnomalyAxisSpreadWatch(alpha=0.05).fit(train)
    k, n = model.pca.n_components_, len(train)
    factor = k * (n - 1) / (n - k)
    assert model.ucl == pytest.approx(factor * stats.f.ppf(0.95, k, n - k), rel=1e-12)
    assert model.ucl_chi2 == pytest.approx(factor * stats.chi2.ppf(0.95, k), rel=1e-12)
    scores = model.anomaly_score(train)
    # T-squared over the training rows sums to k (n - 1) exactly.
    assert scores.mean() == pytest.approx(k * (n - 1) / n, rel=1e-9)
    expected = np.sum(model.pca.transform(model.scaler.transform(train)) ** 2
                      / model.pca.explained_variance_, axis=1)
    np.testing.assert_allclose(scores, expected, rtol=1e-12)
    np.testing.assert_array_equal(model.decision_function(train), scores)


def test_labels_planted_anomalies_and_false_alarm_rate(normal_sample):
    train, fresh, mixing = normal_sample
    model = AnomalyAxisSpreadWatch().fit(pd.DataFrame(train))
    labels = model.predict(fresh)
    assert labels.dtype == np.float64 and set(np.unique(labels)) <= {-1.0, 1.0}
    assert abs((labels == -1).mean() - 0.05) < 0.02
    planted = np.random.default_rng(1).normal(size=(20, 6)) @ mixing + 12 * mixing[0]
    assert (model.predict(planted) == -1).all()


def test_score_equal_to_limit_is_an_anomaly(normal_sample):
    train, fresh, _ = normal_sample
    model = AnomalyAxisSpreadWatch().fit(train)
    scores = model.anomaly_score(fresh[:3])
    model.ucl = float(scores[1])
    labels = model.predict(fresh[:3])
    assert labels[1] == -1.0
    np.testing.assert_array_equal(labels, np.where(scores >= scores[1], -1.0, 1.0))


@pytest.mark.parametrize("threshold, kept", [(0.0, 1), (0.5, 1), (0.75, 2), (0.8, 3), (0.9, 4)])
def test_component_count_is_inclusive(threshold, kept):
    X = hadamard_columns()
    np.testing.assert_allclose(
        np.cumsum(mod.PCA().fit(X).explained_variance_ratio_), [0.5, 0.75, 0.875, 1.0])
    model = AnomalyAxisSpreadWatch(scale=False, variance_threshold=threshold).fit(X)
    assert model.pca.n_components_ == kept
    assert model.scaler is None


def test_unreachable_threshold_raises_numpy_error(normal_sample):
    train, _, _ = normal_sample
    model = AnomalyAxisSpreadWatch(variance_threshold=1.5)
    with pytest.raises(ValueError):
        model.fit(train)
    assert model.pca is not None and model.ucl == 0


def test_as_many_components_as_rows_is_a_clear_error(monkeypatch):
    class EvenSplitPCA(mod.PCA):
        """Reports equal variance ratios, so every component is needed to reach 1.0."""

        def fit(self, X, y=None):
            super().fit(X)
            self.explained_variance_ratio_ = np.full(self.n_components_, 1 / self.n_components_)
            return self

    monkeypatch.setattr(mod, "PCA", EvenSplitPCA)
    X = np.array([[0.0, 1.0], [1.0, 0.0]])
    with pytest.raises(ValueError, match="as many as the 2 training rows"):
        AnomalyAxisSpreadWatch(scale=False, variance_threshold=1.0).fit(X)


@pytest.mark.parametrize("method", ["predict", "anomaly_score", "decision_function"])
def test_unfitted_model_asks_for_training(method):
    with pytest.raises(Exception, match=r"^Please train the model\.$"):
        getattr(AnomalyAxisSpreadWatch(), method)(np.zeros((2, 2)))


def test_set_params_contract(normal_sample):
    train, fresh, _ = normal_sample
    model = AnomalyAxisSpreadWatch().fit(train)
    pca = model.pca
    assert model.set_params(alpha=0.2, foo=1) is model
    assert model.alpha == 0.2 and not hasattr(model, "foo") and model.pca is pca
    with pytest.raises(TypeError):
        model.set_params(True)
    scaled = model.anomaly_score(fresh[:5])
    model.set_params(scale=False)  # scored unscaled from now on
    assert not np.allclose(model.anomaly_score(fresh[:5]), scaled)


def test_plain_list_has_no_astype():
    with pytest.raises(AttributeError):
        AnomalyAxisSpreadWatch().fit([[1.0, 2.0], [3.0, 4.0]])


def test_sklearn_protocol(normal_sample):
    train, fresh, _ = normal_sample
    model = AnomalyAxisSpreadWatch(variance_threshold=0.8).fit(train)
    assert model.get_params() == {"scale": True, "variance_threshold": 0.8, "alpha": 0.05}
    assert repr(model) == "AnomalyAxisSpreadWatch(variance_threshold=0.8)"
    twin = clone(model)
    assert twin.get_params() == model.get_params() and twin.pca is None
    restored = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(restored.anomaly_score(fresh), model.anomaly_score(fresh))
    pipe = make_pipeline(MinMaxScaler(), AnomalyAxisSpreadWatch()).fit(train)
    assert pipe.predict(fresh).shape == (len(fresh),)
    with pytest.raises(TypeError, match=r"__init__\(\) got an unexpected keyword argument 'x'"):
        AnomalyAxisSpreadWatch(x=1)
    with pytest.raises(TypeError, match="takes from 1 to 4 positional arguments but 5"):
        AnomalyAxisSpreadWatch(1, 2, 3, 4)


def test_methods_pickle_by_reference():
    fit = AnomalyAxisSpreadWatch.fit
    assert pickle.loads(pickle.dumps(fit)) is fit
    assert fit.__qualname__ == "AnomalyAxisSpreadWatch.fit" and fit.__module__ == mod.__name__
    assert str(inspect.signature(AnomalyAxisSpreadWatch().fit)) == "(X, y=None)"


@pytest.mark.parametrize("bad, message", [
    (np.array([[np.nan] * 6]), "NaN"),
    (np.array([[np.inf] * 6]), "infinity"),
    (np.zeros((2, 5)), "features"),
])
def test_invalid_rows_get_scikit_learns_errors(normal_sample, bad, message):
    model = AnomalyAxisSpreadWatch().fit(normal_sample[0])
    with pytest.raises(ValueError, match=message):
        model.anomaly_score(bad)


def test_scores_agree_across_input_forms(normal_sample):
    train, fresh, _ = normal_sample
    for scale in (True, False):
        model = AnomalyAxisSpreadWatch(scale=scale).fit(train)
        reference = model.anomaly_score(fresh[:200])
        for form in (np.asfortranarray(fresh[:200]), fresh[:200].astype(np.float32),
                     fresh[:200].astype(object)):
            np.testing.assert_allclose(model.anomaly_score(form), reference, rtol=1e-5)


@pytest.mark.parametrize("width", [5, 400])
def test_scaler_kept_from_a_fit_of_another_width_is_not_read_past_its_end(width):
    # Fit scaled on 3 columns, refit unscaled on `width` columns (the scaler stays), scale again.
    rng = np.random.default_rng(1)
    model = AnomalyAxisSpreadWatch().fit(rng.normal(size=(50, 3)))
    model.set_params(scale=False).fit(rng.normal(size=(width + 50, width)))
    model.set_params(scale=True)
    with pytest.raises(ValueError, match="features"):
        model.anomaly_score(rng.normal(size=(4, width)))


def exact_scores(model, X):
    """The score from the fitted scaler and PCA in extended precision (scikit-learn's own
    transform subtracts the projected mean after the product, which loses digits on offset
    data)."""
    L = np.longdouble
    Z = X.astype(L)
    if model.scale:
        Z = (Z - model.scaler.mean_.astype(L)) / model.scaler.scale_.astype(L)
    P = (Z - model.pca.mean_.astype(L)) @ model.pca.components_.T.astype(L)
    return np.sum(P ** 2 / model.pca.explained_variance_.astype(L), axis=1)


@pytest.mark.parametrize("scale, offset, spread, rows", [
    (True, 0.0, 1.0, 7),          # less than one row block
    (True, 0.0, 1.0, 20_001),     # many blocks over several threads, a short last block
    (True, 300.0, 0.1, 9_000),    # offset well above the spread: folding must not cancel digits
    (False, 300.0, 0.1, 9_000),
    (False, -3.0, 50.0, 4_097),
])
def test_scores_exact_to_twelve_digits(scale, offset, spread, rows):
    rng = np.random.default_rng(3)
    mixing = rng.normal(size=(7, 7))
    train = offset + spread * (rng.normal(size=(500, 7)) @ mixing)
    fresh = offset + spread * (rng.normal(size=(rows, 7)) @ mixing)
    model = AnomalyAxisSpreadWatch(scale=scale).fit(train)
    np.testing.assert_allclose(model.anomaly_score(fresh), exact_scores(model, fresh).astype(float),
                               rtol=1e-12)


def test_value_that_is_not_finite_deep_in_a_large_table_gets_scikit_learns_error(normal_sample):
    train, fresh, _ = normal_sample
    model = AnomalyAxisSpreadWatch().fit(train)
    bad = fresh.copy()
    bad[-3, 2] = np.nan
    with pytest.raises(ValueError, match="NaN"):
        model.anomaly_score(bad)
