"""Operator module tessil_ts_libs.mivo.broad_outlier_model: the score adapter as an operator."""
import jsonschema
import numpy as np
import pytest
from sklearn.ensemble import IsolationForest
from sklearn.neighbors import LocalOutlierFactor

import mivo.operators
from tessil_ts_libs.deps.brenk.anomaly_detection.broad_outlier_model import (
    BroadOutlierModel as Adapter,
)
from tessil_ts_libs.mivo import broad_outlier_model as mod

Impl = mod._BroadOutlierModelImpl


class FakeAdapter:
    """Stands for the wrapped class and records every call."""

    def __init__(self, **kw):
        self.kw = kw
        self.calls = []

    def fit(self, *args):
        self.calls.append(("fit", args))
        return "not the implementation"

    def predict(self, *args):
        return ("predict", args)

    def anomaly_score(self, *args):
        return ("anomaly_score", args)

    def decision_function(self, *args):
        return ("decision_function", args)


@pytest.fixture
def fake(monkeypatch):
    monkeypatch.setattr(mod, "model_to_be_wrapped", FakeAdapter)


def test_defaults_build_a_fresh_isolation_forest():
    a, b = Impl(), Impl(base_learner=None)
    assert list(vars(a)) == ["_wrapped_model"]
    wrapped = a._wrapped_model
    assert type(wrapped) is Adapter and mod.model_to_be_wrapped is Adapter
    assert wrapped.get_params(deep=False) == {
        "base_learner": wrapped.base_learner, "fit_function": "fit",
        "predict_function": "predict", "score_sign": -1}
    assert type(wrapped.base_learner) is IsolationForest
    assert wrapped.base_learner.get_params() == IsolationForest().get_params()
    assert b._wrapped_model.base_learner is not wrapped.base_learner
    assert Impl.__bases__ == (object,) and Impl.__doc__ is None


def test_given_values_are_handed_on_unchanged(fake):
    learner = LocalOutlierFactor(novelty=True)
    impl = Impl(learner, "fit", "decision_function", 1)
    assert impl._wrapped_model.kw == {"base_learner": learner, "fit_function": "fit",
                                      "predict_function": "decision_function", "score_sign": 1}
    assert impl._wrapped_model.kw["base_learner"] is learner
    # Only None is replaced: a false value stays as it is.
    assert Impl(base_learner=0)._wrapped_model.kw["base_learner"] == 0


def test_forest_is_looked_up_when_needed(fake, monkeypatch):
    monkeypatch.setattr(mod, "IsolationForest", lambda: "forest")
    assert Impl()._wrapped_model.kw["base_learner"] == "forest"


def test_forwarding(fake):
    impl = Impl()
    X, y = [[1.0]], [1]
    assert impl.fit(X) is impl
    assert impl.fit(X, y) is impl
    assert impl._wrapped_model.calls == [("fit", (X, None)), ("fit", (X, y))]
    assert impl.predict(X) == ("predict", (X, None))
    assert impl.predict(X=X, y=y) == ("predict", (X, y))
    assert impl.anomaly_score(X) == ("anomaly_score", (X, None))
    assert impl.decision_function(X) == ("decision_function", (X,))


@pytest.mark.parametrize("call", [
    lambda impl: impl.fit(),
    lambda impl: impl.decision_function([[1.0]], [1]),
    lambda impl: impl.predict([[1.0]], None, 3),
    lambda impl: Impl(None, "fit", "predict", -1, "extra"),
    lambda impl: Impl(learner=None),
])
def test_wrong_calls_raise_type_error(fake, call):
    with pytest.raises(TypeError):
        call(Impl())


def test_schema_texts():
    props = mod._hyperparams_schema["allOf"][0]["properties"]
    assert list(props) == ["base_learner", "fit_function", "predict_function", "score_sign"]
    assert props["base_learner"] == {
        "description": "Base learning model instance to be used.",
        "anyOf": [{"mivoType": "operator"},
                  {"enum": [None], "description": "IsolationForest()"}],
        "default": None}
    assert props["fit_function"] == {"description": "Fit function to be used while training.",
                                     "enum": ["fit"], "default": "fit"}
    assert props["predict_function"] == {
        "description": " Predict function to be used while prediction.",
        "enum": ["predict", "brenk_log_liklihood", "decision_function", "fit_predict_score"],
        "default": "predict"}
    assert props["score_sign"] == {"description": "", "enum": [1, -1], "default": -1}
    assert list(mod._input_fit_schema) == ["type", "required", "additionalProperties",
                                           "properties"]
    assert list(mod._input_fit_schema["properties"]) == ["X", "y"]
    assert mod._input_predict_schema["required"] == ["X"]
    assert list(mod._input_predict_schema["properties"]) == ["X"]


DEFAULTS = {"base_learner": None, "fit_function": "fit", "predict_function": "predict",
            "score_sign": -1}


@pytest.mark.parametrize("change, valid", [
    ({}, True),
    ({"score_sign": 1, "predict_function": "decision_function"}, True),
    ({"base_learner": IsolationForest()}, True),
    ({"predict_function": "anomaly_score"}, False),
    ({"score_sign": 0}, False),
    ({"fit_function": "partial_fit"}, False),
    ({"base_learner": IsolationForest}, False),
    ({"contamination": 0.1}, False),
])
def test_hyperparameter_schema_decides(change, valid):
    # The operator library's own validator knows the mivoType keyword.
    validator = mivo.operators._Validator(mod._hyperparams_schema)
    assert validator.is_valid({**DEFAULTS, **change}) is valid


@pytest.mark.parametrize("schema, call, valid", [
    ("_input_fit_schema", {"X": [[1.0]]}, True),
    ("_input_fit_schema", {"X": [[1.0]], "y": None}, True),
    ("_input_fit_schema", {"X": [[1.0]], "sample_weight": [1]}, False),
    ("_input_predict_schema", {"X": None}, False),
    ("_input_predict_schema", {"X": [1.0, 2.0]}, True),
])
def test_method_schemas(schema, call, valid):
    assert jsonschema.Draft4Validator(getattr(mod, schema)).is_valid(call) is valid


def test_scores_a_table_through_the_operator():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(200, 2))
    X[[7, 50]] = [[8.0, -8.0], [9.0, 9.0]]
    op = mod.BroadOutlierModel(base_learner=IsolationForest(random_state=0))
    trained = op.fit(X)
    inner = trained.impl_instance
    assert type(inner) is Impl and type(inner._wrapped_model) is Adapter
    labels = np.ravel(trained.predict(X))
    assert labels[7] == labels[50] == -1 and (labels == 1).mean() > 0.8
    # The forest's decision function, negated: the planted rows score highest.
    ranked = op(predict_function="decision_function").fit(X)
    scores = np.ravel(ranked.anomaly_score(X))
    assert set(np.argsort(scores)[-2:]) == {7, 50}
    assert np.ravel(ranked.decision_function(X)).shape == (200,)
    with pytest.raises(ValueError, match="hyperparameter 'score_sign'"):
        op(score_sign=0)
