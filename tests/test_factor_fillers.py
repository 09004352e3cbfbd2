import inspect
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.decomposition import NMF, PCA, IncrementalPCA, KernelPCA, TruncatedSVD
from sklearn.exceptions import NotFittedError
from sklearn.impute import SimpleImputer
from sklearn.model_selection import GridSearchCV
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

from tessil_ts_libs.brenk.imputers import factor_fillers
from tessil_ts_libs.brenk.imputers.base import DecompositionImputer
from tessil_ts_libs.brenk.imputers.factor_fillers import (
    IncrementalPCAImputer,
    KernelPCAImputer,
    NMFImputer,
    PCAImputer,
    TruncatedSVDImputer,
)

# NMF's own solver warns when it stops at its iteration limit inside an imputation round.
pytestmark = pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")

COMMON = [
    ("time_column", -1),
    ("missing_values", np.nan),
    ("enable_fillna", True),
    ("order", -1),
    ("base_imputer", None),  # the class's shared SimpleImputer(), checked separately
    ("scaler", None),
    ("max_iter", 10),
    ("tol", 0.001),
    ("n_components", None),
]
OWN = {
    PCAImputer: (PCA, [("whiten", False), ("svd_solver", "auto"), ("random_state", 42)]),
    KernelPCAImputer: (KernelPCA, [("kernel", "linear"), ("random_state", 42)]),
    TruncatedSVDImputer: (TruncatedSVD, [("algorithm", "randomized")]),
    NMFImputer: (NMF, [("l1_ratio", 0.2)]),
    IncrementalPCAImputer: (IncrementalPCA, [("whiten", False), ("batch_size", None)]),
}
CLASSES = list(OWN)


@pytest.fixture(scope="module")
def low_rank():
    """A non-negative rank-3 table (so NMF fits it too) with 15% of its cells missing."""
    rng = np.random.default_rng(0)
    full = rng.uniform(0.5, 2.0, (240, 3)) @ rng.uniform(0.0, 2.0, (3, 8))
    holes = rng.random(full.shape) < 0.15
    X = full.copy()
    X[holes] = np.nan
    return full, X, holes


@pytest.mark.parametrize("cls", CLASSES)
def test_fills_a_low_rank_table_better_than_column_means(low_rank, cls):
    full, X, holes = low_rank
    # KernelPCA refits an eigen-decomposition of the full kernel every iteration: fewer rounds.
    max_iter = 10 if cls is KernelPCAImputer else 100
    imputer = cls(n_components=3, max_iter=max_iter, tol=1e-6)
    out = imputer.fit_transform(X)
    assert out.shape == X.shape and not np.isnan(out).any()
    np.testing.assert_array_equal(out[~holes], X[~holes])  # observed cells stay as they were
    mean_error = np.abs(SimpleImputer().fit_transform(X) - full)[holes].mean()
    error = np.abs(out - full)[holes].mean()
    assert error < 0.5 * mean_error
    assert 1 <= imputer.n_iter_ <= max_iter
    # New rows with gaps are filled by the fitted models.
    fresh = full[:40].copy()
    fresh[::3, 2] = np.nan
    filled = imputer.transform(fresh)
    assert np.abs(filled - full[:40])[::3, 2].mean() < mean_error


@pytest.mark.parametrize("cls", CLASSES)
def test_signature_defaults_and_positional_limit(cls):
    decomposer_cls, own = OWN[cls]
    parameters = list(inspect.signature(cls.__init__).parameters.values())[1:]
    expected = COMMON + own
    assert [p.name for p in parameters] == [name for name, _ in expected]
    for p, (name, default) in zip(parameters, expected):
        assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        if name == "missing_values":
            assert p.default is np.nan
        elif name == "base_imputer":
            assert type(p.default) is SimpleImputer
        else:
            assert p.default == default and type(p.default) is type(default)
    assert "decomposer" not in cls().get_params()
    values = [-1, np.nan, True, -1, SimpleImputer(), None, 10, 0.001, 2] + [d for _, d in own]
    by_position = cls(*values)
    by_keyword = cls(**dict(zip([name for name, _ in expected], values)))
    assert by_position.get_params() == by_keyword.get_params()
    with pytest.raises(TypeError):
        cls(*values, 1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'decomposer'"):
        cls(decomposer=PCA())


@pytest.mark.parametrize(
    "imputer, decomposer_cls, params",
    [
        (PCAImputer(), PCA,
         dict(n_components=None, whiten=False, svd_solver="auto", random_state=42)),
        (KernelPCAImputer(kernel="rbf"), KernelPCA,
         dict(n_components=None, kernel="rbf", random_state=42, fit_inverse_transform=True)),
        (TruncatedSVDImputer(), TruncatedSVD, dict(n_components=None, algorithm="randomized")),
        (NMFImputer(n_components=3), NMF, dict(n_components=3, l1_ratio=0.2, random_state=None)),
        (IncrementalPCAImputer(), IncrementalPCA,
         dict(n_components=None, whiten=False, batch_size=None)),
    ],
)
def test_decomposer_built_from_the_parameters(imputer, decomposer_cls, params):
    decomposer = imputer.decomposer
    assert type(decomposer) is decomposer_cls
    defaults = decomposer_cls().get_params()
    expected = {**defaults, **params}
    assert decomposer.get_params() == expected
    # The base keeps the other common parameters under their own names.
    kept = (imputer.time_column, imputer.order, imputer.max_iter, imputer.tol)
    assert kept == (-1, -1, 10, 0.001)
    assert imputer.missing_values is np.nan and imputer.enable_fillna is True
    assert imputer.scaler is None


def test_docstrings():
    for cls, (decomposer_cls, own) in OWN.items():
        lines = cls.__doc__.splitlines()
        assert lines[0] == f"Imputer using {decomposer_cls.__name__}"
        names = [name for name, _ in COMMON + own]
        entries = [line.strip() for line in lines if " (" in line and "):" in line]
        assert [e.split(" ")[0] for e in entries] == names
        assert "Parameters:" in lines
        assert "n_components (int): the number of components" in entries
    last = NMFImputer.__doc__.rstrip().splitlines()[-1].strip()
    assert last == "l1_ratio (float): the regularisation mixing parameter"


def test_shared_default_base_imputer_is_never_fitted(low_rank):
    _, X, _ = low_rank
    a, b = PCAImputer(n_components=2), PCAImputer(n_components=3)
    assert a.base_imputer is b.base_imputer
    assert a.base_imputer is not NMFImputer().base_imputer
    given = SimpleImputer(strategy="median")
    assert PCAImputer(base_imputer=given).base_imputer is given
    a.fit(X)
    assert not hasattr(a.base_imputer, "statistics_") and hasattr(a.base_imputer_, "statistics_")
    assert a.base_imputer_ is not a.base_imputer
    assert a.decomposer is not b.decomposer
    assert PCAImputer().decomposer is not PCAImputer().decomposer


def test_set_params_rebuilds_the_decomposer(low_rank):
    _, X, _ = low_rank
    imputer = PCAImputer()
    assert imputer.set_params(n_components=2, whiten=True) is imputer
    assert imputer.decomposer.n_components == 2 and imputer.decomposer.whiten is True
    imputer.fit(X)
    assert imputer.decomposer_.n_components_ == 2
    # A parameter set directly on the instance reaches the decomposer at fit time too.
    imputer.n_components = 4
    assert imputer.fit(X).decomposer_.n_components_ == 4
    # The imputation's max_iter and tol never reach a decomposer's parameters of those names.
    nmf = NMFImputer(n_components=2, max_iter=3, tol=0.5)
    nmf.set_params(l1_ratio=0.7)
    assert nmf.decomposer.max_iter == NMF().max_iter and nmf.decomposer.tol == NMF().tol
    assert nmf.decomposer.l1_ratio == 0.7


def test_grid_search_over_n_components(low_rank):
    full, X, holes = low_rank

    def score(estimator, X_, y=None):
        return -float(np.abs(estimator.transform(X) - full)[holes].mean())

    rows = np.arange(len(X))
    search = GridSearchCV(PCAImputer(max_iter=50), {"n_components": [1, 3]}, scoring=score,
                          cv=[(rows, rows)]).fit(X)
    assert search.best_params_ == {"n_components": 3}
    assert search.best_estimator_.decomposer_.n_components_ == 3


def test_truncated_svd_without_a_number_of_components(low_rank):
    _, X, _ = low_rank
    imputer = TruncatedSVDImputer()
    out = imputer.fit_transform(X)
    assert imputer.decomposer.n_components is None
    assert imputer.decomposer_.n_components == X.shape[1] - 1 and not np.isnan(out).any()


def test_table_handling():
    rng = np.random.default_rng(3)
    full = rng.standard_normal((120, 2)) @ rng.standard_normal((2, 4))
    time = np.arange(120.0)
    X = np.c_[time, full]
    X[5, 1] = X[17, 3] = -999.0
    X[40, 0] = -999.0  # the time column is never imputed
    imputer = PCAImputer(
        time_column=0, missing_values=-999.0, n_components=2, max_iter=60, tol=1e-8
    )
    out = imputer.fit_transform(X)
    others = np.arange(120) != 40
    assert out[40, 0] == -999.0 and np.array_equal(out[others, 0], time[others])
    assert abs(out[5, 1] - full[5, 0]) < 0.1 and abs(out[17, 3] - full[17, 2]) < 0.1

    frame = pd.DataFrame(full, columns=list("abcd"))
    frame.insert(0, "t", pd.date_range("2024-01-01", periods=120, freq="h"))
    frame.iloc[[3, 9], 2] = np.nan
    got = PCAImputer(time_column=0, n_components=2, max_iter=60).fit_transform(frame)
    assert isinstance(got, pd.DataFrame) and list(got.columns) == list(frame.columns)
    assert got["t"].equals(frame["t"]) and not got.iloc[:, 1:].isna().any().any()

    text = pd.DataFrame(full.astype(object))
    text.iloc[7, 1] = "?"
    out = PCAImputer(missing_values="?", n_components=2).fit_transform(text)
    assert np.isfinite(out.to_numpy(float)).all()


def test_empty_columns_order_and_scaler(low_rank):
    full, X, holes = low_rank
    empty = X.copy()
    empty[:, 5] = np.nan
    filled = PCAImputer(n_components=3).fit_transform(empty)
    assert np.all(filled[:, 5] == 0.0)
    kept = PCAImputer(n_components=3, enable_fillna=False).fit_transform(empty)
    assert np.isnan(kept[:, 5]).all() and not np.isnan(np.delete(kept, 5, axis=1)).any()

    lagged = PCAImputer(n_components=3, order=2, max_iter=50).fit(X)
    out = lagged.transform(X)
    assert out.shape == X.shape and lagged.decomposer_.n_features_in_ == 3 * X.shape[1]
    mean_error = np.abs(SimpleImputer().fit_transform(X) - full)[holes].mean()
    assert np.abs(out - full)[holes].mean() < 0.5 * mean_error

    scaled = PCAImputer(n_components=3, scaler=StandardScaler(), max_iter=50).fit_transform(X)
    assert np.abs(scaled - full)[holes].mean() < 0.5 * mean_error


def test_errors(low_rank):
    _, X, _ = low_rank
    with pytest.raises(NotFittedError):
        PCAImputer().transform(X)
    with pytest.raises(ValueError, match="needs a decomposer"):
        DecompositionImputer().fit(X)
    imputer = PCAImputer(n_components=2).fit(X)
    with pytest.raises(ValueError, match="columns"):
        imputer.transform(X[:, :4])
    with pytest.raises(ValueError, match="time_column"):
        PCAImputer(time_column=8).fit(X)
    with pytest.raises(ValueError, match="0 rows"):
        PCAImputer().fit(np.zeros((0, 3)))
    with pytest.raises(ValueError, match="max_iter"):
        PCAImputer(max_iter=0).fit(X)
    with pytest.raises(ValueError, match="(?i)negative"):
        NMFImputer(n_components=2).fit(X - 5.0)


def test_base_imputer_used_directly(low_rank):
    full, X, holes = low_rank
    base = DecompositionImputer(decomposer=TruncatedSVD(n_components=3), max_iter=80, tol=1e-8)
    out = base.fit_transform(X)
    assert np.abs(out - full)[holes].mean() < 0.1
    assert base.get_params()["decomposer"] is base.decomposer
    assert base.__sklearn_tags__().input_tags.allow_nan


def test_clone_pickle_and_pipeline(low_rank):
    _, X, _ = low_rank
    imputer = KernelPCAImputer(n_components=3, kernel="rbf", max_iter=5)
    copy = clone(imputer)
    assert copy.get_params()["kernel"] == "rbf" and copy.decomposer.kernel == "rbf"
    fitted = imputer.fit(X)
    restored = pickle.loads(pickle.dumps(fitted))
    np.testing.assert_allclose(restored.transform(X), fitted.transform(X))
    pipe = Pipeline([("impute", PCAImputer(n_components=3)), ("scale", StandardScaler())])
    assert not np.isnan(pipe.fit_transform(X)).any()
    assert factor_fillers.PCAImputer.__module__ == "tessil_ts_libs.brenk.imputers.factor_fillers"


@pytest.mark.parametrize("order", [2**60, 2**62, 2**63 - 1])
def test_huge_order_is_refused_before_the_lagged_design_is_built(order):
    X = np.random.default_rng(0).normal(size=(30, 16))
    X[3, 2] = np.nan
    with pytest.raises(ValueError, match="order"):
        PCAImputer(order=order).fit_transform(X)


@pytest.mark.parametrize("attribute, value, match", [
    ("centre_", list(range(1000)), "centre_ holds 1000"),
    ("centre_", [0.0], "centre_ holds 1"),
    ("centre_", [[0.0, 1.0]], "centre_"),
    ("centre_", ["a", "b"], "could not convert"),
    ("fitted_columns_", ["a"], "integer"),
])
def test_edited_fitted_state_is_checked_before_transform(attribute, value, match):
    X = np.random.default_rng(0).normal(size=(30, 4))
    X[3, 2] = np.nan
    model = PCAImputer().fit(X)
    setattr(model, attribute, value)
    with pytest.raises((ValueError, TypeError), match=match):
        model.transform(X)


def test_nmf_imputer_declares_non_negative_input():
    assert NMFImputer().__sklearn_tags__().input_tags.positive_only
    assert NMFImputer().__sklearn_tags__().input_tags.allow_nan
    assert not PCAImputer().__sklearn_tags__().input_tags.positive_only
