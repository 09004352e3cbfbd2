"""Operator module tessil_ts_libs.mivo.stepdiff_blend_op: the blending forecaster as an
operator."""
import inspect

import jsonschema
import numpy as np
import pytest

import mivo.operators
from tessil_ts_libs.brenk.estimators.time_series.models import brenk_estimators
from tessil_ts_libs.mivo import stepdiff_blend_op as mod

Impl = mod._StepdiffBlendImpl

DEFAULTS = {
    "time_column": -1, "init_time_optimization": False, "data_transformation_scheme": None,
    "total_execution_time": 2, "execution_time_per_pipeline": 1, "dag_granularity": "default",
    "execution_platform": "spark_node_random_search", "n_leaders_for_ensemble": 5,
    "n_estimators_for_pred_interval": 30, "max_samples_for_pred_interval": 1.0,
    "multistep_prediction_strategy": None, "multistep_prediction_win": 1,
    "ensemble_type": "voting", "multivariate_column_encoding": False,
    "store_lookback_history": False, "n_jobs": -1, "look_ahead_fcolumns": [], "estimator": None,
}
NAMES = ["feature_columns", "target_columns", "lookback_win", "pred_win", *DEFAULTS]


class FakeForecaster:
    def __init__(self, **kw):
        self.kw = kw
        self.calls = []

    def fit(self, *args):
        self.calls.append(args)
        return "not the implementation"

    def predict(self, *args, **kw):
        return ("predict", args, kw)

    def predict_proba(self, *args, **kw):
        return ("predict_proba", args, kw)


@pytest.fixture
def fake(monkeypatch):
    monkeypatch.setattr(mod, "model_to_be_wrapped", FakeForecaster)


def test_wrapped_class():
    assert mod.model_to_be_wrapped is brenk_estimators.StepdiffBlend
    assert Impl.__bases__ == (object,)


def test_hyperparams_keep_the_arguments_in_order(fake):
    impl = Impl([0], [0], 10, 1)
    assert list(impl._hyperparams) == NAMES
    assert impl._hyperparams == {"feature_columns": [0], "target_columns": [0],
                                 "lookback_win": 10, "pred_win": 1, **DEFAULTS}
    assert type(impl._hyperparams["max_samples_for_pred_interval"]) is float
    # The wrapped forecaster gets a copy of the same entries, all by keyword.
    assert impl._wrapped_model.kw == impl._hyperparams
    assert list(impl._wrapped_model.kw) == NAMES
    # Every argument may be given by position.
    values = [[1], [2], 3, 4] + [f"v{i}" for i in range(18)]
    assert list(Impl(*values)._hyperparams.values()) == values


def test_shared_look_ahead_default(fake):
    a, b = Impl([0], [0], 5, 1), Impl([0], [0], 5, 1)
    shared = inspect.signature(Impl.__init__).parameters["look_ahead_fcolumns"].default
    assert a._wrapped_model.kw["look_ahead_fcolumns"] is shared
    assert b._wrapped_model.kw["look_ahead_fcolumns"] is shared
    schema_default = mod._hyperparams_schema["allOf"][0]["properties"]["look_ahead_fcolumns"]
    assert schema_default["default"] == [] and schema_default["default"] is not shared


def test_hyperparams_do_not_follow_the_wrapped_model(fake):
    impl = Impl([0], [0], 5, 1)
    impl._wrapped_model.kw["pred_win"] = 9
    assert impl._hyperparams["pred_win"] == 1


def test_forwarding(fake):
    impl = Impl([0], [0], 5, 1)
    X, y = [[1.0]], [2.0]
    assert impl.fit(X, y) is impl and impl._wrapped_model.calls == [(X, y)]
    assert impl.predict() == ("predict", (None,), {})
    assert impl.predict(X, prediction_type="sliding") == (
        "predict", (X,), {"prediction_type": "sliding"})
    assert impl.predict_proba() == ("predict_proba", (None,), {})
    assert impl.predict_proba(X) == ("predict_proba", (X,), {})


@pytest.mark.parametrize("call", [
    lambda impl: impl.fit([[1.0]]),
    lambda impl: impl.predict_proba([[1.0]], alpha=0.1),
    lambda impl: Impl([0], [0], 5),
    lambda impl: Impl([0], [0], 5, 1, horizon=3),
])
def test_wrong_calls_raise_type_error(fake, call):
    with pytest.raises(TypeError):
        call(Impl([0], [0], 5, 1))


def test_schema_contents():
    props = mod._hyperparams_schema["allOf"][0]["properties"]
    assert list(props) == NAMES
    for name in NAMES[:4]:
        assert "default" not in props[name]
    assert {k: props[k]["default"] for k in DEFAULTS} == DEFAULTS
    assert props["feature_columns"]["items"] == {"type": "integer", "minimum": 0}
    assert props["data_transformation_scheme"]["enum"][-1] is None
    assert len(props["dag_granularity"]["enum"]) == 13
    assert props["multistep_prediction_strategy"]["enum"] == [None, "recursive", "multioutput"]
    assert props["n_jobs"]["anyOf"] == [
        {"description": "Use all processors.", "enum": [-1]},
        {"description": "Number of CPU cores.", "type": "integer", "minimum": 1}]
    assert props["n_estimators_for_pred_interval"]["description"] == (
        "Number of estimators to used to estimate prediction intervals.")
    assert mod._input_fit_schema["required"] == ["X", "y"]
    assert list(mod._input_predict_schema) == ["type", "additionalProperties", "required",
                                               "properties"]
    assert mod._input_predict_proba_schema == mod._input_predict_schema
    assert mod._input_predict_proba_schema is not mod._input_predict_schema


@pytest.mark.parametrize("schema, call, valid", [
    ("_input_fit_schema", {"X": [[1.0]], "y": [1.0]}, True),
    ("_input_fit_schema", {"X": [[1.0]]}, False),
    ("_input_predict_schema", {"X": None}, True),
    ("_input_predict_proba_schema", {"X": None}, True),
    ("_input_predict_proba_schema", {"X": [[1.0]], "alpha": 1}, False),
])
def test_method_schemas(schema, call, valid):
    assert jsonschema.Draft4Validator(getattr(mod, schema)).is_valid(call) is valid


REQUIRED = {"feature_columns": [0, 1], "target_columns": [0], "lookback_win": 5, "pred_win": 1}


@pytest.mark.parametrize("change, valid", [
    ({}, True),
    ({"n_jobs": 4, "data_transformation_scheme": "log", "estimator": object()}, True),
    ({"look_ahead_fcolumns": None}, True),
    ({"n_jobs": 0}, False),
    ({"dag_granularity": "huge"}, False),
    ({"feature_columns": [-1]}, False),
    ({"max_samples_for_pred_interval": "all"}, False),
    ({"pred_win": 1.5}, False),
])
def test_hyperparameter_schema_decides(change, valid):
    validator = mivo.operators._Validator(mod._hyperparams_schema)
    assert validator.is_valid({**REQUIRED, **DEFAULTS, **change}) is valid
    assert not validator.is_valid({k: v for k, v in {**REQUIRED, **DEFAULTS}.items()
                                   if k != "lookback_win"})


def test_forecasts_a_table_through_the_operator():
    t = np.arange(160.0)
    X = np.c_[np.sin(t / 5) + 3, np.cos(t / 5) + 3]
    op = mod.StepdiffBlend(total_execution_time=1)
    with pytest.raises(ValueError, match="'feature_columns' is a required property"):
        op.fit(X, None)
    trained = op(**REQUIRED).fit(X[:150], None)
    assert type(trained.impl_instance) is Impl
    forecast = trained.predict()
    assert forecast.shape == (1, 1)
    assert abs(forecast[0, 0] - X[150, 0]) < 0.1
    bounds = trained.predict_proba()
    assert bounds.shape == (1, 2) and bounds[0, 0] <= forecast[0, 0] <= bounds[0, 1]
    assert trained.predict(X[:100], prediction_type="sliding").shape == (95, 1)


@pytest.mark.parametrize("settings, error, message", [
    ({"lookback_win": [5]}, TypeError, r"lookback_win must be an integer, got \[5\]"),
    ({"pred_win": [3]}, TypeError, r"pred_win must be an integer, got \[3\]"),
    ({"lookback_win": 2**63}, ValueError, "lookback_win must be a positive integer"),
    ({"target_columns": [2**63]}, ValueError,
     "target_columns position 9223372036854775808 is outside"),
    ({"feature_columns": [0, 2**63]}, ValueError,
     "feature_columns position 9223372036854775808 is outside"),
    ({"lookback_win": 2**62}, ValueError, "too few for lookback_win = 4611686018427387904"),
    ({"pred_win": 2**62}, ValueError, "too few for lookback_win = 5 and pred_win = 46116"),
])
def test_bad_settings_name_the_parameter_before_fitting(settings, error, message):
    X = np.c_[np.sin(np.arange(60.0) / 5), np.cos(np.arange(60.0) / 5)]
    impl = Impl(**{**REQUIRED, "total_execution_time": 1, **settings})
    with pytest.raises(error, match=message):
        impl.fit(X, None)
