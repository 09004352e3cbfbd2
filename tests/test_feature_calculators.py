"""The statistic names of the rolling drivers, the calculator functions and their full grid."""
import inspect

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from tessil_ts_libs.deps.brenk.trait_builder.timeseries import functions
from tessil_ts_libs.deps.brenk.trait_builder.timeseries.episode_feature_extractor import (
    ComprehensiveFCParameters,
)
from tessil_ts_libs.deps.brenk.trait_builder.timeseries.function_map import mapper

PANDAS_NAMES = ["mean", "max", "min", "median", "std", "sum", "count", "skew", "kurt"]
X = np.array([3.0, 1.0, np.nan, 4.0, 1.0, 5.0, 9.0, 2.0, 6.0])
V = X[~np.isnan(X)]
POS = np.arange(V.size)

CALCULATORS = {
    "quantile_25": np.quantile(V, 0.25),
    "quantile_75": np.quantile(V, 0.75),
    "quantile_range": np.quantile(V, 0.75) - np.quantile(V, 0.25),
    "rate_of_change": (V[-1] - V[0]) / V[0],
    "sum_of_change": np.diff(V).sum(),
    "absoluate_sum_of_change": np.abs(np.diff(V)).sum(),
    "trend_slop": np.polyfit(POS, V, 1)[0],
    "abs_energy": (V ** 2).sum(),
    "mean_abs_change": np.abs(np.diff(V)).mean(),
    "mean_change": np.diff(V).mean(),
    "mean_second_derivate_central": ((V[2:] - 2 * V[1:-1] + V[:-2]) / 2).mean(),
    "count_above_mean": (V > V.mean()).sum(),
    "count_below_mean": (V < V.mean()).sum(),
    "last_location_of_maximum": 1.0 - np.argmax(V[::-1]) / V.size,
    "first_location_of_maximum": np.argmax(V) / V.size,
    "corr_coefficient": np.corrcoef(POS, V)[0, 1],
    "delta_diff": V[-1] - V[-2],
    "past_value": V[0],
}


def test_mapper_covers_the_27_driver_statistics():
    for name in PANDAS_NAMES:
        assert mapper(name) == name
    for name in CALCULATORS:
        fn = mapper(name)
        assert callable(fn) and fn.__name__ == name
    assert len(PANDAS_NAMES) + len(CALCULATORS) == 27
    with pytest.raises(ValueError, match="Unknown statistic 'nope'"):
        mapper("nope")


@pytest.mark.parametrize("name, expected", CALCULATORS.items())
def test_window_calculators_against_numpy(name, expected):
    assert mapper(name)(pd.Series(X)) == pytest.approx(expected, rel=1e-12, abs=1e-12)


@pytest.mark.parametrize("name", list(CALCULATORS))
def test_window_calculators_on_degenerate_windows(name):
    assert np.isnan(mapper(name)(np.array([np.nan, np.nan])))
    assert np.isnan(mapper(name)([]))


def test_calculators_run_in_pandas_rolling_agg():
    frame = pd.DataFrame({"x": X})
    out = frame.rolling(4, min_periods=2).agg([mapper("mean"), mapper("delta_diff")])
    assert out.columns.tolist() == [("x", "mean"), ("x", "delta_diff")]
    assert out[("x", "delta_diff")].iloc[3] == X[3] - X[1]


REFERENCE = {
    "abs_energy": lambda v: (v ** 2).sum(),
    "absolute_sum_of_changes": lambda v: np.abs(np.diff(v)).sum(),
    "kurtosis": lambda v: pd.Series(v).kurt(),
    "skewness": lambda v: pd.Series(v).skew(),
    "length": len,
    "maximum": np.max,
    "minimum": np.min,
    "mean": np.mean,
    "median": np.median,
    "standard_deviation": np.std,
    "variance": np.var,
    "sum_values": np.sum,
    "first_location_of_minimum": lambda v: np.argmin(v) / v.size,
    "last_location_of_minimum": lambda v: 1.0 - np.argmin(v[::-1]) / v.size,
}


@pytest.mark.parametrize("name, reference", REFERENCE.items())
def test_series_calculators_against_numpy(name, reference):
    assert getattr(functions, name)(X) == pytest.approx(reference(V), rel=1e-12)


@pytest.mark.parametrize("name, params, expected", [
    ("quantile", {"q": 0.3}, np.quantile(V, 0.3)),
    ("autocorrelation", {"lag": 2},
     ((V[:-2] - V.mean()) * (V[2:] - V.mean())).sum() / ((V.size - 2) * V.var())),
    ("c3", {"lag": 1}, (V[:-2] * V[1:-1] * V[2:]).mean()),
    ("ratio_beyond_r_sigma", {"r": 1.0}, (np.abs(V - V.mean()) > V.std()).mean()),
    ("large_standard_deviation", {"r": 0.2}, float(V.std() > 0.2 * (V.max() - V.min()))),
    ("number_crossing_m", {"m": 3.5}, 5.0),
])
def test_parametrised_calculators(name, params, expected):
    assert getattr(functions, name)(X, **params) == pytest.approx(expected, rel=1e-12)


def test_functions_are_plain_functions_with_text_docstrings():
    plain = dict(inspect.getmembers(functions, inspect.isfunction))
    assert "abs_energy" in plain and "_roll" in plain
    assert all(isinstance(getattr(functions, n).__doc__, str) for n in dir(functions))
    assert functions.quantile.__doc__.startswith("\n    Returns the q quantile")
    assert list(inspect.signature(functions.quantile).parameters) == ["x", "q"]
    assert functions._roll([1, 2, 3], 1).tolist() == [3, 1, 2]


def test_full_grid_is_a_fresh_dict_over_the_calculators():
    grid = ComprehensiveFCParameters()
    assert isinstance(grid, dict) and ComprehensiveFCParameters() is not grid
    assert grid["abs_energy"] is None and grid["quantile"][0] == {"q": 0.1}
    for name, settings in grid.items():
        fn = getattr(functions, name)
        for params in settings or [{}]:
            assert np.isfinite(fn(np.arange(20.0) % 7, **params)), (name, params)
