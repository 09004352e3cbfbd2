"""Throws malformed inputs at every public class and function of one module (run as a script in
a child interpreter by test_crash_check.py).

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
                  "error_already_set")

# Methods that belong to scikit-learn's machinery rather than to the estimator itself.
SKIPPED_METHODS = {"get_params", "set_params", "get_metadata_routing", "set_output",
                   "set_fit_request", "set_predict_request", "set_transform_request",
                   "set_score_request", "set_partial_fit_request"}

rng = np.random.default_rng(0)
GOOD_TABLE = rng.normal(size=(60, 3))
GOOD_SERIES = np.sin(np.arange(120) / 4.0) + 0.1 * rng.normal(size=120)
GOOD_SQUARE = np.cov(rng.normal(size=(3, 40)))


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


# Values for integer settings and for fitted integer state: sizes that overflow or are negative.
BAD_SIZES = {"negative": -1, "huge": 2**62, "max": 2**63 - 1, "beyond": 2**70}
# Values for number settings: the sizes above and non-finite or non-numeric values.
BAD_NUMBERS = {"nan": float("nan"), "inf": float("inf"), "-huge": -1e300, "text": "x"}


def bad_settings(default):
    if isinstance(default, bool):
        return {}
    if isinstance(default, int):
        return {**BAD_SIZES, "text": "x"}
    if isinstance(default, float):
        return BAD_NUMBERS
    return {}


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


def construct(cls, runner, label, **overrides):
    required = required_parameters(cls.__init__) or []
    kwargs = {p.name: 0.1 for p in required}
    kwargs.update(overrides)
    ok, instance = runner.case(f"{label}({', '.join(f'{k}={v!r}' for k, v in overrides.items())})",
                               lambda: cls(**kwargs))
    return instance if ok else None


def fit_good(instance, runner, label):
    """Fits on the first good input the instance accepts; True when one was accepted."""
    if not hasattr(instance, "fit"):
        return False
    for name, good in (("table", GOOD_TABLE), ("series", GOOD_SERIES), ("square", GOOD_SQUARE)):
        ok, _ = runner.case(f"{label}.fit(good {name})", lambda g=good: instance.fit(g))
        if ok:
            return True
    return False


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


def check_class(cls, runner):
    label = cls.__qualname__
    values = malformed_inputs()
    instance = construct(cls, runner, label)
    if instance is None:
        return
    # Unfitted: every method on every malformed value.
    call_methods(instance, runner, f"{label}[unfitted]", values)

    # Fitted on good data: every method on every malformed value, then on edited fitted state.
    fitted = construct(cls, runner, label)
    if fitted is None:
        return
    before = dict(vars(fitted)) if hasattr(fitted, "__dict__") else {}
    if not fit_good(fitted, runner, label):
        return
    call_methods(fitted, runner, f"{label}[fitted]", values, skip_fit=True)
    good = {"good table": GOOD_TABLE, "good series": GOOD_SERIES, "good square": GOOD_SQUARE}
    for attr, value in list(vars(fitted).items()):
        if attr in before and before[attr] is value:
            continue
        for bad_name, bad in bad_state_values(value).items():
            setattr(fitted, attr, bad)
            call_methods(fitted, runner, f"{label}[{attr}={bad_name}]", good, skip_fit=True)
        setattr(fitted, attr, value)

    # Number settings with sizes that are negative or overflow, or values that are no number,
    # then fitting and using.
    try:
        params = inspect.signature(cls).parameters.values()
    except (TypeError, ValueError):
        return
    for p in params:
        for size_name, size in bad_settings(p.default).items():
            model = construct(cls, runner, label, **{p.name: size})
            if model is not None and fit_good(model, runner, f"{label}({p.name}={size_name})"):
                call_methods(model, runner, f"{label}({p.name}={size_name})[fitted]",
                             {"good table": GOOD_TABLE, "good series": GOOD_SERIES},
                             skip_fit=True)


def check_function(fn, runner):
    required = required_parameters(fn)
    if required is None or not required:
        return  # nothing to feed (a command line entry point reads sys.argv)
    for value_name, value in malformed_inputs().items():
        runner.case(f"{fn.__name__}({value_name})",
                    lambda v=value: fn(*([v] * len(required))))


def main(module_name):
    # Anything written to files lands in a scratch directory.
    os.chdir(os.environ.get("CRASH_CHECK_DIR", os.getcwd()))
    runner = Runner()
    module = importlib.import_module(module_name)
    for name, value in sorted(vars(module).items()):
        if name.startswith("_") or getattr(value, "__module__", None) != module_name:
            continue
        if inspect.isclass(value):
            check_class(value, runner)
        elif callable(value):
            check_function(value, runner)
    print(f"DONE {runner.count}", flush=True)


if __name__ == "__main__":
    main(sys.argv[1])
