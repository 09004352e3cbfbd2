import pickle
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.model_selection import GridSearchCV
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import FunctionTransformer

from tessil_ts_libs.deps.brenk.preprocessing.timeseries.binned_spike_screen import (
    BinnedSpikeScreen,
)

TYPE_MESSAGE = "Training set must be either pandas dataframe or numpy ndarray."
WINDOW_MESSAGE = "Sliding Window should be less than the number of samples"


# A plain numpy/pandas statement of the screen, used as the oracle for the native one.  A dense
# bin as wide as the first bin also covers its own closed edges, so that rounding in its centre
# cannot leave the bin's extreme values outside.
def reference_window(values, bins, threshold):
    positions, recorded = [], []
    for i, v in enumerate(values):
        if not np.isnan(v):
            positions.append(i)
            recorded.append(v)
    if not recorded:
        return None
    counts, edges = np.histogram(recorded, bins=bins)
    left, right = edges[:-1], edges[1:]
    centres = left + (right - left) / 2.0
    width = right[0] - left[0]
    is_dense = counts / float(counts.sum()) > threshold
    v = np.asarray(recorded, dtype=float)
    covered = np.zeros(len(v), bool)
    for c, lo, hi in zip(centres[is_dense], left[is_dense], right[is_dense]):
        covered |= (c - 0.5 * width <= v) & (v <= c + 0.5 * width)
        if abs((hi - lo) - width) <= 8 * np.finfo(float).eps * max(abs(lo), abs(hi)):
            covered |= (lo <= v) & (v <= hi)
    out = np.asarray(positions)[~covered]
    return out if len(out) else None


def reference_mask(X, w, bins, threshold, ignored=()):
    X = pd.DataFrame(X) if isinstance(X, np.ndarray) else X
    mask = np.zeros(X.shape)
    for i, label in enumerate(X.columns):
        if label in ignored:
            continue
        column = X.iloc[:, i]
        for k in range(w, column.size, w):
            found = reference_window(column.iloc[k - w : k + w], bins, threshold)
            if found is not None:
                mask[k - w + found, i] = 1.0
    return mask


@pytest.fixture(scope="module")
def table():
    """Columns of different kinds: noisy floats with gaps and spikes, small integers, a ramp."""
    rng = np.random.default_rng(7)
    n = 157
    noisy = rng.standard_normal(n)
    noisy[rng.random(n) < 0.15] = np.nan
    noisy[[3, 40, 41, 120]] = [9.0, -12.0, 15.0, 30.0]
    return pd.DataFrame(
        {
            "noisy": noisy,
            "ints": rng.integers(-4, 5, n),
            "ramp": np.linspace(0.0, 5.0, n),
            "scaled": np.round(rng.exponential(size=n) * 1e4, 1),
        }
    )


@pytest.mark.parametrize(
    "bins",
    ["auto", "fd", "sturges", "rice", "sqrt", "scott", "doane", 1, 4, 25,
     [-3.0, -1.0, 0.0, 0.5, 2.0, 10.0], [0, 1, 5]],
)
@pytest.mark.parametrize("threshold", [0.0, 0.005, 0.08, 0.2, 1.0])
@pytest.mark.parametrize("w", [3, 10])
def test_mask_matches_numpy_histogram_statement(table, bins, threshold, w):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        expected = reference_mask(table, w, bins, threshold)
    screen = BinnedSpikeScreen(sliding_window_size=w, threshold=threshold, no_histogram_bins=bins)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        got = screen.transform(table)
    assert got.dtype == np.float64 and got.shape == table.shape
    np.testing.assert_array_equal(got, expected)


def test_rules_left_to_numpy_follow_numpy(table):
    # "stone" is not reproduced natively: every window goes through numpy.histogram.
    part = table.iloc[:60]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        expected = reference_mask(part, 10, "stone", 0.08)
        got = BinnedSpikeScreen(threshold=0.08, no_histogram_bins="stone").transform(part)
    np.testing.assert_array_equal(got, expected)


def test_planted_spikes_are_marked_and_a_smooth_ramp_is_not():
    ramp = np.linspace(0.0, 20.0, 200)
    for threshold in (0.005, 0.1):
        # No bin edge rounding may leave a window's own minimum or maximum outside its bin.
        clean = BinnedSpikeScreen(threshold=threshold).transform(np.c_[ramp, 2 * ramp, ramp + 4.1])
        assert clean.sum() == 0

    spiky = ramp.copy()
    spiky[[37, 111, 164]] = [300.0, -250.0, 90.0]
    mask = BinnedSpikeScreen(threshold=0.1).transform(spiky)
    assert mask.shape == (200, 1)
    assert set(np.flatnonzero(mask[:, 0])) == {37, 111, 164}


def test_window_positions_count_missing_rows():
    values = np.array([np.nan, 1.0, 1.0, 1.0, 1.0, 100.0, 1.0, 1.0, 1.0, 1.0, 1.0])
    screen = BinnedSpikeScreen(threshold=0.1)
    np.testing.assert_array_equal(screen._find_outlier_index_in_window(values), [5])
    mask = screen.transform(values)  # 11 rows, w = 10: one window over all rows
    assert np.flatnonzero(mask[:, 0]).tolist() == [5]


@pytest.mark.parametrize(
    "values, expected",
    [
        ([np.nan] * 4, None),  # nothing recorded
        ([1.0, 1.0, 1.0], None),  # one bin holding everything
        ([0.0, 0.0, 0.0, 10.0], None),  # share 0.25 > 0.1: both bins dense
    ],
)
def test_window_test_returns_none_without_outliers(values, expected):
    assert BinnedSpikeScreen(threshold=0.1)._find_outlier_index_in_window(np.array(values)) is None


def test_window_test_on_a_series_and_a_list():
    screen = BinnedSpikeScreen(threshold=0.2, no_histogram_bins=4)
    values = [1.0, np.nan, 1.1, 1.2, 1.0, 9.0]
    for window in (values, pd.Series(values), np.array(values)):
        found = screen._find_outlier_index_in_window(window)
        assert isinstance(found, np.ndarray) and found.tolist() == [5]


def test_share_equal_to_threshold_is_not_dense():
    # Two bins of four values each hold shares 0.75 and 0.25.
    values = np.array([0.0, 0.0, 0.0, 1.0])
    assert BinnedSpikeScreen(threshold=0.25, no_histogram_bins=2)._find_outlier_index_in_window(
        values
    ).tolist() == [3]
    assert (
        BinnedSpikeScreen(threshold=0.24, no_histogram_bins=2)._find_outlier_index_in_window(values)
        is None
    )


def test_interval_ends_are_covered_and_first_bin_width_serves_all_bins():
    # Edges 0, 2, 10: the dense first bin (centre 1) covers [0, 2]; the second bin's centre 6
    # gets the first bin's width too, so it covers only [5, 7].
    screen = BinnedSpikeScreen(threshold=0.3, no_histogram_bins=[0.0, 2.0, 10.0])
    values = np.array([0.0, 0.5, 2.0, 5.0, 7.0, 9.5])
    # shares: first bin {0, 0.5} = 2/6, second bin {2, 5, 7, 9.5} = 4/6, both dense
    assert screen._find_outlier_index_in_window(values).tolist() == [5]


def test_threshold_of_one_marks_every_value():
    values = np.array([1.0, np.nan, 2.0, 3.0, 2.5])
    found = BinnedSpikeScreen(threshold=1.0)._find_outlier_index_in_window(values)
    assert found.tolist() == [0, 2, 3, 4]


def test_overlapping_windows_union():
    # w = 2: windows rows 0-3, 2-5, 4-5.  Row 3 stands out in the first window only, row 2 in
    # the second only; both are marked.
    values = np.array([0.0, 0.0, 0.0, 5.0, 5.0, 5.0])
    screen = BinnedSpikeScreen(sliding_window_size=2, threshold=0.3, no_histogram_bins=2)
    assert screen._find_outlier_index_in_window(values[0:4]).tolist() == [3]
    assert screen._find_outlier_index_in_window(values[2:6]).tolist() == [0]
    assert sorted(screen._find_outliers(values)) == [2, 3]
    assert sorted(screen._find_outliers(pd.Series(values))) == [2, 3]


def test_ignored_columns_use_labels():
    X = np.c_[np.r_[np.zeros(20), 50.0], np.r_[np.zeros(20), 50.0]]
    screen = BinnedSpikeScreen(columns_to_be_ignored=[1], threshold=0.1)
    mask = screen.transform(X)
    assert mask[:, 1].sum() == 0 and mask[20, 0] == 1.0
    frame = pd.DataFrame(X, columns=["a", "b"])
    assert screen.transform(frame)[20].tolist() == [1.0, 1.0]


def test_repeated_labels_are_screened_by_position():
    X = pd.DataFrame(np.c_[np.r_[np.zeros(20), 50.0], np.zeros(21)], columns=["a", "a"])
    mask = BinnedSpikeScreen(threshold=0.1).transform(X)
    assert mask[:, 0].sum() == 1 and mask[:, 1].sum() == 0


def test_integer_columns_follow_numpy_integer_bins():
    # For integer data numpy keeps bins at least one unit wide.
    ints = pd.DataFrame({"a": np.r_[np.arange(10) % 3, 40, np.arange(10) % 3]})
    expected = reference_mask(ints, 10, "auto", 0.1)
    np.testing.assert_array_equal(BinnedSpikeScreen(threshold=0.1).transform(ints), expected)
    assert expected[10, 0] == 1.0


@pytest.mark.parametrize(
    "X, message",
    [
        (np.zeros(10), WINDOW_MESSAGE),
        (np.zeros((0, 3)), WINDOW_MESSAGE),
        (pd.Series(np.zeros(30)), TYPE_MESSAGE),
        ([[1.0]] * 30, TYPE_MESSAGE),
    ],
)
def test_messages(X, message):
    with pytest.raises(Exception, match=message) as info:
        BinnedSpikeScreen().transform(X)
    assert type(info.value) is Exception


def test_one_row_more_than_the_window_is_one_window():
    values = np.r_[np.zeros(10), 7.0]
    assert BinnedSpikeScreen(threshold=0.1).transform(values)[:, 0].tolist() == [0.0] * 10 + [1.0]


@pytest.mark.parametrize("w", [0, -3, 2.5, "4"])
def test_bad_window_sizes_are_rejected(w):
    with pytest.raises((ValueError, TypeError)):
        BinnedSpikeScreen(sliding_window_size=w).transform(np.zeros((30, 2)))


@pytest.mark.parametrize(
    "X, error",
    [
        (np.r_[np.arange(20.0), np.inf], ValueError),  # numpy: range is not finite
        (pd.DataFrame({"t": ["a"] * 25}), TypeError),  # numpy.isnan on text
    ],
)
def test_numpy_errors_pass_through(X, error):
    with pytest.raises(error):
        BinnedSpikeScreen().transform(X)


def test_numpy_errors_on_bad_bins_pass_through():
    X = np.arange(30.0)
    with pytest.raises(ValueError, match="not a valid estimator"):
        BinnedSpikeScreen(no_histogram_bins="nope").transform(X)
    with pytest.raises(ValueError, match="must be positive"):
        BinnedSpikeScreen(no_histogram_bins=0).transform(X)
    with pytest.raises(ValueError, match="increase monotonically"):
        BinnedSpikeScreen(no_histogram_bins=[3.0, 1.0, 2.0]).transform(X)


def test_object_columns_of_numbers_are_screened_like_float_columns(table):
    as_object = table.astype(object)
    expected = BinnedSpikeScreen(threshold=0.1).transform(table)
    np.testing.assert_array_equal(BinnedSpikeScreen(threshold=0.1).transform(as_object), expected)


def test_parameters_and_set_params():
    passed = []
    screen = BinnedSpikeScreen(columns_to_be_ignored=passed)
    assert screen.columns_to_be_ignored == [] and screen.columns_to_be_ignored is not passed
    kept = ["x"]
    assert BinnedSpikeScreen(kept).columns_to_be_ignored is kept
    assert screen.get_params() == {
        "columns_to_be_ignored": [],
        "sliding_window_size": 10,
        "threshold": 0.005,
        "no_histogram_bins": "auto",
    }
    assert screen.set_params(threshold=0.1, other=1) is screen
    assert screen.threshold == 0.1 and not hasattr(screen, "other")
    screen.set_params(columns_to_be_ignored=None)
    assert screen.columns_to_be_ignored is None
    assert screen.transform(np.r_[np.zeros(20), 50.0])[20, 0] == 1.0  # None ignores nothing


def test_fit_and_fit_transform(table):
    screen = BinnedSpikeScreen(threshold=0.1)
    assert screen.fit(table) is screen
    np.testing.assert_array_equal(
        screen.fit_transform(table, None, extra=1), screen.transform(table)
    )


def test_clone_pickle_pipeline_and_grid_search(table):
    screen = BinnedSpikeScreen(columns_to_be_ignored=["ramp"], threshold=0.1, no_histogram_bins=5)
    expected = screen.transform(table)
    for copy in (clone(screen), pickle.loads(pickle.dumps(screen))):
        assert copy.get_params() == screen.get_params()
        np.testing.assert_array_equal(copy.transform(table), expected)

    pipe = Pipeline([("screen", screen), ("count", FunctionTransformer(lambda m: m.sum(axis=0)))])
    np.testing.assert_array_equal(pipe.fit(table).transform(table), expected.sum(axis=0))

    class Scorer:
        def __call__(self, estimator, X, y=None):
            return -float(estimator.transform(X).sum())

    # The grid search clones a default screen and uses what set_params returns.
    rows = np.arange(len(table))
    search = GridSearchCV(
        BinnedSpikeScreen(), {"threshold": [0.05, 0.3]}, scoring=Scorer(), cv=[(rows, rows)]
    )
    search.fit(table)
    assert search.best_params_ == {"threshold": 0.05}
    assert search.best_estimator_.threshold == 0.05


@pytest.fixture(scope="module")
def wide_table():
    """Enough values for the columns to be screened on several threads, with columns that take
    the native path, numpy windows and numpy alone side by side."""
    rng = np.random.default_rng(5)
    n = 9000
    noisy = rng.standard_normal(n)
    noisy[rng.random(n) < 0.1] = np.nan
    noisy[rng.random(n) < 0.01] += 9.0
    return pd.DataFrame({
        "noisy": noisy,
        "ints": rng.integers(-5, 6, n),
        "skip": rng.standard_normal(n),
        "objects": pd.Series(rng.standard_normal(n), dtype=object),
        "last": np.sin(np.arange(n) / 30.0) + 0.05 * rng.standard_normal(n),
    })


@pytest.mark.parametrize("bins", ["auto", 7, "doane"])
def test_columns_screened_together_match_numpy_statement(wide_table, bins):
    screen = BinnedSpikeScreen(no_histogram_bins=bins, columns_to_be_ignored=["skip"])
    expected = reference_mask(wide_table, 10, bins, screen.threshold, ignored=("skip",))
    np.testing.assert_array_equal(screen.transform(wide_table), expected)
