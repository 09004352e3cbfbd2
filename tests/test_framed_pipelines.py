import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

from tessil_ts_libs.anomaly_detection.estimators.orlend_ts.relationship_ad import (
    _graph_lasso_ad,
    _single_var_sparse_net,
)
from tessil_ts_libs.anomaly_detection.estimators.orlend_ts.window_ad import (
    _base,
    _framed_axes,
    _framed_density,
)

FramedDensity = _framed_density.FramedDensity
FramedAxes = _framed_axes.FramedAxes
SingleVarSparseNet = _single_var_sparse_net.SingleVarSparseNet

ORDER = ["steps", "feature_columns", "target_columns", "lookback_win", "pred_win", "time_column",
         "store_lookback_history", "distance_metric", "observation_window", "scoring_method",
         "scoring_threshold"]

CASES = [
    (FramedDensity, _base.ExtendedBase,
     dict(lookback_win=100, pred_win=0, store_lookback_history=False,
          scoring_method="otsu_global_label", aggregate_ad_labels=True)),
    (FramedAxes, _base.Base,
     dict(lookback_win=150, pred_win=1, store_lookback_history=True,
          scoring_method="otsu_global_label")),
    (SingleVarSparseNet, _graph_lasso_ad.GraphLassoAD,
     dict(lookback_win=None, pred_win=0, store_lookback_history=True,
          scoring_method="otsu_label")),
]


@pytest.mark.parametrize("cls, base, expected", CASES)
def test_keywords_reach_the_base_in_order(monkeypatch, cls, base, expected):
    seen = []

    def spy(self, *args, **kwargs):
        seen.append((args, list(kwargs.items())))

    monkeypatch.setattr(base, "__init__", spy)
    instance = cls(extra=1, another="x")
    assert instance.__dict__ == {}
    (args, items), = seen
    names = [k for k, _ in items]
    own = ORDER + (["aggregate_ad_labels"] if "aggregate_ad_labels" in expected else [])
    assert args == () and names == own + ["extra", "another"]
    values = dict(items)
    for key, value in expected.items():
        assert values[key] == value and type(values[key]) is type(value)
    assert values["distance_metric"] == "mse" and values["scoring_threshold"] == 2
    assert values["observation_window"] == 10 and values["feature_columns"] is None
    assert values["steps"] is cls.__init__.__signature__.parameters["steps"].default


@pytest.mark.parametrize("cls, base, expected", CASES)
def test_default_steps_are_shared_and_named(cls, base, expected):
    a, b = cls(), cls()
    assert a.steps is b.steps
    first = "flatten" if cls is SingleVarSparseNet else "Flatten"
    assert [name for name, _ in a.steps][0] == first
    adapter = a.steps[1][1]
    assert type(adapter).__name__ == "BroadOutlierModel"
    assert isinstance(a, base)
    with pytest.raises(TypeError):
        cls(a.steps, [0])


def test_default_step_settings():
    lof = FramedDensity().steps[1][1]
    assert (lof.fit_function, lof.predict_function, lof.score_sign) == (
        "fit", "fit_predict_score", -1)
    assert lof.base_learner.get_params() == dict(n_neighbors=20, algorithm="auto", leaf_size=30,
                                                 metric="minkowski", p=2)
    pca = FramedAxes().steps[1][1]
    assert (pca.predict_function, pca.score_sign) == ("decision_function", 1)
    assert pca.base_learner.get_params() == dict(
        random_state=42, anomaly_score_option="reconstruction", n_components=0.9)
    ggm = SingleVarSparseNet().steps[1][1]
    assert ggm.predict_function == "predict" and ggm.base_learner.sliding_window_size == 0
    assert ggm.fit_function == "fit"


def test_pipeline_names(monkeypatch):
    assert FramedDensity().get_pipeline_name() == "WindowLOF"
    assert FramedAxes(steps=[]).get_pipeline_name() == "WindowPCA"
    assert not hasattr(SingleVarSparseNet, "get_pipeline_name")
    with pytest.raises(TypeError):
        FramedAxes().get_pipeline_name(1)
    monkeypatch.setattr(_framed_axes, "RANDOM_STATE", 7)
    assert FramedAxes().steps[1][1].base_learner.random_state == 42


def test_module_names_bound():
    for name in ("Base", "ExtendedBase", "Flatten", "ExtendedLocalOutlierFactor",
                 "BroadOutlierModel", "DataStationarizer", "LocalOutlierFactor", "np",
                 "PredictionTypes", "RANDOM_STATE"):
        assert hasattr(_framed_density, name)
    assert not hasattr(_single_var_sparse_net, "RANDOM_STATE")
    assert _framed_density.Base is _base.Base


@pytest.fixture(scope="module")
def series():
    rng = np.random.default_rng(0)
    t = np.arange(900)
    X = np.c_[np.sin(t / 10), np.cos(t / 10)] + 0.1 * rng.normal(size=(900, 2))
    test = X[600:].copy()
    test[[50, 150, 250], 0] += 3
    return X[:600], test, [50, 150, 250]


@pytest.mark.parametrize("cls, kwargs, offset", [
    (FramedDensity, dict(lookback_win=10), 9),  # no stored history: the first 9 rows have no window
    (FramedAxes, dict(lookback_win=10), 0),
    (SingleVarSparseNet, {}, 0),
])
def test_planted_anomalies_labelled_end_to_end(series, cls, kwargs, offset):
    train, test, rows = series
    model = cls(**kwargs).fit(train)
    scores, thresholds = model.anomaly_score(test, prediction_type="sliding")
    labels = model.predict(test, prediction_type="sliding")
    planted = [r - offset for r in rows]
    assert set(np.argsort(scores[:, 0])[-3:]) == set(planted)
    flagged = np.where(labels[:, 0] == -1)[0]
    assert set(planted) <= set(flagged) and len(flagged) <= 12
    assert (thresholds >= 2).all()


def test_clone_pickle_and_pipeline(series):
    train, test, _ = series
    model = FramedAxes(lookback_win=10, extra=3)
    copy = clone(model)
    assert copy.get_params()["lookback_win"] == 10 and copy.steps is not model.steps
    fitted = model.fit(train)
    again = pickle.loads(pickle.dumps(fitted))
    np.testing.assert_allclose(again.anomaly_score(test, prediction_type="sliding")[0],
                               fitted.anomaly_score(test, prediction_type="sliding")[0])
    pipe = Pipeline([("scale", StandardScaler()), ("ad", FramedDensity(lookback_win=10))])
    assert pipe.fit(train).predict(test).shape == (10, 1)


BAD_SETTINGS = [
    (dict(lookback_win=[5]), TypeError, r"lookback_win must be a number, got \[5\]"),
    (dict(lookback_win=object()), TypeError, "lookback_win must be a number, got <object"),
    (dict(lookback_win=2**63), ValueError,
     "lookback_win is longer than any table can be; got 9223372036854775808"),
    (dict(observation_window=[5]), TypeError, "observation_window must be a number"),
    (dict(observation_window=object()), TypeError, "observation_window must be a number"),
    (dict(feature_columns=[2**63]), ValueError,
     "feature_columns position 9223372036854775808 is outside the 2 columns"),
    (dict(target_columns=[0, 2**64]), ValueError,
     "target_columns position 18446744073709551616 is outside the 2 columns"),
]


@pytest.mark.parametrize("cls", [FramedDensity, FramedAxes, SingleVarSparseNet])
@pytest.mark.parametrize("settings, error, text", BAD_SETTINGS)
def test_settings_of_the_wrong_kind_are_named(series, cls, settings, error, text):
    train, test, _ = series
    model = cls(**{"lookback_win": 10, **settings})
    with pytest.raises(error, match=text):
        model.fit(train)
        model.anomaly_score(test, prediction_type="sliding")


@pytest.mark.parametrize("method", [
    lambda m, X, pt: m.anomaly_score(X, prediction_type=pt, return_threshold=False),
    lambda m, X, pt: m.predict(X, prediction_type=pt),
], ids=["anomaly_score", "predict"])
@pytest.mark.parametrize("prediction_type", ["sliding", "recent", "batch"])
def test_too_few_rows_to_score_without_stored_history_is_an_error(method, prediction_type):
    # FramedDensity keeps no training rows by default: a scored part shorter than one window
    # used to give no scores at all, as if it had been scored clean.
    t = np.arange(400.0)
    X = np.sin(t / 7)[:, None]
    model = FramedDensity().fit(X[:300])
    with pytest.raises(ValueError, match="Scoring needs at least 100 rows for a look-back window "
                                         r"of 100 .*store_lookback_history=False\); got 99"):
        method(model, X[300:399], prediction_type)
    assert method(model, X[300:], prediction_type).shape[0] >= 1
    kept = FramedDensity(store_lookback_history=True).fit(X[:300])
    assert method(kept, X[300:310], "sliding").shape == (10, 1)


@pytest.mark.parametrize("cls, rows", [(FramedDensity, 101), (FramedAxes, 151)])
def test_training_rows_needed_at_defaults_are_stated(cls, rows):
    X = np.sin(np.arange(rows) / 7.0)[:, None]
    with pytest.raises(ValueError, match=f"Training needs at least {rows} rows"):
        cls().fit(X[:-1])
    cls().fit(X)
    assert f"{rows} at the defaults" in cls.__doc__


@pytest.mark.parametrize("prediction_type", ["recent", "sliding"])
def test_a_short_clean_series_is_not_flooded_at_defaults(prediction_type):
    # 168 training rows make 19 windows of 150 rows: too few to hold any out, so the pipeline
    # calibrated on the windows the principal components were fitted on, which they reconstruct
    # almost exactly, and every later row of this clean monthly series was labelled.
    import statsmodels.api as sm

    months = sm.datasets.elnino.load_pandas().data.iloc[:20, 1:].to_numpy(float).reshape(-1, 1)
    model = FramedAxes().fit(months[:168])
    scores, thresholds = model.anomaly_score(months[168:], prediction_type=prediction_type)
    assert len(scores) == (10 if prediction_type == "recent" else 72)
    assert (scores > thresholds).mean() <= 0.1
    assert not hasattr(model, "_out_of_fold")
