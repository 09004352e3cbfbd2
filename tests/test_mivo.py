"""The operator library (make_operator, set_docstrings) and the conventions that the three
operator modules of tessil_ts_libs.mivo share."""
import copy
import importlib
import pickle
import subprocess
import sys

import jsonschema
import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import NotFittedError

import mivo.docstrings
import mivo.operators
from mivo.operators import Operator, make_operator

DRAFT04 = "http://json-schema.org/draft-04/schema#"


class Recorder:
    """An implementation class that records what reaches it."""

    def __init__(self, alpha=1, learner=None):
        self.alpha = alpha
        self.learner = learner
        self.calls = []

    def fit(self, X, y=None, **fit_params):
        self.calls.append(("fit", X, y, fit_params))
        return "result not used"

    def predict(self, X, *rest, **kw):
        return ("predict", X, rest, kw)

    def decision_function(self, X):
        return ("decision_function", X)


def recorder_schemas():
    hyper = {
        "allOf": [{
            "description": "Constructor arguments.",
            "type": "object",
            "additionalProperties": False,
            "required": ["alpha", "learner"],
            "relevantToOptimizer": [],
            "properties": {
                "alpha": {"description": "A count.", "type": "integer", "minimum": 0,
                          "default": 1},
                "learner": {"description": "A learner.",
                            "anyOf": [{"mivoType": "operator"}, {"enum": [None]}],
                            "default": None},
            },
        }]
    }
    data = {"anyOf": [{"type": "array", "items": {"mivoType": "Any"}}]}
    return {
        "$schema": DRAFT04,
        "description": "A recording operator.",
        "documentation_url": "https://tessil-ts-libs.example/docs/recorder.html",
        "import_from": "tests",
        "type": "object",
        "tags": {"pre": [], "op": ["estimator"], "post": []},
        "properties": {
            "hyperparams": hyper,
            "input_fit": {"type": "object", "required": ["X"],
                          "properties": {"X": data, "y": {"mivoType": "Any"}}},
            "input_predict": {"type": "object", "required": ["X"], "properties": {"X": data}},
            "output_predict": {"description": "Predictions.", "anyOf": [data]},
        },
    }


@pytest.fixture
def op():
    return make_operator(Recorder, recorder_schemas())


# --------------------------------------------------------------------------------------------
# make_operator: configuring, fitting, forwarding


def test_configure_fit_and_forward(op):
    X, y = [[1.0], [2.0]], [0, 1]
    assert op.name == "Recorder" and op.impl is Recorder and op.hyperparams() == {}
    configured = op(alpha=3)
    assert configured is not op and op.hyperparams() == {}
    assert configured.hyperparams() == {"alpha": 3} and repr(configured) == "Recorder(alpha=3)"
    assert configured(learner=None).hyperparams() == {"alpha": 3, "learner": None}

    trained = configured.fit(X, y, sample_weight=[1, 2])
    assert trained is not configured and configured.impl_instance is None
    inner = trained.impl_instance
    assert isinstance(inner, Recorder) and inner.alpha == 3 and inner.learner is None
    assert inner.calls == [("fit", X, y, {"sample_weight": [1, 2]})]
    # Arguments reach the implementation exactly as given; results come back unchanged.
    assert trained.predict(X, 5, k=2) == ("predict", X, (5,), {"k": 2})
    assert trained.decision_function(X) == ("decision_function", X)
    assert not hasattr(trained, "transform")
    with pytest.raises(NotFittedError, match="not trained"):
        configured.predict(X)


def test_implementation_gets_only_the_given_hyperparameters():
    # The class's own defaults apply to what the caller left out (here they differ from the
    # schema's).
    class OwnDefaults(Recorder):
        def __init__(self, alpha=7, learner="own"):
            super().__init__(alpha, learner)

    trained = make_operator(OwnDefaults, recorder_schemas()).fit([1])
    assert (trained.impl_instance.alpha, trained.impl_instance.learner) == (7, "own")


@pytest.mark.parametrize("hyperparams, fragment", [
    ({"alpha": -1}, "hyperparameter 'alpha': -1 is less than the minimum of 0"),
    ({"alpha": "2"}, "hyperparameter 'alpha': '2' is not of type 'integer'"),
    ({"alpha": True}, "hyperparameter 'alpha': True is not of type 'integer'"),
    ({"alpha": 1.5}, "hyperparameter 'alpha'"),
    ({"beta": 1}, "Additional properties are not allowed ('beta' was unexpected)"),
    ({"learner": Recorder}, "hyperparameter 'learner'"),
    ({"learner": 3}, "hyperparameter 'learner'"),
])
def test_bad_hyperparameters_are_refused(op, hyperparams, fragment):
    with pytest.raises(ValueError, match="Invalid hyperparameters for Recorder") as info:
        op(**hyperparams)
    assert fragment in str(info.value)


@pytest.mark.parametrize("hyperparams", [
    {"alpha": np.int64(2)},
    {"alpha": 0},
    {"learner": Recorder()},
    {"learner": None},
    {"learner": "operator"},  # replaced below by an operator instance
])
def test_good_hyperparameters_are_taken(op, hyperparams):
    if hyperparams.get("learner") == "operator":
        hyperparams = {"learner": op(alpha=2)}
    assert op(**hyperparams).hyperparams() == hyperparams


def test_required_hyperparameters_are_checked_when_fitting():
    schemas = recorder_schemas()
    del schemas["properties"]["hyperparams"]["allOf"][0]["properties"]["alpha"]["default"]
    op = make_operator(Recorder, schemas)
    partial = op(learner=None)  # configuring in steps is allowed
    with pytest.raises(ValueError, match="'alpha' is a required property"):
        partial.fit([1])
    assert partial(alpha=2).fit([1]).impl_instance.alpha == 2


class NoPredict:
    def fit(self, X):
        return self


def _set(path, value):
    def change(s):
        node = s
        for key in path[:-1]:
            node = node[key]
        if value is _DELETE:
            del node[path[-1]]
        else:
            node[path[-1]] = value
        return s
    return change


_DELETE = object()
_ALPHA = ("properties", "hyperparams", "allOf", 0, "properties", "alpha")


@pytest.mark.parametrize("impl, change, error, fragment", [
    (Recorder(), None, TypeError, "expects a class"),
    (Recorder, lambda s: list(s), TypeError, "must be a dict"),
    (Recorder, _set(("$schema",), _DELETE), ValueError, "must declare \"$schema\""),
    (Recorder, _set(("$schema",), "http://json-schema.org/draft-07/schema#"), ValueError,
     "$schema"),
    (Recorder, _set(_ALPHA + ("type",), 5), ValueError, "not a valid draft-04 JSON Schema"),
    (Recorder, _set(("properties", "hyperparams", "allOf", 0, "required"), []), ValueError,
     "not a valid draft-04 JSON Schema"),
    (Recorder, _set(_ALPHA + ("mivoType",), "Anything"), ValueError, "unknown mivoType"),
    (Recorder, _set(_ALPHA + ("default",), -1), ValueError,
     "give hyperparameter 'alpha' a default that does not validate"),
    (Recorder, _set(("properties", "hyperparams"), _DELETE), ValueError, "\"hyperparams\""),
    (NoPredict, None, ValueError, "describe \"input_predict\""),
])
def test_bad_descriptions_are_refused(impl, change, error, fragment):
    schemas = recorder_schemas()
    if change is not None:
        schemas = change(schemas)
    with pytest.raises(error) as info:
        make_operator(impl, schemas)
    assert fragment in str(info.value)


def test_operators_are_made_only_by_make_operator():
    with pytest.raises(TypeError, match="make_operator"):
        Operator()


def test_set_docstrings_writes_the_description(op):
    assert mivo.docstrings.set_docstrings(op) is None
    doc = op.__doc__
    assert doc.startswith("A recording operator.\n\n")
    assert "Documentation: https://tessil-ts-libs.example/docs/recorder.html" in doc
    assert "alpha : integer >= 0, default 1\n    A count." in doc
    assert "learner : operator or estimator instance or one of None, default None" in doc
    assert "fit(X, y=None)" in doc and "predict(X)" in doc and "returns" in doc
    # Configured and trained operators share the docstring of their operator.
    assert op(alpha=2).__doc__ == doc
    with pytest.raises(TypeError, match="expects an operator"):
        mivo.docstrings.set_docstrings(Recorder)


# --------------------------------------------------------------------------------------------
# The three operator modules


MODULES = {
    "tessil_ts_libs.mivo.stepdiff_blend_op": dict(
        names=["model_to_be_wrapped", "mivo", "_StepdiffBlendImpl", "_hyperparams_schema",
               "_input_fit_schema", "_input_predict_schema", "_output_predict_schema",
               "_input_predict_proba_schema", "_output_predict_proba_schema",
               "_combined_schemas", "StepdiffBlend"],
        operator="StepdiffBlend", impl="_StepdiffBlendImpl", blank_line=True,
        import_from="tessil_ts_libs.brenk.estimators.time_series.models.brenk_estimators",
        op_tags=["estimator", "forecaster"],
        properties=["hyperparams", "input_fit", "input_predict", "output_predict",
                    "input_predict_proba", "output_predict_proba"]),
    "tessil_ts_libs.mivo.previous": dict(
        names=["np", "model_to_be_wrapped", "mivo", "_hyperparams_schema", "_input_fit_schema",
               "_input_transform_schema", "_output_transform_schema", "_combined_schemas",
               "previous"],
        operator="previous", impl="model_to_be_wrapped", blank_line=True,
        import_from="tessil_ts_libs.transforms.imputers", op_tags=["transformer", "imputer"],
        properties=["hyperparams", "input_fit", "input_transform", "output_transform"]),
    "tessil_ts_libs.mivo.broad_outlier_model": dict(
        names=["model_to_be_wrapped", "IsolationForest", "mivo", "_BroadOutlierModelImpl",
               "_hyperparams_schema", "_input_fit_schema", "_input_predict_schema",
               "_output_predict_schema", "_combined_schemas", "BroadOutlierModel"],
        operator="BroadOutlierModel", impl="_BroadOutlierModelImpl", blank_line=False,
        import_from="tessil_ts_libs.deps.brenk.anomaly_detection.broad_outlier_model",
        op_tags=["classifer", "regressor", "estimator"],
        properties=["hyperparams", "input_fit", "input_predict", "output_predict"]),
}

module_names = pytest.mark.parametrize("name", list(MODULES))


@module_names
def test_module_names_in_binding_order(name):
    mod = importlib.import_module(name)
    # `_Callable` is the native function type that modules with methods carry.
    bound = [k for k in vars(mod) if not k.startswith("__") and k != "_Callable"]
    assert bound == MODULES[name]["names"]
    assert mod.mivo is mivo
    op = getattr(mod, MODULES[name]["operator"])
    assert isinstance(op, Operator) and op.name == MODULES[name]["operator"]
    assert op.impl is getattr(mod, MODULES[name]["impl"])
    assert op.schemas is mod._combined_schemas
    assert op.__doc__.startswith("Operator from `tessil_ts_libs`_.")


@module_names
def test_combined_schema_layout_and_identity(name):
    mod = importlib.import_module(name)
    spec = MODULES[name]
    combined = mod._combined_schemas
    assert list(combined) == ["$schema", "description", "documentation_url", "import_from",
                              "type", "tags", "properties"]
    assert combined["$schema"] == DRAFT04 and combined["type"] == "object"
    first, rest = combined["description"].split("\n", 1)
    assert first == "Operator from `tessil_ts_libs`_."
    assert rest.startswith("\n.. _`tessil_ts_libs`: " if spec["blank_line"]
                           else ".. _`tessil_ts_libs`: ")
    assert combined["import_from"] == spec["import_from"]
    assert combined["tags"] == {"pre": [], "op": spec["op_tags"], "post": []}
    assert list(combined["tags"]) == ["pre", "op", "post"]
    assert list(combined["properties"]) == spec["properties"]
    for key, value in combined["properties"].items():
        assert value is getattr(mod, f"_{key}_schema")
    assert combined["documentation_url"].startswith("https://")


@module_names
def test_schemas_are_valid_draft04_and_share_no_objects(name):
    mod = importlib.import_module(name)
    jsonschema.Draft4Validator.check_schema(mod._combined_schemas)
    seen = {}

    def walk(node, where):
        if isinstance(node, (dict, list)):
            assert id(node) not in seen, f"{where} shares an object with {seen[id(node)]}"
            seen[id(node)] = where
            for key, child in (node.items() if isinstance(node, dict) else enumerate(node)):
                walk(child, f"{where}/{key}")

    for key in MODULES[name]["properties"]:
        schema = getattr(mod, f"_{key}_schema")
        jsonschema.Draft4Validator.check_schema(schema)
        walk(schema, key)
    for key in ("$schema", "description", "import_from", "tags"):
        walk(copy.copy(mod._combined_schemas[key]), key)


@module_names
def test_hyperparameter_schema_layout(name):
    mod = importlib.import_module(name)
    schema = mod._hyperparams_schema
    assert list(schema) == ["allOf"] and len(schema["allOf"]) == 1
    body = schema["allOf"][0]
    assert list(body) == ["description", "type", "additionalProperties", "required",
                          "relevantToOptimizer", "properties"]
    assert body["description"] == (
        "This first object lists all constructor arguments with their types, but omits "
        "constraints for conditional hyperparameters.")
    assert body["type"] == "object" and body["additionalProperties"] is False
    assert body["required"] == list(body["properties"])
    assert body["relevantToOptimizer"] == []
    for prop in body["properties"].values():
        assert list(prop)[0] == "description"
        assert "default" not in prop or list(prop)[-1] == "default"
    for key in MODULES[name]["properties"]:
        if key.startswith("output_"):
            out = getattr(mod, f"_{key}_schema")
            assert out == {"description": "Features; the outer array is over samples.",
                           "anyOf": [{"type": "array", "items": {"mivoType": "Any"}},
                                     {"type": "array", "items": {
                                         "type": "array", "items": {"mivoType": "Any"}}}]}


def run_python(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)


@module_names
def test_a_failing_or_missing_operator_library_fails_the_import(name):
    package, leaf = name.rsplit(".", 1)
    operator = MODULES[name]["operator"]
    code = f"""
import gc
import sys
import importlib

def import_fails(error):
    try:
        importlib.import_module("{name}")
    except error as e:
        message = str(e)
    else:
        raise SystemExit("the import succeeded")
    assert "{name}" not in sys.modules
    assert not hasattr(sys.modules["{package}"], "{leaf}")
    # The failed module goes now (its traceback went with the except block), not at whatever
    # later point a collection would free it: the retry below must cope with it gone.
    gc.collect()
    return message

# No operator library at all.
sys.modules["mivo"] = None
import_fails(ImportError)
del sys.modules["mivo"]

import mivo.operators, mivo.docstrings

def fail(*args):
    raise RuntimeError("registration refused")

for lib, function in ((mivo.operators, "make_operator"), (mivo.docstrings, "set_docstrings")):
    good = getattr(lib, function)
    setattr(lib, function, fail)
    assert import_fails(RuntimeError) == "registration refused"
    setattr(lib, function, good)

# With the library mended the module imports, and binds its operator.
mod = importlib.import_module("{name}")
assert mod.{operator}.name == "{operator}"
"""
    result = run_python(code)
    assert result.returncode == 0, result.stderr + result.stdout


# --------------------------------------------------------------------------------------------
# Pickling: planned, configured and trained operators round-trip under every protocol

PROTOCOLS = pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))


def trained_operators():
    """(module, trained operator, rows it answers for, method) for each operator module."""
    from sklearn.ensemble import IsolationForest
    from tessil_ts_libs.mivo import broad_outlier_model, previous, stepdiff_blend_op

    t = np.arange(160.0)
    series = np.c_[np.sin(t / 5) + 3, np.cos(t / 5) + 3]
    frame = pd.DataFrame({"t": [1.0, 2.0, 3.0, 4.0], "v": [np.nan, 2.0, np.nan, 5.0]})
    rows = np.random.default_rng(0).normal(size=(100, 2))
    return [
        (stepdiff_blend_op,
         stepdiff_blend_op.StepdiffBlend(
             feature_columns=[0, 1], target_columns=[0], lookback_win=5, pred_win=1,
             total_execution_time=1).fit(series[:150], None),
         series[:100], "predict"),
        (previous, previous.previous(ts_icol_loc=[0], ts_ocol_loc=0, default_value=-1).fit(frame),
         frame, "transform"),
        (broad_outlier_model,
         broad_outlier_model.BroadOutlierModel(
             base_learner=IsolationForest(random_state=0)).fit(rows),
         rows, "anomaly_score"),
    ]


@pytest.fixture(scope="module")
def trained():
    return trained_operators()


def answer(op, rows, method):
    kwargs = {"prediction_type": "sliding"} if method == "predict" and not isinstance(
        rows, pd.DataFrame) else {}
    return np.asarray(getattr(op, method)(rows, **kwargs), dtype=float)


@PROTOCOLS
def test_operators_of_the_modules_round_trip(trained, protocol):
    for mod, op, rows, method in trained:
        planned = getattr(mod, op.name)
        assert pickle.loads(pickle.dumps(planned, protocol)) is planned
        configured = planned(**op.hyperparams())
        back = pickle.loads(pickle.dumps(configured, protocol))
        assert type(back) is type(planned) and repr(back) == repr(configured)
        assert back.impl_instance is None
        back = pickle.loads(pickle.dumps(op, protocol))
        assert type(back) is type(planned) and repr(back) == repr(op)
        np.testing.assert_array_equal(answer(back, rows, method), answer(op, rows, method))


@PROTOCOLS
def test_an_operator_no_module_binds_round_trips(op, protocol):
    trained = op(alpha=3).fit([[1.0]], None)
    for made in (op, trained):
        back = pickle.loads(pickle.dumps(made, protocol))
        assert isinstance(back, Operator) and back.name == "Recorder"
        assert back.hyperparams() == made.hyperparams()
    assert back.impl_instance.alpha == 3 and back.impl_instance.calls[0][1] == [[1.0]]
    assert back.predict([[2.0]]) == ("predict", [[2.0]], (), {})


def test_a_trained_operator_loads_in_a_new_interpreter():
    """Loading imports the module that binds the operator."""
    from sklearn.ensemble import IsolationForest
    from tessil_ts_libs.mivo import broad_outlier_model

    rows = np.random.default_rng(1).normal(size=(60, 2))
    op = broad_outlier_model.BroadOutlierModel(base_learner=IsolationForest(random_state=0))
    data = pickle.dumps((op.fit(rows), rows), protocol=0)
    code = ("import pickle, sys\n"
            "op, rows = pickle.loads(sys.stdin.buffer.read())\n"
            "assert 'tessil_ts_libs.mivo.broad_outlier_model' in sys.modules\n"
            "print(round(float(op.anomaly_score(rows).sum()), 9))\n")
    out = subprocess.run([sys.executable, "-c", code], input=data, capture_output=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr.decode()
    assert float(out.stdout) == round(float(op.fit(rows).anomaly_score(rows).sum()), 9)
