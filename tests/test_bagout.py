import inspect
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.ensemble import RandomForestRegressor, _forest
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import MinMaxScaler

from tessil_ts_libs.deps.brenk.anomaly_detection.algorithms import bagout as mod
from tessil_ts_libs.deps.brenk.anomaly_detection.algorithms.bagout import Bagout

# The default regressor asks for its own out-of-bag score with only ten trees.
pytestmark = pytest.mark.filterwarnings("ignore:Some inputs do not have OOB scores")


def unsampled_rows(member, n):
    fn = _forest._generate_unsampled_indices
    if "sample_weight" in inspect.signature(fn).parameters:
        return fn(member.random_state, n, n, None)
    return fn(member.random_state, n, n)


# The error and score rules written row by row with numpy.
def reference_errors(ensemble, X, y):
    X = np.array(X, dtype=np.float32)
    n = y.shape[0]
    collected = [[] for _ in range(n)]
    for member in ensemble:
        rows = unsampled_rows(member, n)
        p = member.predict(X[rows, :], check_input=False)[:, np.newaxis]
        for k, r in enumerate(rows):
            collected[r].append(p[k])
    return np.array([np.sum((np.array(v) - y[r]) ** 2 / len(v)) for r, v in enumerate(collected)])


def reference_scores(model, X):
    X = np.asarray(X, dtype=np.float64)
    d = X.shape[1]
    columns = []
    for i in range(d):
        others = [j for j in range(d) if j != i]
        e = reference_errors(model._internal_trained_model[i], X[:, others], X[:, i])
        columns.append(list(model._internal_minmax_scaler_error[i].transform(e.reshape(-1, 1))))
    return np.array(columns).sum(axis=0) / d


@pytest.fixture(scope="module")
def related_columns():
    """Four columns, the last one a noisy sum of the first two."""
    rng = np.random.default_rng(11)
    X = rng.normal(size=(600, 4))
    X[:, 3] = X[:, 0] + X[:, 1] + 0.1 * rng.normal(size=600)
    return X


@pytest.fixture(scope="module")
def fitted(related_columns):
    return Bagout().fit(related_columns)


def small_forest(n_estimators, seed=0):
    return RandomForestRegressor(n_estimators=n_estimators, random_state=seed, min_samples_leaf=5)


def test_class_shape():
    assert Bagout.__module__ == mod.__name__ and Bagout.__doc__ == (
        "Anomaly detection using out-of-box estimators.")
    params = inspect.signature(Bagout).parameters
    assert list(params) == ["base_model", "anomaly_threshold"]
    default = params["base_model"].default
    assert isinstance(default, RandomForestRegressor)
    assert default.get_params() == RandomForestRegressor(
        random_state=42, oob_score=True, n_estimators=10, criterion="squared_error",
        max_features=0.333333, min_samples_leaf=30).get_params()
    assert params["anomaly_threshold"].default == 0.3
    for name in ("BaseEstimator", "clone", "np", "RandomForestRegressor",
                 "_generate_unsampled_indices", "pd", "MinMaxScaler"):
        assert hasattr(mod, name)
    assert mod._generate_unsampled_indices is _forest._generate_unsampled_indices


def test_shared_default_stays_unfitted(related_columns):
    a, b = Bagout(), Bagout(anomaly_threshold=0.5)
    assert a.base_model is b.base_model
    a.fit(related_columns)
    b.fit(related_columns[:300])
    assert not hasattr(a.base_model, "estimators_")
    assert a._internal_trained_model[0] is not a.base_model
    assert len(a._internal_trained_model) == len(a._internal_minmax_scaler_error) == 4


def test_scores_follow_the_row_by_row_rule(fitted, related_columns):
    np.testing.assert_allclose(fitted.anomaly_score(related_columns),
                               reference_scores(fitted, related_columns), rtol=1e-12, atol=1e-15)
    # Another row count draws other out-of-bag rows from the same seeds.
    part = related_columns[:250] * 1.1
    np.testing.assert_allclose(fitted.anomaly_score(part), reference_scores(fitted, part),
                               rtol=1e-12, atol=1e-15)


@pytest.mark.parametrize("n_estimators", [1, 3, 7])
def test_errors_are_bit_exact_with_divide_each_term(related_columns, n_estimators):
    model = Bagout(small_forest(n_estimators)).fit(related_columns)
    X, y = related_columns[:, [0, 1, 2]], related_columns[:, 3]
    errors = model._get_per_sample_bagout_error(3, X, y)
    expected = reference_errors(model._internal_trained_model[3], X, y)
    assert errors.dtype == np.float64 and errors.shape == (600,)
    np.testing.assert_array_equal(errors, expected)
    if n_estimators == 1:
        # Rows the single tree drew have no out-of-bag prediction and error 0.0.
        seen = np.ones(600, bool)
        seen[unsampled_rows(model._internal_trained_model[3].estimators_[0], 600)] = False
        assert seen.any() and (errors[seen] == 0.0).all() and (errors[~seen] > 0).all()


def test_training_table_reproduces_training_errors(fitted, related_columns):
    scores = fitted.anomaly_score(related_columns)
    assert scores.shape == (600, 1) and scores.dtype == np.float64
    assert scores.min() >= -1e-12 and scores.max() <= 1 + 1e-12
    X = related_columns
    for i, scaler in enumerate(fitted._internal_minmax_scaler_error):
        others = [j for j in range(4) if j != i]
        e = fitted._get_per_sample_bagout_error(i, X[:, others], X[:, i])
        assert e.min() == scaler.data_min_[0] and e.max() == scaler.data_max_[0]


def test_planted_anomaly_scores_high(fitted, related_columns):
    fresh = np.random.default_rng(5).normal(size=(400, 4))
    fresh[:, 3] = fresh[:, 0] + fresh[:, 1] + 0.1 * np.random.default_rng(6).normal(size=400)
    fresh[:20, 3] += 6.0  # the sum relation is broken in the first 20 rows
    scores = fitted.anomaly_score(fresh).ravel()
    labels = fitted.predict(fresh)
    assert labels.shape == (400, 1) and labels.dtype == np.float64
    assert set(np.unique(labels)) <= {-1.0, 1.0}
    assert scores[:20].min() > np.quantile(scores[20:], 0.95)
    assert (labels[:20] == -1).all() and (labels[20:] == 1).mean() > 0.9


@pytest.mark.parametrize("threshold, scores, expected", [
    (0.3, [0.3, 0.31, 0.0, 1.5], [1, -1, 1, -1]),
    (0.3, [-1.0, np.nan, -0.99], [-1, 1, 1]),
    (5.0, [-1.0, 4.9, 5.0, 5.1], [-1, 1, 1, -1]),
])
def test_label_boundaries(threshold, scores, expected):
    model = Bagout(anomaly_threshold=threshold)
    model.anomaly_score = lambda X: np.array(scores, dtype=float).reshape(-1, 1)
    labels = model.predict(None)
    assert labels.shape == (len(scores), 1) and labels.dtype == np.float64
    np.testing.assert_array_equal(labels.ravel(), expected)


def test_decision_function_and_dataframe_input(fitted, related_columns):
    frame = pd.DataFrame(related_columns, columns=list("abcd"))
    scores = fitted.anomaly_score(related_columns)
    np.testing.assert_array_equal(fitted.anomaly_score(frame), scores)
    np.testing.assert_array_equal(fitted.decision_function(related_columns), scores)
    refit = Bagout().fit(frame)
    np.testing.assert_array_equal(refit.anomaly_score(frame), scores)


def test_two_columns_and_integer_table():
    rng = np.random.default_rng(2)
    X = rng.integers(0, 50, size=(300, 2))
    X[:, 1] = X[:, 0] * 2 + rng.integers(0, 3, size=300)
    model = Bagout(small_forest(4)).fit(X)
    assert [m.n_features_in_ for m in model._internal_trained_model] == [1, 1]
    np.testing.assert_allclose(model.anomaly_score(X), reference_scores(model, X), rtol=1e-12)


def test_refit_replaces_fitted_state(related_columns):
    model = Bagout(small_forest(3)).fit(related_columns)
    first = model._internal_trained_model
    model.fit(related_columns[:, :3])
    assert model._internal_trained_model is not first
    assert len(model._internal_trained_model) == 3


def test_old_and_new_unsampled_index_signatures(monkeypatch, related_columns):
    model = Bagout(small_forest(3)).fit(related_columns)
    expected = model.anomaly_score(related_columns)
    real = _forest._generate_unsampled_indices
    weights_seen = []

    def with_weights(random_state, n_samples, n_samples_bootstrap, sample_weight):
        weights_seen.append(sample_weight)
        return real(random_state, n_samples, n_samples_bootstrap, None)

    def classic(random_state, n_samples, n_samples_bootstrap):
        return real(random_state, n_samples, n_samples_bootstrap, None)

    for fn in (with_weights, classic):
        monkeypatch.setattr(mod, "_generate_unsampled_indices", fn)
        np.testing.assert_array_equal(model.anomaly_score(related_columns), expected)
    assert weights_seen and all(w is None for w in weights_seen)


def test_out_of_range_rows_are_refused(monkeypatch, related_columns):
    model = Bagout(small_forest(2)).fit(related_columns)
    X, y = related_columns[:, :3], related_columns[:, 3]
    # Rows the table has (numpy would even take -1) but the target does not.
    for rows in ([0, -1], [0, 599]):
        monkeypatch.setattr(mod, "_generate_unsampled_indices",
                            lambda rs, n, nb, sample_weight=None: np.array(rows))
        with pytest.raises(ValueError, match="outside the 599 rows"):
            model._get_per_sample_bagout_error(3, X, y[:599])


def test_failures(fitted, related_columns):
    with pytest.raises(AttributeError):
        Bagout().anomaly_score(related_columns)
    with pytest.raises(AttributeError):
        Bagout().predict(related_columns)
    single = Bagout()
    with pytest.raises(ValueError):
        single.fit(related_columns[:, :1])
    assert len(single._internal_trained_model) == 1 and single._internal_minmax_scaler_error == []
    with pytest.raises(ValueError, match="at least two columns"):
        Bagout().fit(np.zeros((10, 0)))
    with pytest.raises(ValueError, match="X has 3 features, but Bagout is expecting 4"):
        fitted.anomaly_score(related_columns[:, :3])
    with pytest.raises(AttributeError):
        Bagout().fit([[1.0, 2.0], [3.0, 4.0]])
    with pytest.raises(AttributeError):
        fitted.anomaly_score([[1.0, 2.0, 3.0, 4.0]])


def test_sklearn_protocol(fitted, related_columns):
    model = Bagout(anomaly_threshold=0.4)
    assert model.get_params()["anomaly_threshold"] == 0.4
    assert model.get_params()["base_model"] is Bagout().base_model
    assert repr(Bagout()) == "Bagout()"
    twin = clone(fitted)
    assert not hasattr(twin, "_internal_trained_model")
    assert twin.base_model is not fitted.base_model  # clone copies its parameters
    restored = pickle.loads(pickle.dumps(fitted))
    np.testing.assert_array_equal(restored.anomaly_score(related_columns),
                                  fitted.anomaly_score(related_columns))
    pipe = make_pipeline(MinMaxScaler(), Bagout(small_forest(3))).fit(related_columns)
    labels = pipe.predict(related_columns)
    assert labels.shape == (600, 1)
    with pytest.raises(TypeError, match=r"__init__\(\) got an unexpected keyword argument 'x'"):
        Bagout(x=1)
    assert str(inspect.signature(Bagout()._get_per_sample_bagout_error)) == (
        "(feature_index, X, y)")
