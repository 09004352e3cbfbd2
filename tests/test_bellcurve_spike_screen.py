import math
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.model_selection import GridSearchCV
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import FunctionTransformer

from tessil_ts_libs.deps.brenk.preprocessing.timeseries.bellcurve_spike_screen import (
    BellcurveSpikeScreen,
)

TYPE_MESSAGE = "Training set must be either pandas dataframe or numpy ndarray."
WINDOW_MESSAGE = "Sliding Window should be less than the number of samples"


# A plain numpy/pandas statement of the screen, used as the oracle for the native one.
def reference_probability(x, mean, std):
    if x < mean:
        return reference_probability(2 * mean - x, mean, std)
    return 0.5 * math.erfc((x - mean) / std / math.sqrt(2))


def reference_window(values, threshold):
    mean, std = np.nanmean(values), np.nanstd(values)
    if not std:
        return []
    return [
        i
        for i, v in enumerate(values)
        if not np.isnan(v) and reference_probability(v, mean, std) <= threshold
    ]


def reference_mask(X, w, threshold):
    X = pd.DataFrame(X) if isinstance(X, np.ndarray) else X
    mask = np.zeros(X.shape)
    for i in range(X.shape[1]):
        column = X.iloc[:, i]
        for k in range(w, column.size, w):
            for p in reference_window(column.iloc[k - w : k + w], threshold):
                mask[k - w + p, i] = 1.0
    return mask


@pytest.fixture(scope="module")
def table():
    rng = np.random.default_rng(11)
    n = 233
    noisy = rng.standard_normal(n)
    noisy[rng.random(n) < 0.2] = np.nan
    noisy[[5, 60, 61, 200]] = [8.0, -9.0, 12.0, 25.0]
    gaps = np.full(n, np.nan)
    gaps[::17] = rng.standard_normal(len(gaps[::17]))
    return pd.DataFrame(
        {
            "noisy": noisy,
            "ints": rng.integers(-3, 4, n),
            "flat": np.ones(n),
            "gaps": gaps,
            "big": rng.standard_normal(n) * 1e6 + 1e9,
        }
    )


@pytest.mark.parametrize("threshold", [0.0, 0.01, 0.05, 0.2, 0.5])
@pytest.mark.parametrize("w", [1, 4, 10, 100])
def test_mask_matches_numpy_statement(table, threshold, w):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        expected = reference_mask(table, w, threshold)
    screen = BellcurveSpikeScreen(sliding_window_size=w, probability_threshold=threshold)
    got = screen.transform(table)
    assert got.dtype == np.float64 and got.shape == table.shape
    np.testing.assert_array_equal(got, expected)


def test_long_windows_match_numpy_sums():
    # Integer data is summed by numpy through its casting buffer, in blocks of 8192.
    rng = np.random.default_rng(3)
    X = pd.DataFrame({"i": rng.integers(-(10**6), 10**6, 30000), "f": rng.standard_normal(30000)})
    X.iloc[[100, 20000], 1] = [9.0, -9.0]
    for threshold in (0.001, 0.3):
        expected = reference_mask(X, 9000, threshold)
        got = BellcurveSpikeScreen(sliding_window_size=9000, probability_threshold=threshold)
        np.testing.assert_array_equal(got.transform(X), expected)


def test_planted_spikes_are_marked_and_smooth_data_is_not():
    t = np.arange(300)
    smooth = np.c_[np.sin(t / 15.0), np.linspace(-3, 3, 300)]
    # Windows over a peak are skewed: their end values reach the default's 2.33 deviations.
    assert BellcurveSpikeScreen().transform(smooth)[:, 0].sum() > 0
    screen = BellcurveSpikeScreen(probability_threshold=0.001)
    assert screen.transform(smooth).sum() == 0
    spiky = smooth.copy()
    spiky[[42, 150, 277], 0] = [6.0, -5.0, 7.0]
    mask = screen.transform(spiky)
    assert set(np.flatnonzero(mask[:, 0])) == {42, 150, 277}
    assert mask[:, 1].sum() == 0


def test_normal_probability():
    screen = BellcurveSpikeScreen()
    expected = 0.5 * math.erfc(1 / math.sqrt(2))
    assert screen._normalProbability(-1.0, 0.0, 1.0) == expected
    assert screen._normalProbability(1.0, 0.0, 1.0) == expected
    assert abs(expected - 0.1587) < 1e-4
    for m, s in [(3.5, 2.0), (-1e6, 0.1), (0.0, -1.0)]:
        assert screen._normalProbability(m, m, s) == 0.5
    with pytest.raises(ZeroDivisionError):
        screen._normalProbability(1.0, 0.0, 0.0)


@pytest.mark.parametrize(
    "window",
    [
        [2.0, 2.0, np.nan, 2.0],  # equal values
        [np.nan, 4.0, np.nan],  # a single value
        [np.nan, np.nan],  # missing values only
    ],
)
def test_windows_without_spread_mark_nothing(window):
    screen = BellcurveSpikeScreen(probability_threshold=0.9)
    assert screen._find_outlier_index_in_window(np.array(window)) == []
    assert screen._find_outlier_index_in_window(pd.Series(window)) == []


def test_probability_equal_to_threshold_is_an_outlier():
    window = np.r_[np.zeros(19), 10.0]
    screen = BellcurveSpikeScreen()
    p = screen._normalProbability(10.0, np.mean(window), np.std(window))
    screen.set_params(probability_threshold=p)
    assert screen._find_outlier_index_in_window(window) == [19]
    screen.set_params(probability_threshold=np.nextafter(p, 0))
    assert screen._find_outlier_index_in_window(window) == []


def test_half_or_more_marks_every_value_of_a_varying_window():
    window = np.array([1.0, np.nan, 2.0, 3.0, 2.0])
    screen = BellcurveSpikeScreen(probability_threshold=0.5)
    assert screen._find_outlier_index_in_window(window) == [0, 2, 3, 4]


def test_window_positions_count_missing_rows():
    window = np.r_[np.nan, np.zeros(4), 50.0, np.zeros(14)]
    screen = BellcurveSpikeScreen()
    assert screen._find_outlier_index_in_window(window) == [5]
    mask = screen.transform(np.r_[window, 0.0])  # 21 rows, w = 10
    assert np.flatnonzero(mask[:, 0]).tolist() == [5]


def test_shapes_ignored_columns_and_repeated_labels():
    column = np.r_[np.zeros(20), 50.0]
    assert BellcurveSpikeScreen().transform(column).shape == (21, 1)
    X = np.c_[column, column]
    screen = BellcurveSpikeScreen(columns_to_be_ignored=[1])
    assert screen.transform(X)[20].tolist() == [1.0, 0.0]
    assert screen.transform(pd.DataFrame(X, columns=["a", "b"]))[20].tolist() == [1.0, 1.0]
    repeated = pd.DataFrame(X, columns=["a", "a"])
    assert BellcurveSpikeScreen().transform(repeated)[20].tolist() == [1.0, 1.0]


@pytest.mark.parametrize(
    "X, message",
    [
        (np.zeros(10), WINDOW_MESSAGE),
        (pd.Series(np.zeros(30)), TYPE_MESSAGE),
        ({"a": [1.0] * 30}, TYPE_MESSAGE),
    ],
)
def test_messages(X, message):
    with pytest.raises(Exception, match=message) as info:
        BellcurveSpikeScreen().transform(X)
    assert type(info.value) is Exception


@pytest.mark.parametrize("w", [0, -1, 1.5])
def test_bad_window_sizes_are_rejected(w):
    with pytest.raises(ValueError, match="sliding_window_size"):
        BellcurveSpikeScreen(sliding_window_size=w).transform(np.zeros((30, 2)))


def test_text_columns_fail_in_numpy_and_ignored_text_is_fine():
    X = pd.DataFrame({"v": np.r_[np.zeros(20), 9.0], "t": ["x"] * 21})
    with pytest.raises(TypeError):
        BellcurveSpikeScreen().transform(X)
    mask = BellcurveSpikeScreen(columns_to_be_ignored=["t"]).transform(X)
    assert mask[:, 0].sum() == 1 and mask[:, 1].sum() == 0


def test_object_and_float32_columns_follow_numpy(table):
    X = table[["noisy", "ints"]]
    expected = reference_mask(X, 10, 0.05)
    screen = BellcurveSpikeScreen(probability_threshold=0.05)
    np.testing.assert_array_equal(screen.transform(X.astype(object)), expected)
    spiky = pd.DataFrame({"a": np.r_[np.zeros(20), 9.0].astype(np.float32)})
    assert BellcurveSpikeScreen().transform(spiky)[20, 0] == 1.0


def test_parameters_and_set_params():
    passed = ()
    screen = BellcurveSpikeScreen(columns_to_be_ignored=passed)
    assert screen.columns_to_be_ignored == [] and not hasattr(screen, "threshold")
    assert screen.get_params() == {
        "columns_to_be_ignored": [],
        "sliding_window_size": 10,
        "probability_threshold": 0.01,
    }
    assert screen.set_params(probability_threshold=0.05, threshold=0.1) is screen
    assert screen.probability_threshold == 0.05 and not hasattr(screen, "threshold")


def test_fit_clone_pickle_pipeline_and_grid_search(table):
    screen = BellcurveSpikeScreen(probability_threshold=0.05)
    assert screen.fit(table) is screen
    expected = screen.transform(table)
    np.testing.assert_array_equal(screen.fit_transform(table), expected)
    for copy in (clone(screen), clone(BellcurveSpikeScreen()), pickle.loads(pickle.dumps(screen))):
        assert type(copy) is BellcurveSpikeScreen
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(screen)).transform(table), expected)

    pipe = Pipeline([("screen", screen), ("count", FunctionTransformer(lambda m: m.sum(axis=0)))])
    np.testing.assert_array_equal(pipe.fit(table).transform(table), expected.sum(axis=0))

    rows = np.arange(len(table))
    search = GridSearchCV(
        BellcurveSpikeScreen(),
        {"probability_threshold": [0.001, 0.2]},
        scoring=lambda est, X, y=None: -float(est.transform(X).sum()),
        cv=[(rows, rows)],
    )
    assert search.fit(table).best_params_ == {"probability_threshold": 0.001}


def test_columns_screened_together_match_numpy_statement():
    # Enough values for several threads; native, integer, object and ignored columns together.
    rng = np.random.default_rng(5)
    n = 9000
    noisy = rng.standard_normal(n)
    noisy[rng.random(n) < 0.1] = np.nan
    noisy[rng.random(n) < 0.01] += 9.0
    X = pd.DataFrame({
        "noisy": noisy,
        "ints": rng.integers(-5, 6, n),
        "skip": rng.standard_normal(n),
        "objects": pd.Series(rng.standard_normal(n), dtype=object),
        "last": np.sin(np.arange(n) / 30.0) + 0.05 * rng.standard_normal(n),
    })
    expected = reference_mask(X.drop(columns="skip"), 10, 0.01)
    expected = np.insert(expected, 2, 0.0, axis=1)
    got = BellcurveSpikeScreen(columns_to_be_ignored=["skip"]).transform(X)
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("length", [3, 5, 20, 200, 1000, 5000])
def test_threshold_at_a_spikes_own_probability_marks_it_and_one_below_does_not(length):
    # A spike at a wide range of distances, with the threshold exactly at its tail probability
    # and at the next smaller float (down to probabilities that are zero).
    window = np.r_[np.zeros(length - 1), 10.0]
    screen = BellcurveSpikeScreen()
    p = screen._normalProbability(10.0, np.mean(window), np.std(window))
    for threshold, marked in [(p, True), (np.nextafter(p, 0), p == 0), (np.nextafter(p, 1), True),
                              (p * (1 + 1e-12), True), (p * (1 - 1e-12), p == 0)]:
        screen.set_params(probability_threshold=threshold)
        assert (screen._find_outlier_index_in_window(window) == [length - 1]) is marked, threshold
