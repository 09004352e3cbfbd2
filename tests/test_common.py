"""One estimator contract over every class of every built module.

The classes come from walking the packages (tests/conftest.py), so a new module is checked by
existing.  scikit-learn's own `check_estimator` runs too; the checks a class fails because its
interface is fixed are listed, with the reason, in tests/estimator_check_failures.py.  A listed
check that starts passing fails here as well, so the table stays true.
"""
import inspect
import pickle
import warnings

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.utils.estimator_checks import check_estimator

from conftest import (NETWORK_REGRESSORS, ABSTRACT_BASES, NORMALISED_PARAMETERS, SKIPPED_MODULES, entry_for, fit_recipe,
                      instance_kwargs, make_instance)
from estimator_check_failures import EXPECTED_CHECK_FAILURES

# Faults known and not yet mended: the test named runs as a strict expected failure.
KNOWN_FAULTS = {}


@pytest.fixture(autouse=True)
def _known_fault(request):
    callspec = getattr(request.node, "callspec", None)
    cls = callspec.params.get("estimator_class") if callspec else None
    reason = KNOWN_FAULTS.get((request.node.originalname, getattr(cls, "__name__", None)))
    if reason:
        request.applymarker(pytest.mark.xfail(reason=reason, strict=True))


def init_parameters(cls):
    return [p for p in inspect.signature(cls.__init__).parameters.values()
            if p.name != "self" and p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]


def comparable(value):
    """A parameter value in a form that compares by content (estimators by type and params)."""
    if hasattr(value, "get_params") and not isinstance(value, type):
        return (type(value), comparable(value.get_params(deep=False)))
    if isinstance(value, dict):
        return {key: comparable(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(comparable(item) for item in value)
    if isinstance(value, np.ndarray):
        return ("array", value.dtype.str, value.shape, value.tobytes())
    if isinstance(value, float) and value != value:
        return "nan"
    if isinstance(value, (bool, int, float, complex, str, bytes, type, type(None))):
        return value
    return (type(value), repr(value))  # objects without value equality (scorers, callables)


def assert_same_params(left, right):
    assert comparable(left.get_params(deep=False)) == comparable(right.get_params(deep=False))


def assert_same_outputs(left, right):
    assert left.keys() == right.keys()
    for method, value in left.items():
        other = right[method]
        if isinstance(value, type):  # the method raised; the copy must raise the same
            assert other is value, method
        else:
            np.testing.assert_array_equal(np.asarray(value), np.asarray(other), err_msg=method)


def test_no_module_is_skipped_silently():
    # Modules may only be left out for an optional library that is not installed.
    for name, reason in SKIPPED_MODULES.items():
        assert "pip install" in reason or "No module named" in reason, (name, reason)


def test_signature_and_get_params_agree(estimator_class):
    est = make_instance(estimator_class)
    names = [p.name for p in init_parameters(estimator_class)]
    assert sorted(est.get_params(deep=False)) == sorted(names)
    # Parameters left at their defaults are stored as the signature shows them.
    given = set(instance_kwargs(estimator_class))
    given |= entry_for(NORMALISED_PARAMETERS, estimator_class, set())
    params = est.get_params(deep=False)
    for p in init_parameters(estimator_class):
        if p.default is p.empty or p.name in given:
            continue
        value = params[p.name]
        if hasattr(value, "get_params") or isinstance(value, np.ndarray):
            assert value is p.default, p.name
        else:
            assert value == p.default or (value != value and p.default != p.default), p.name


def test_repr(estimator_class):
    text = repr(make_instance(estimator_class))
    assert text.startswith(estimator_class.__name__ + "(")


def test_clone_and_pickle_keep_parameters(estimator_class):
    est = make_instance(estimator_class)
    copy = clone(est)
    assert type(copy) is estimator_class and copy is not est
    assert_same_params(est, copy)
    restored = pickle.loads(pickle.dumps(est))
    assert type(restored) is estimator_class
    assert_same_params(est, restored)


def test_unknown_keyword_is_a_type_error(estimator_class):
    if any(p.kind is p.VAR_KEYWORD
           for p in inspect.signature(estimator_class.__init__).parameters.values()):
        pytest.skip("collects extra keywords")
    with pytest.raises(TypeError, match=r"__init__\(\) got an unexpected keyword argument "
                                        r"'no_such_parameter'"):
        estimator_class(no_such_parameter=1)


def test_fitted_state_survives_pickling(estimator_class):
    if estimator_class.__name__ in ABSTRACT_BASES:
        pytest.skip("abstract base: its subclasses are fitted")
    est = make_instance(estimator_class)
    outputs = fit_recipe(estimator_class)(est)
    before = outputs(est)
    assert_same_outputs(before, outputs(pickle.loads(pickle.dumps(est))))
    # A clone fitted the same way gives the same results (seeded randomness only).
    copy = clone(est)
    assert_same_outputs(before, fit_recipe(estimator_class)(copy)(copy))


# Every check trains a network afresh (seconds each): one network regressor stands for the family,
# whose members share their fit, predict and input handling.
CHECKED_FOR_ITS_FAMILY = set(NETWORK_REGRESSORS) - {"DNNRegressor"}


def test_scikit_learn_checks(estimator_class):
    name = estimator_class.__name__
    if name in CHECKED_FOR_ITS_FAMILY:
        pytest.skip("DNNRegressor runs the checks for the network regressors")
    expected = entry_for(EXPECTED_CHECK_FAILURES, estimator_class, {})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        results = check_estimator(make_instance(estimator_class),
                                  expected_failed_checks=expected, on_fail=None)
    failed = sorted({f"{r['check_name']}: {type(r['exception']).__name__}: "
                     f"{str(r['exception']).strip()[:200]}"
                     for r in results if r["status"] == "failed"})
    now_passing = sorted({r["check_name"] for r in results
                          if r["status"] == "passed" and r["expected_to_fail"]})
    assert not failed, f"{name} fails checks not in the table:\n" + "\n".join(failed)
    assert not now_passing, f"{name} now passes listed checks; remove them: {now_passing}"
