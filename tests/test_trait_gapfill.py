"""Sampling feature columns at chosen time points."""
import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone

from tessil_ts_libs.deps.brenk.trait_builder.timeseries.trait_gapfill import TraitGapfill


@pytest.fixture
def frame():
    return pd.DataFrame({"t": [0.0, 1.0, 2.0, 3.0], "a": [0.0, 10.0, 20.0, 30.0],
                         "b": [1.0, 2.0, np.nan, np.nan]})


@pytest.mark.parametrize("points, a_row", [
    ([0.5, 3.0, 3.04, 3.06], [5.0, 30.0, 30.0, np.nan]),
    ([3.05], [30.0]),        # exactly at the margin: kept
    ([-5.0, 1.25], [0.0, 12.5]),  # no margin before the first time
])
def test_values_and_late_boundary(frame, points, a_row):
    out = TraitGapfill(feature_column=["a"], time_id="t", interpolation_point=points).transform(frame)
    assert out.index.tolist() == ["a"] and out.columns.tolist() == points
    np.testing.assert_array_equal(out.loc["a"].to_numpy(), a_row)


def test_each_feature_keeps_its_own_times(frame):
    model = TraitGapfill(feature_column=["b", "a"], time_id="t",
                         interpolation_point=[0.5, 1.05, 1.06, 2.5])
    out = model.transform(frame)
    assert out.index.tolist() == ["b", "a"]
    # b is present at t = 0 and 1 only: later than 1.05 it has no value; a still has.
    np.testing.assert_array_equal(out.loc["b"].to_numpy(), [1.5, 2.0, np.nan, np.nan])
    np.testing.assert_allclose(out.loc["a"].to_numpy(), [5.0, 10.5, 10.6, 25.0])
    frame.loc[1, "t"] = np.nan  # a row without a time is left out for every feature
    out = model.transform(frame)
    np.testing.assert_array_equal(out.loc["b"].to_numpy(), [np.nan] * 4)
    np.testing.assert_allclose(out.loc["a"].to_numpy(), [5.0, 10.5, 10.6, 25.0])


def test_matches_numpy_interp_and_sorts_unsorted_times():
    rng = np.random.default_rng(1)
    t = np.sort(rng.uniform(0, 100, size=200))
    y = rng.normal(size=200)
    y[rng.random(200) < 0.1] = np.nan
    points = list(rng.uniform(-10, 99, size=50))
    ok = ~np.isnan(y)
    expected = np.interp(points, t[ok], y[ok])
    expected[np.array(points) > t[ok].max() + 0.05] = np.nan
    shuffled = pd.DataFrame({"t": t, "y": y}).sample(frac=1.0, random_state=0)
    out = TraitGapfill(["y"], "t", points).transform(shuffled)
    np.testing.assert_allclose(out.loc["y"].to_numpy(), expected, rtol=1e-12)


def test_points_default_to_fresh_empty_lists(frame):
    one, two = TraitGapfill(["a"], "t"), TraitGapfill(["a"], "t", [])
    assert one.interpolation_point == [] and one.interpolation_point is not two.interpolation_point
    assert one.extracted_features_columns is None and one.delta_boundary == 0.05
    copy = clone(one)
    assert copy.interpolation_point == [] and copy.interpolation_point is not one.interpolation_point
    out = one.transform(frame)
    assert out.shape == (1, 0) and out.index.tolist() == ["a"]
    empty = TraitGapfill([], "t", [1.0]).transform(frame)
    assert empty.shape == (0, 1) and empty.columns.tolist() == [1.0]


def test_fit_is_a_no_op_and_fit_transform_equals_transform(frame):
    model = TraitGapfill(["a", "b"], "t", [0.5, 1.5], delta_boundary=1.0)
    assert model.fit(frame, [1, 2], anything=3) is model
    pd.testing.assert_frame_equal(model.fit_transform(frame), model.transform(frame))


def test_non_frame_input_logs_then_raises(caplog):
    model = TraitGapfill(["a"], "t", [1.0])
    with caplog.at_level(logging.INFO, logger=TraitGapfill.__module__):
        with pytest.raises(ValueError, match="^Input must be panda dataframe$"):
            model.transform(np.zeros((3, 2)))
    assert caplog.messages == ["Feature Sampler needs pandas dataframe"]


def test_feature_without_any_complete_row_is_named(frame):
    frame["c"] = np.nan
    with pytest.raises(ValueError, match="'c' has no row with both a time and a value"):
        TraitGapfill(["a", "c"], "t", [1.0]).transform(frame)
    with pytest.raises(TypeError, match="feature_column"):
        TraitGapfill("a", "t", [1.0]).transform(frame)


@pytest.mark.parametrize("margin", [None, "x", [], 1j, object()])
def test_a_margin_that_is_no_number_is_named(frame, margin):
    model = TraitGapfill(feature_column=["a"], time_id="t", interpolation_point=[1.0],
                         delta_boundary=margin)
    with pytest.raises(TypeError, match=r"^delta_boundary must be a number, got "):
        model.transform(frame)
