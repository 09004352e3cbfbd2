"""The window-, relationship- and reconstruction-based family runners, with the pipeline
collections replaced by fakes that record how they are called."""
import numpy as np
import pandas as pd
import pytest

from tessil_ts_libs.deps.brenk.time_series import series_outlier_runner as sor

Scoring = sor.AnomalyScoringAlgorithmType
Pred = sor.AnomalyScoringPredictionType
Window = sor.WindowADAlgorithmType
Reconstruct = sor.ReconstructADAlgorithmType

RESULT_KEYS = ["run_time", "anomaly_score", "anomaly_threshold", "predictions", "lookback_win",
               "timestamps", "model_summary", "num_pipelines_explored",
               "num_pipelines_finished"]


def tables(n_train=30, n_test=10, same=False):
    n = n_train if same else n_train + n_test
    i = np.arange(n, dtype=float)
    full = pd.DataFrame({"time": pd.date_range("2024-05-01", periods=n, freq="1min"),
                         "a": np.sin(i), "b": np.cos(i) + i})
    if same:
        return full.copy(), full.copy()
    return full.iloc[:n_train].copy(), full.iloc[n_train:].copy()


class Step:
    def __init__(self, text):
        self.text = text
        self.feature_columns = "untouched"

    def __repr__(self):
        return self.text

    def __str__(self):
        return self.text


class FakePipeline:
    n_scores = 4
    fit_error = None

    def __init__(self, steps):
        self.steps = steps
        self.feature_columns = "untouched"
        self.calls = []

    def fit(self, X):
        self.calls.append(("fit", X))
        if self.fit_error is not None:
            raise self.fit_error

    def predict(self, X, prediction_type=None):
        self.calls.append(("predict", X, prediction_type))
        return -np.ones(self.n_scores)

    def set_anomaly_scoring_params(self, **kwargs):
        self.calls.append(("set_anomaly_scoring_params", kwargs))

    def anomaly_score(self, X, return_threshold=None, prediction_type=None):
        self.calls.append(("anomaly_score", X, return_threshold, prediction_type))
        scores = np.linspace(0, 1, self.n_scores)
        return (scores, np.full(self.n_scores, 0.5)) if return_threshold else scores


class Collection:
    def __init__(self):
        self.calls = []
        self.pipelines = []
        self.steps = None

    def __call__(self, **kwargs):
        self.calls.append(kwargs)
        steps = self.steps or [("first", Step("First()")), ("model", Step("Model()"))]
        pipeline = FakePipeline(list(steps))
        self.pipelines.append(pipeline)
        return pipeline

    @property
    def pipeline(self):
        (p,) = self.pipelines
        return p


class Stationarizer:
    built = []
    keep = 0

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        Stationarizer.built.append(self)

    def fit_transform(self, X, y=None):
        return np.asarray(X)[self.keep:] * 10.0


@pytest.fixture
def collections(monkeypatch):
    FakePipeline.n_scores, FakePipeline.fit_error = 4, None
    Stationarizer.built, Stationarizer.keep = [], 0
    out = {name: Collection() for name in ("window", "relationship", "reconstruct")}
    monkeypatch.setattr(sor, "get_windowad_anomaly_estimator", out["window"])
    monkeypatch.setattr(sor, "get_relationshipad_anomaly_estimator", out["relationship"])
    monkeypatch.setattr(sor, "get_reconstructad_anomaly_estimator", out["reconstruct"])
    monkeypatch.setattr(sor, "DataStationarizer", Stationarizer)
    return out


def window(train, test, features=("a", "b"), targets=("b",), **kwargs):
    return sor.run_timeseries_windowad(train, test, "time", list(features), list(targets),
                                       **kwargs)


def relationship(train, test, features=("a", "b"), targets=("b",), **kwargs):
    kwargs.setdefault("time_column", "time")
    return sor.run_timeseries_relationshipAD(train, test, list(features), list(targets), **kwargs)


def reconstruct(train, test, features=("a", "b"), targets=("b",), **kwargs):
    kwargs.setdefault("time_column", "time")
    return sor.run_timeseries_reconstructAD(train, test, list(features), list(targets), **kwargs)


# ---------------------------------------------------------------------------------------------
# Window-based family


def test_window_defaults(collections):
    train, test = tables()
    before = train.copy(), test.copy()
    out = window(train, test, lookback_win=3)
    (call,) = collections["window"].calls
    assert call == {"anomaly_estimator": Window.ISOLATION_FOREST.value, "lookback_win": 3,
                    "target_columns": [1], "time_column": 0,
                    "scoring_method": Scoring.CHISQUARE.value, "observation_window": 10,
                    "scoring_threshold": 10}
    assert list(call)[0] == "anomaly_estimator"
    pipeline = collections["window"].pipeline
    assert pipeline.lookback_win == 3
    names = [c[0] for c in pipeline.calls]
    assert names == ["fit", "predict", "set_anomaly_scoring_params", "anomaly_score"]
    assert pipeline.calls[1][2] == Pred.RECENT.value
    assert pipeline.calls[2][1] == {"scoring_method": Scoring.CHISQUARE.value,
                                    "scoring_threshold": 10}
    assert pipeline.calls[3][2:] == (True, Pred.RECENT.value)
    assert Stationarizer.built == []
    assert list(out) == RESULT_KEYS
    assert out["model_summary"] == "[('first',First()),('model',Model()),]"
    assert (out["num_pipelines_explored"], out["num_pipelines_finished"]) == (1, 1)
    pd.testing.assert_frame_equal(train, before[0])
    pd.testing.assert_frame_equal(test, before[1])


@pytest.mark.parametrize("features, targets, width", [(["a"], ["a"], 1), (["a", "b"], ["b"], 2)])
def test_window_arrays_hold_the_feature_columns(collections, features, targets, width):
    window(*tables(30, 10), features=features, targets=targets)
    pipeline = collections["window"].pipeline
    assert pipeline.calls[0][1].shape == (30, width)
    assert pipeline.calls[1][1].shape == (10, width)


def test_window_target_outside_the_features(collections):
    with pytest.raises(ValueError):
        window(*tables(), features=["a"], targets=["b"])
    assert collections["window"].calls == []


@pytest.mark.parametrize("keep, fitted_rows", [(1, 30), (2, 29), (0, 30)])
def test_window_stationarity_step(collections, keep, fitted_rows):
    Stationarizer.keep = keep
    train, test = tables(30, 10)
    window(train, test, prediction_type=Pred.BATCH)
    (st,) = Stationarizer.built
    assert st.kwargs == {"feature_columns": [0, 1], "target_columns": [1]}
    fitted = collections["window"].pipeline.calls[0][1]
    assert fitted.shape == (fitted_rows, 2)
    if keep:
        np.testing.assert_allclose(fitted[0], fitted[1])
        np.testing.assert_allclose(fitted[1:], train[["a", "b"]].to_numpy()[keep:] * 10.0)
    else:
        np.testing.assert_allclose(fitted, train[["a", "b"]].to_numpy())


def test_window_without_stationarity(collections):
    Stationarizer.keep = 3
    window(*tables(), prediction_type=Pred.BATCH, data_stationarizer=False)
    assert Stationarizer.built == []


def test_window_without_thresholds(collections):
    out = window(*tables(), return_threshold=False)
    assert "anomaly_threshold" not in out
    np.testing.assert_allclose(out["anomaly_score"], np.linspace(0, 1, 4))
    assert len(out["timestamps"]) == 4


def test_window_timestamps_belong_to_the_scored_rows(collections):
    train, test = tables(30, 10)
    FakePipeline.n_scores = 6
    out = window(train, test)
    assert list(out["timestamps"]) == list(test["time"].astype(str).iloc[-6:])
    out = window(train, test, prediction_type=Pred.BATCH, data_stationarizer=False)
    assert list(out["timestamps"]) == list(train["time"].astype(str).iloc[-6:])


def test_window_batch_split_stamps_the_last_rows(collections):
    FakePipeline.n_scores = 10
    train, test = tables(300, same=True)
    out = window(train, test)
    assert list(out["timestamps"]) == list(train["time"].astype(str).iloc[290:])


# ---------------------------------------------------------------------------------------------
# Relationship-based family


def test_relationship_requires_iid(collections):
    out = sor.run_timeseries_relationshipAD(None, None, None, None,
                                            scoring_method=Scoring.CHISQUARE)
    assert out == {"error": "RelationshipAD requires Anomaly Scoring Method to be IID"}
    assert collections["relationship"].calls == []


def test_relationship_defaults(collections):
    out = relationship(*tables(), lookback_win=2)
    (call,) = collections["relationship"].calls
    assert list(call) == ["feature_columns", "anomaly_estimator", "lookback_win",
                          "target_columns", "time_column", "scoring_method",
                          "observation_window", "scoring_threshold"]
    assert call["feature_columns"] == ["a", "b"] and call["target_columns"] == [1]
    assert call["anomaly_estimator"] == sor.RelationshipADAlgorithmType.GMM_L1.value
    assert call["scoring_method"] == Scoring.IID.value
    assert (call["observation_window"], call["scoring_threshold"], call["time_column"]) == (
        10, 10, 0)
    pipeline = collections["relationship"].pipeline
    assert pipeline.feature_columns == [0, 1]
    assert pipeline.steps[0][1].feature_columns is pipeline.feature_columns
    assert pipeline.calls[1][2] == Pred.RECENT.value
    assert list(out) == RESULT_KEYS


def test_relationship_batch_prediction(collections):
    FakePipeline.n_scores = 10
    train, test = tables(300, 100)
    out = relationship(train, test, prediction_type=Pred.BATCH)
    pipeline = collections["relationship"].pipeline
    assert pipeline.calls[1][1] is None and pipeline.calls[3][1] is None
    assert list(out["timestamps"]) == list(train["time"].astype(str).iloc[290:])


@pytest.mark.parametrize("kwargs, error", [
    ({"features": ["a"], "targets": ["b"]}, ValueError),
    ({"time_column": None}, KeyError),
])
def test_relationship_bad_columns(collections, kwargs, error):
    with pytest.raises(error):
        relationship(*tables(), **kwargs)
    assert collections["relationship"].calls == []


BAD_SETTINGS = [
    ("observation_window", [5], TypeError),
    ("lookback_win", [5], TypeError),
    ("observation_window", object(), TypeError),
    ("lookback_win", object(), TypeError),
    ("scoring_threshold", [10], TypeError),
    ("lookback_win", 2**63, ValueError),
    ("observation_window", 2**63, ValueError),
    ("lookback_win", 2.5, ValueError),
    ("observation_window", 0, ValueError),
]


@pytest.mark.parametrize("family", ["window", "relationship"])
@pytest.mark.parametrize("name, value, error", BAD_SETTINGS,
                         ids=[f"{n}={type(v).__name__}" for n, v, _ in BAD_SETTINGS])
def test_settings_no_pipeline_can_take_are_named(collections, family, name, value, error):
    # Lists and objects used to reach the pipelines and leak the binding's "Unable to cast
    # Python instance" text; 2**63 was cast to a window length by undefined behaviour.
    run = window if family == "window" else relationship
    with pytest.raises(error, match=name):
        run(*tables(), **{name: value})
    assert collections[family].calls == []


# ---------------------------------------------------------------------------------------------
# Reconstruction-based family


def test_reconstruct_defaults_and_summary(collections):
    out = reconstruct(*tables())
    (call,) = collections["reconstruct"].calls
    assert list(call) == ["feature_columns", "anomaly_estimator", "lookback_win",
                          "target_columns", "time_column", "scoring_method",
                          "observation_window", "scoring_threshold", "store_lookback_history"]
    assert (call["feature_columns"], call["target_columns"]) == ([0, 1], [1])
    assert call["anomaly_estimator"] == Reconstruct.DNN_AE.value
    assert call["scoring_method"] == Scoring.CHISQUARE.value
    assert call["store_lookback_history"] is True
    pipeline = collections["reconstruct"].pipeline
    assert pipeline.feature_columns == "untouched"  # the last step is not a sequence model
    assert out["model_summary"] == "[('first',First()),('model','Model()'),]"
    assert list(out) == RESULT_KEYS


def test_reconstruct_sequence_model_gets_the_feature_positions(collections, monkeypatch):
    class Sequence(Step):
        pass

    monkeypatch.setattr(sor, "NMT_anomaly", Sequence)
    collections["reconstruct"].steps = [("first", Step("F()")), ("seq", Sequence("S()"))]
    reconstruct(*tables())
    pipeline = collections["reconstruct"].pipeline
    assert pipeline.feature_columns == [0, 1]
    assert pipeline.steps[0][1].feature_columns is pipeline.feature_columns


def test_reconstruct_cnn_fit_failure(collections):
    FakePipeline.fit_error = ValueError("kernel larger than input")
    message = "^Lookback window not compatible with input dim of CNN$"
    with pytest.raises(Exception, match=message) as info:
        reconstruct(*tables(), anomaly_estimator=Reconstruct.CNN)
    assert type(info.value) is Exception
    assert isinstance(info.value.__context__, ValueError)
    with pytest.raises(ValueError, match="kernel larger than input"):
        reconstruct(*tables())


def test_reconstruct_contextual_timestamps(collections):
    FakePipeline.n_scores = 150
    train, test = tables(300, 100)
    out = reconstruct(train, test, scoring_method=Scoring.CONTEXTUAL_ANOMALY)
    expected = list(pd.concat([train, test])["time"].astype(str).iloc[-150:])
    assert list(out["timestamps"]) == expected
    out = reconstruct(train, test, scoring_method=Scoring.CONTEXTUAL_ANOMALY,
                      prediction_type=Pred.BATCH)
    assert list(out["timestamps"]) == list(train["time"].astype(str).iloc[-150:])


def test_reconstruct_single_step_pipeline(collections):
    collections["reconstruct"].steps = [("only", Step("Only()"))]
    with pytest.raises(IndexError):
        reconstruct(*tables())


def test_scored_rows_without_a_time_column(collections):
    train, test = tables()
    with pytest.raises(ValueError, match="no time column 'time'"):
        window(train, test.drop(columns="time"))


@pytest.mark.parametrize("fn, n, default", [
    ("run_timeseries_windowad", 13, ("anomaly_estimator", Window.ISOLATION_FOREST)),
    ("run_timeseries_relationshipAD", 12, ("scoring_method", Scoring.IID)),
    ("run_timeseries_reconstructAD", 12, ("anomaly_estimator", Reconstruct.DNN_AE)),
])
def test_signatures(fn, n, default):
    import inspect
    params = inspect.signature(getattr(sor, fn)).parameters
    assert len(params) == n
    assert params[default[0]].default is default[1]
    assert getattr(sor, fn).__doc__.startswith("Runs ")
