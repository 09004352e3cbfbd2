import subprocess
import sys
import warnings

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.base import BaseEstimator, RegressorMixin, clone, is_regressor
from sklearn.linear_model import LinearRegression, Ridge
from sklearn.model_selection import cross_val_score

from tessil_ts_libs.brenk.estimators.regression.tiered_fit import StackRegressor


class Recorder(RegressorMixin, BaseEstimator):
    """A meta regressor that keeps what it was fitted on and predicts with."""

    def fit(self, X, y):
        self.fit_table_ = X
        return self

    def predict(self, X):
        self.predict_table_ = X
        return np.zeros(X.shape[0])


class Fixed(RegressorMixin, BaseEstimator):
    """A base regressor whose predictions are known: `value` times row number, `width` wide."""

    def __init__(self, value=1.0, width=1):
        self.value = value
        self.width = width

    def fit(self, X, y):
        self.fitted_ = True
        return self

    def predict(self, X):
        column = self.value * np.arange(X.shape[0], dtype=float)
        return column if self.width == 1 else np.tile(column[:, None], (1, self.width))


class Noisy(Fixed):
    def fit(self, X, y):
        warnings.warn("old", DeprecationWarning)
        warnings.warn("soon", FutureWarning)
        return super().fit(X, y)


@pytest.fixture
def data():
    rng = np.random.RandomState(0)
    X = rng.randn(20, 3)
    return X, X @ [1.0, 2.0, 3.0]


@pytest.mark.parametrize("flag, sparse, widths, columns", [
    (True, False, [1, 1], 3 + 2),
    (False, False, [1, 1], 2),
    (True, True, [1, 1], 3 + 2),
    (False, True, [1, 1], 2),
    (True, False, [1, 3], 3 + 4),
])
def test_meta_model_sees_the_same_layout_in_fit_and_predict(data, flag, sparse, widths, columns):
    X, y = data
    Xin = sp.csr_matrix(X) if sparse else X
    bases = [Fixed(value=i + 1.0, width=w) for i, w in enumerate(widths)]
    model = StackRegressor(bases, Recorder(), use_meta_features_only=flag).fit(Xin, y)
    model.predict(Xin)
    rows = np.arange(20, dtype=float)
    meta = np.column_stack([rows] + [np.tile(2 * rows[:, None], (1, widths[1]))])
    for table in (model.meta_model_.fit_table_, model.meta_model_.predict_table_):
        assert sp.issparse(table) == (sparse and flag)
        dense = table.toarray() if sp.issparse(table) else table
        assert dense.shape == (20, columns)
        expected = np.hstack([X, meta]) if flag else meta
        np.testing.assert_array_equal(dense, expected)
    np.testing.assert_array_equal(model._generate_meta_features(X), meta)


def test_refit_clones_or_fits_the_given_objects(data):
    X, y = data
    bases, meta = [LinearRegression(), Ridge()], LinearRegression()
    cloned = StackRegressor(bases, meta).fit(X, y)
    assert not hasattr(bases[0], "coef_") and not hasattr(meta, "coef_")
    assert type(cloned.base_models_) is list and cloned.base_models_[0] is not bases[0]
    np.testing.assert_allclose(cloned.predict(X), y, atol=1e-6)
    in_place = StackRegressor(bases, meta, refit=False).fit(X, y)
    assert in_place.base_models_ is bases and in_place.meta_model_ is meta
    assert hasattr(bases[1], "coef_") and hasattr(meta, "coef_")


def test_regressor_for_scikit_learn_and_usable_in_its_tools(data):
    X, y = data
    model = StackRegressor([LinearRegression(), Ridge()], LinearRegression())
    assert is_regressor(model)
    assert cross_val_score(model, X, y, cv=3).mean() > 0.99
    assert clone(model).get_params()["use_meta_features_only"] is True


@pytest.mark.parametrize("call, error", [
    (lambda m, X, y: m.predict(X), AttributeError),
    (lambda m, X, y: m.fit(X), TypeError),
])
def test_misuse(data, call, error):
    X, y = data
    with pytest.raises(error):
        call(StackRegressor([LinearRegression()], LinearRegression()), X, y)


def test_warnings_are_silenced_only_inside_its_own_calls(data):
    X, y = data
    before = list(warnings.filters)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        StackRegressor([Noisy()], LinearRegression()).fit(X, y)
        warnings.warn("caller's own", DeprecationWarning)
    assert [str(w.message) for w in caught] == ["caller's own"]
    assert warnings.filters == before
    # Importing the module leaves the process's filters alone.
    code = ("import warnings, numpy, scipy.sparse, sklearn.base; "
            "before = list(warnings.filters); "
            "import tessil_ts_libs.brenk.estimators.regression.tiered_fit; "
            "assert warnings.filters == before")
    subprocess.run([sys.executable, "-c", code], check=True)
