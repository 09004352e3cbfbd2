"""Throws malformed inputs at every public class, operator object and function of one module,
then gives each of their settings, one at a time, out-of-range values of its kind and fits and
uses what accepts them (run as a script in a child interpreter by test_crash_check.py).

Usage: python crash_check_child.py <module name>

Before each case it prints "CASE <id>" (flushed), so that when the interpreter dies the parent
knows which case killed it.  Exceptions are the expected outcome of most cases; an exception
whose text is a binding-internal message is printed as "LEAK <id>: <text>".  "DONE <count>"
ends a run that survived every case.
"""
import faulthandler
import importlib
import inspect
import io
import os
import sys
import warnings

import numpy as np
import pandas as pd

faulthandler.enable()

# Texts of errors that escaped from the binding layer instead of being the library's own.
INTERNAL_TEXTS = ("Internal error", "Unable to cast", "PYBIND11_DETAILED_ERROR_MESSAGES",
                  "error_already_set", "std::", "max_size")

# Methods that belong to scikit-learn's machinery rather than to the estimator itself.
SKIPPED_METHODS = {"get_params", "set_params", "get_metadata_routing", "set_output",
                   "set_fit_request", "set_predict_request", "set_transform_request",
                   "set_score_request", "set_partial_fit_request"}

rng = np.random.default_rng(0)
GOOD_TABLE = rng.normal(size=(60, 3))
GOOD_SERIES = np.sin(np.arange(120) / 4.0) + 0.1 * rng.normal(size=120)
GOOD_SQUARE = np.cov(rng.normal(size=(3, 40)))
# Eight columns: sizes of 2**61 and 2**62 per column multiply to a wrapped zero here.
GOOD_WIDE = rng.normal(size=(60, 8))
GOOD_FRAME = pd.DataFrame(GOOD_TABLE, columns=list("abc")).assign(time=np.arange(60.0))
# What the methods of a model built with a bad setting are given once it has been fitted.
GOOD_VALUES = {"good table": GOOD_TABLE, "good series": GOOD_SERIES, "good wide table": GOOD_WIDE,
               "good frame": GOOD_FRAME}


def read_only(a):
    a = np.array(a)
    a.setflags(write=False)
    return a


def malformed_inputs():
    """Malformed values for any argument, by name."""
    text = np.array([["a", "b", "c"]] * 5, dtype=object)
    with_none = GOOD_TABLE[:5].astype(object)
    with_none[2, 1] = None
    return {
        "none": None,
        "empty table": np.empty((0, 3)),
        "empty vector": np.empty(0),
        "one row": GOOD_TABLE[:1],
        "one value": np.array([1.0]),
        "scalar": np.float64(3.0),
        "wrong width": rng.normal(size=(60, 7)),
        "one column": GOOD_TABLE[:, :1],
        "1-D": GOOD_TABLE[:, 0],
        "3-D": rng.normal(size=(4, 5, 3)),
        "stacked squares": np.stack([np.eye(3)] * 4),
        "non-contiguous": np.asfortranarray(rng.normal(size=(60, 6)))[:, ::2],
        "read-only": read_only(GOOD_TABLE),
        "text": text,
        "text vector": np.array(["a"] * 30),
        "objects with None": with_none,
        "nullable frame": pd.DataFrame({"a": pd.array([1, None, 3] * 10, dtype="Int64"),
                                        "b": pd.array([1, 2, 3] * 10, dtype="Int64"),
                                        "c": pd.array([None, 2, 3] * 10, dtype="Int64")}),
        "categorical frame": pd.DataFrame({c: pd.Categorical(list("xyz") * 10) for c in "abc"}),
        "text frame": pd.DataFrame({c: list("xyz") * 10 for c in "abc"}),
        "all NaN": np.full((60, 3), np.nan),
        "all inf": np.full((60, 3), np.inf),
        "huge values": np.full((60, 3), 1e300) * rng.uniform(0.5, 1, size=(60, 3)),
        "int table": rng.integers(0, 5, size=(60, 3)),
        "bool table": rng.integers(0, 2, size=(60, 3)).astype(bool),
        "list of lists": GOOD_TABLE[:10].tolist(),
        "huge size": 2**62,
        "max size": 2**63 - 1,
        "beyond size": 2**70,
        "negative size": -1,
        "text value": "x",
    }


# Values for integer settings and for fitted integer state: sizes that are negative, overflow
# the index type, or make products that wrap around it (2**62 times a width of 4 or 8 wraps to
# zero; 2**64 // 3 + 1 times three columns wraps to two).
BAD_SIZES = {"negative": -1, "2**62": 2**62, "wraps x3": 2**64 // 3 + 1, "max": 2**63 - 1,
             "2**63": 2**63}
# Values of the wrong kind for any setting.
NOT_NUMBERS = {"text": "x", "list": [5], "None": None, "object": object()}
# Values for number settings: non-finite, huge or complex.
BAD_NUMBERS = {"nan": float("nan"), "inf": float("inf"), "-huge": -1e300, "complex": 1j}
# Values for column lists: positions beyond the index type or the table, and entries that are no
# position.
BAD_COLUMNS = {"[2**63]": [2**63], "[2**62]": [2**62], "[-2**63 - 1]": [-2**63 - 1],
               "[None]": [None], "[text]": ["x"], "[]": [], "2**63": 2**63, "None": None,
               "object": object()}
# Settings left alone: how much to print (passed on to libraries, never a size), and the
# network regressors' shapes, which are only recorded (fit sizes the network from the data).
UNVARIED_SETTINGS = {"verbose", "input_dimension", "output_dimension"}


def bad_settings(example):
    """Bad values for a setting, chosen by the kind of its default or of a value it accepts."""
    if isinstance(example, bool):
        return {"2**63": 2**63, **NOT_NUMBERS}
    if isinstance(example, (int, np.integer)):
        return {**BAD_SIZES, **NOT_NUMBERS}
    if isinstance(example, (float, np.floating)):
        return {**BAD_NUMBERS, **NOT_NUMBERS}
    if isinstance(example, (list, tuple)):
        return {**BAD_COLUMNS, "text": "x"}
    if example is None:
        values = {**BAD_SIZES, **BAD_COLUMNS, **NOT_NUMBERS, "nan": float("nan")}
        del values["None"]
        return values
    if isinstance(example, str):
        return {**BAD_SIZES, **NOT_NUMBERS}
    return {"2**63": 2**63, **NOT_NUMBERS}


# Settings without which a class cannot be built or fitted at all, or only slowly (its bad
# settings are tried one at a time on top of these), by class name.
FORECASTER_SETTINGS = {"feature_columns": [0, 1, 2], "target_columns": [0], "lookback_win": 5,
                       "pred_win": 1}
GOOD_SETTINGS = {"StepdiffBlend": FORECASTER_SETTINGS, "_StepdiffBlendImpl": FORECASTER_SETTINGS,
                 "SmallDataWindowTargetTransformer": {"prediction_horizon": 2},
                 # Windows that the 60 rows of the good table can fill.
                 "FramedAxes": {"lookback_win": 5}, "ExtendedBase": {"lookback_win": 5},
                 # Columns of the good frame, and points inside its time span.
                 "TraitGapfill": {"feature_column": ["a", "b"], "time_id": "time",
                                  "interpolation_point": [2.5, 7.25]},
                 # A small ensemble, so that each of its many fits takes a moment, not seconds.
                 "LayeredSplitForest": {"n_ensemble": 2}}

# Arguments with which a function runs to its end (its bad settings are tried one at a time on
# top of these), by function name; the data arguments themselves are not varied.
FRAME_JOB = {"train_data": GOOD_FRAME, "test_data": GOOD_FRAME, "time_column": "time",
             "feature_columns": ["a", "b", "c"], "target_columns": ["a"]}
GOOD_CALLS = {
    "run_timeseries_windowad": FRAME_JOB,
    "run_timeseries_relationshipAD": FRAME_JOB,
    "run_timeseries_reconstructAD": FRAME_JOB,
    "get_perturbed_data": {"x": GOOD_TABLE, "feature_columns": [0, 1, 2], "target_columns": [0]},
    "intelligent_lookback_window": {"X": GOOD_TABLE},
}
DATA_ARGUMENTS = {"train_data", "test_data", "x", "X", "data", "df"}
# Command line entry points: they read sys.argv, not arguments.
ENTRY_POINTS = {"main", "run_as_program"}


class Runner:
    def __init__(self):
        self.count = 0
        self.leaks = []
        # Output of the code under test (progress prints, warnings) is not the protocol's.
        self.out = sys.stdout

    def case(self, case_id, call):
        self.count += 1
        self.out.write(f"CASE {case_id}\n")
        self.out.flush()
        saved = sys.stdout, sys.stderr
        sys.stdout = sys.stderr = io.StringIO()
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                return True, call()
        except (Exception, SystemExit) as exc:  # noqa: BLE001 - errors are the expected outcome
            text = f"{type(exc).__name__}: {exc}"
            if any(marker in text for marker in INTERNAL_TEXTS):
                self.leaks.append(f"{case_id}: {text[:300]}")
                self.out.write(f"LEAK {case_id}: {text[:300]!r}\n")
            return False, exc
        finally:
            sys.stdout, sys.stderr = saved


def required_parameters(fn):
    try:
        params = inspect.signature(fn).parameters.values()
    except (TypeError, ValueError):
        return None
    return [p for p in params
            if p.default is p.empty and p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)
            and p.name != "self"]


def callable_methods(instance):
    cls = type(instance)
    for name in sorted(dir(cls)):
        if name.startswith("__") or name in SKIPPED_METHODS:
            continue
        member = inspect.getattr_static(cls, name, None)
        if isinstance(member, (property, classmethod, staticmethod)) or not callable(member):
            continue
        if isinstance(member, type):
            continue
        yield name


def construct(factory, required, runner, label, base, setting=None):
    """factory(**settings): required parameters not in `base` get 0.1; `setting` is one more
    (parameter, name of the value, value)."""
    kwargs = {p.name: 0.1 for p in required}
    kwargs.update(base)
    shown = ""
    if setting is not None:
        param, value_name, value = setting
        kwargs[param] = value
        shown = f"{param}={value_name}"
    ok, instance = runner.case(f"{label}({shown})", lambda: factory(**kwargs))
    return instance if ok else None


# Inputs a fit is tried on, in turn, until one is accepted.
GOOD_FITS = (("table", (GOOD_TABLE,)), ("series", (GOOD_SERIES,)), ("square", (GOOD_SQUARE,)),
             ("table and target", (GOOD_TABLE, GOOD_TABLE[:, 0])))


def fit_good(instance, runner, label, fits=GOOD_FITS):
    """Fits on the first of `fits` the instance accepts: the fitted object (an operator's fit
    returns a new one) and the accepted entry of `fits`; (None, None) when none was accepted."""
    if not hasattr(instance, "fit"):
        return None, None
    for name, args in fits:
        ok, result = runner.case(f"{label}.fit(good {name})", lambda a=args: instance.fit(*a))
        if ok:
            return (result if hasattr(result, "fit") else instance), (name, args)
    return None, None


def call_methods(instance, runner, label, values, skip_fit=False):
    for name in callable_methods(instance):
        if skip_fit and name.startswith("fit"):
            continue
        method = getattr(instance, name)
        required = required_parameters(method)
        for value_name, value in values.items():
            if required:
                args = [value] * len(required)
            else:
                args = [value] if name != "main" else []
            runner.case(f"{label}.{name}({value_name})", lambda m=method, a=args: m(*a))


def bad_state_values(value):
    """Replacements of one piece of fitted state by values of the wrong size or kind."""
    if isinstance(value, np.ndarray) and value.dtype.kind in "fiub":
        flat = value.ravel()
        return {"longer": np.resize(flat, flat.size * 10 + 7),
                "shorter": flat[: max(flat.size // 2 - 1, 0)],
                "empty": flat[:0],
                "extra dimension": np.broadcast_to(value, (3,) + value.shape).copy(),
                "text": np.full(value.shape or (1,), "x")}
    if isinstance(value, list) and value and not isinstance(value[0], str):
        return {"longer": value * 10 + value[:1], "empty": [], "text": ["x"] * len(value)}
    if isinstance(value, (int, np.integer)) and not isinstance(value, bool):
        return dict(BAD_SIZES)
    return {}


def check_estimator(factory, params, runner, label):
    """`factory(**settings)` builds the estimator; `params` are its constructor's parameters."""
    base = {k: v for k, v in GOOD_SETTINGS.get(label, {}).items() if k in params}
    required = [p for p in params.values() if p.default is p.empty and p.name not in base
                and p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    instance = construct(factory, required, runner, label, base)
    if instance is None:
        return
    # Unfitted: every method on every malformed value.
    call_methods(instance, runner, f"{label}[unfitted]", malformed_inputs())
    fresh = construct(factory, required, runner, label, base)
    accepted = check_fitted(fresh, runner, label) if fresh is not None else None

    # Each setting in turn given a bad value of its kind, then fitted on the input the good
    # settings were fitted on (all good inputs when none was accepted) and used.
    fits = (accepted,) if accepted else GOOD_FITS
    for p in params.values():
        if p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD) or p.name in UNVARIED_SETTINGS:
            continue
        example = base.get(p.name, p.default)
        if example is p.empty:
            continue
        for bad_name, bad in bad_settings(example).items():
            model = construct(factory, required, runner, label, base, (p.name, bad_name, bad))
            use_fitted(model, runner, f"{label}({p.name}={bad_name})", fits)


def check_fitted(fresh, runner, label):
    """Fitted on good data: every method on every malformed value, then on edited fitted state.
    Returns the accepted fit input, if any."""
    before = dict(vars(fresh)) if hasattr(fresh, "__dict__") else {}
    fitted, accepted = fit_good(fresh, runner, label)
    if fitted is None:
        return None
    call_methods(fitted, runner, f"{label}[fitted]", malformed_inputs(), skip_fit=True)
    good = {"good table": GOOD_TABLE, "good series": GOOD_SERIES, "good square": GOOD_SQUARE}
    state = vars(fitted) if hasattr(fitted, "__dict__") else {}
    for attr, value in list(state.items()):
        if attr in before and before[attr] is value:
            continue
        for bad_name, bad in bad_state_values(value).items():
            setattr(fitted, attr, bad)
            call_methods(fitted, runner, f"{label}[{attr}={bad_name}]", good, skip_fit=True)
        setattr(fitted, attr, value)
    return accepted


def use_fitted(model, runner, label, fits=GOOD_FITS):
    """Fits a model built with a bad setting on good data and calls its methods."""
    fitted, _ = fit_good(model, runner, label, fits) if model is not None else (None, None)
    if fitted is not None:
        call_methods(fitted, runner, f"{label}[fitted]", GOOD_VALUES, skip_fit=True)


def constructor_parameters(factory):
    try:
        return dict(inspect.signature(factory).parameters)
    except (TypeError, ValueError):
        return None


def check_class(cls, runner):
    params = constructor_parameters(cls)
    if params is None:
        # No signature to read: built with no argument.
        params = {}
    check_estimator(cls, params, runner, cls.__qualname__)


def check_operator(op, runner, name):
    """An operator object: called with settings it builds another, whose fit returns a trained
    one.  Its settings are those of its implementation class."""
    params = constructor_parameters(op.impl)
    if params is not None:
        check_estimator(op, params, runner, name)


def check_function(fn, runner):
    name = fn.__name__
    required = required_parameters(fn)
    if required is None or name in ENTRY_POINTS:
        return
    if required:
        for value_name, value in malformed_inputs().items():
            runner.case(f"{name}({value_name})", lambda v=value: fn(*([v] * len(required))))
    good = GOOD_CALLS.get(name, {})
    if any(p.name not in good for p in required):
        return  # nothing known to feed

    # Each setting in turn given a bad value of its kind; estimators made are fitted and used.
    def call(shown, overrides):
        ok, result = runner.case(f"{name}({shown})", lambda: fn(**{**good, **overrides}))
        if ok and hasattr(result, "fit") and not inspect.isclass(result):
            use_fitted(result, runner, f"{name}({shown})")

    call("", {})
    for p in inspect.signature(fn).parameters.values():
        if (p.name in DATA_ARGUMENTS or p.name in UNVARIED_SETTINGS
                or p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD)):
            continue
        example = good.get(p.name, p.default)
        if example is p.empty:
            continue
        for bad_name, bad in bad_settings(example).items():
            call(f"{p.name}={bad_name}", {p.name: bad})


def belongs_here(value, name, module_name):
    """Defined by this module, or made here by a factory of another module that does not bind it
    (an operator object, say); names a module only imports are left to their own module."""
    home = getattr(value, "__module__", None)
    if home == module_name:
        return True
    if not isinstance(home, str) or home.split(".")[0] not in ("tessil_ts_libs", "mivo",
                                                                "orlend_ts"):
        return False
    origin = sys.modules.get(home)
    own_name = getattr(value, "__qualname__", name)
    return origin is not None and getattr(origin, own_name, None) is not value


def main(module_name):
    # Anything written to files lands in a scratch directory.
    os.chdir(os.environ.get("CRASH_CHECK_DIR", os.getcwd()))
    runner = Runner()
    module = importlib.import_module(module_name)
    for name, value in sorted(vars(module).items()):
        if name.startswith("_") or inspect.ismodule(value):
            continue
        if not belongs_here(value, name, module_name):
            continue
        if inspect.isclass(value):
            check_class(value, runner)
        elif inspect.isclass(getattr(value, "impl", None)):
            check_operator(value, runner, name)
        elif callable(value):
            check_function(value, runner)
    print(f"DONE {runner.count}", flush=True)


if __name__ == "__main__":
    main(sys.argv[1])
