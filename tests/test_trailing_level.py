import pickle
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.utils.validation import check_is_fitted

from tessil_ts_libs.deps.brenk.time_series.models.base import StateSpaceEstimator
from tessil_ts_libs.deps.brenk.time_series.models.trailing_level import TrailingLevelModel


def column(*values):
    return np.array(values, dtype=float).reshape(-1, 1)


# Straightforward numpy versions of the two computations: one window copy and one nanmean per
# step.  The model keeps running sums instead and must agree to float64 rounding.
def reference_forecast(window, steps):
    window = np.asarray(window, dtype=float)
    out = np.empty((0, window.shape[1]))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for _ in range(steps):
            m = np.nanmean(window, axis=0, keepdims=True)
            out = np.concatenate((out, m))
            window = np.concatenate((window, m))[1:]
    return out


def reference_sliding(X, lookback):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        rows = [np.nanmean(X[i:i + lookback, :], axis=0) for i in range(len(X) - lookback)]
    return np.array(rows).reshape(-1, X.shape[1])


def noisy_table(rows, cols, seed, nan_share=0.2):
    rng = np.random.default_rng(seed)
    X = rng.normal(loc=5.0, scale=3.0, size=(rows, cols))
    X[rng.random((rows, cols)) < nan_share] = np.nan
    X[5:40, 0] = np.nan  # a long all-NaN stretch: empty windows, then recovery
    return X


def test_recursive_forecast_worked_example():
    model = TrailingLevelModel(lookback_win=3, pred_win=3).fit(column(1, 2, 3, 4, 5))
    np.testing.assert_array_equal(model.lookback_X, [[3.0], [4.0], [5.0]])
    result = model.predict()
    assert result.shape == (3, 1)
    np.testing.assert_allclose(result[:, 0], [4.0, 13 / 3, 40 / 9], rtol=1e-15)
    # The window the model keeps is not changed by forecasting: a repeat gives the same.
    np.testing.assert_array_equal(model.predict(), result)
    np.testing.assert_array_equal(model.lookback_X, [[3.0], [4.0], [5.0]])


def test_defaults_forecast_the_last_training_value_of_each_target():
    X = np.array([[0.0, 1.0, 2.0], [9.0, 7.0, 8.0]])
    model = TrailingLevelModel(target_columns=[2, 1]).fit(X)
    np.testing.assert_array_equal(model.predict(), [[8.0, 7.0]])


def test_lookback_longer_than_the_table_keeps_it_all():
    model = TrailingLevelModel(lookback_win=10, pred_win=1).fit(column(1, 2, 6))
    np.testing.assert_array_equal(model.lookback_X, [[1.0], [2.0], [6.0]])
    np.testing.assert_array_equal(model.predict(), [[3.0]])


def test_zero_lookback_forecasts_nan_with_numpy_warning():
    model = TrailingLevelModel(lookback_win=0, pred_win=2).fit(column(1, 2))
    assert model.lookback_X.shape == (0, 1)
    with pytest.warns(RuntimeWarning, match="Mean of empty slice"):
        result = model.predict()
    assert result.shape == (2, 1) and np.isnan(result).all()


def test_nan_values_are_skipped_and_an_all_nan_column_stays_nan():
    window = np.array([[1.0, 1.0], [np.nan, 2.0], [np.nan, np.nan]])
    model = TrailingLevelModel(target_columns=[0, 1], lookback_win=3, pred_win=4).fit(window)
    np.testing.assert_allclose(model.predict(), reference_forecast(window, 4), rtol=1e-15)
    np.testing.assert_array_equal(model.predict()[:, 0], [1.0, 1.0, 1.0, 1.0])
    empty = TrailingLevelModel(lookback_win=2, pred_win=3).fit(column(1, np.nan, np.nan))
    with pytest.warns(RuntimeWarning, match="Mean of empty slice"):
        assert np.isnan(empty.predict()).all()


@pytest.mark.parametrize("lookback, steps", [(1, 5), (3, 40), (7, 200), (64, 130)])
def test_long_recursion_matches_numpy(lookback, steps):
    X = noisy_table(100, 4, seed=lookback)
    X[-lookback:, 0] = np.nan  # column 0 starts from an empty window
    X[-1, 1] = np.inf
    model = TrailingLevelModel(target_columns=[0, 1, 2, 3], lookback_win=lookback,
                               pred_win=steps).fit(X)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        result = model.predict()
    np.testing.assert_allclose(result, reference_forecast(X[-lookback:], steps),
                               rtol=1e-12, atol=1e-12)


def test_forecast_from_a_given_table_uses_all_its_columns():
    X = np.arange(15.0).reshape(5, 3)
    model = TrailingLevelModel(target_columns=[0], lookback_win=2, pred_win=2)
    result = model.predict(X)  # unfitted: a table makes lookback_X unnecessary
    np.testing.assert_allclose(result, reference_forecast(X[-2:], 2), rtol=1e-15)
    assert result.shape == (2, 3)
    # Fewer rows than the window: the whole table is the window.
    np.testing.assert_allclose(TrailingLevelModel(lookback_win=9).predict(X), [[6.0, 7.0, 8.0]])


def test_sliding_worked_example():
    result = TrailingLevelModel(lookback_win=2).predict(column(1, 2, 3, 4, 5, 6), "sliding")
    np.testing.assert_array_equal(result, [[1.5], [2.5], [3.5], [4.5]])


@pytest.mark.parametrize("rows, accepted", [(5, True), (4, False)])
def test_sliding_needs_lookback_plus_pred_win_rows(rows, accepted):
    model = TrailingLevelModel(lookback_win=2, pred_win=3)
    X = column(*range(rows))
    if accepted:
        assert model.predict(X, "sliding").shape == (3, 1)
    else:
        with pytest.raises(Exception) as info:
            model.predict(X, "sliding")
        assert type(info.value) is Exception
        assert info.value.args == ("size of X is not enough for this option",)


def test_sliding_without_table_is_refused():
    with pytest.raises(Exception) as info:
        TrailingLevelModel().predict(None, prediction_type="sliding")
    assert type(info.value) is Exception
    assert info.value.args == ("X cannot be None for this option",)


@pytest.mark.parametrize("lookback", [1, 2, 5, 50, 299])
def test_sliding_matches_numpy_with_nans_and_infinities(lookback):
    X = noisy_table(300, 5, seed=lookback)
    X[100, 1] = np.inf
    X[120, 1] = -np.inf  # +inf and -inf in one window give NaN
    X[200, 2] = -np.inf
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        result = TrailingLevelModel(lookback_win=lookback).predict(X, "sliding")
    np.testing.assert_allclose(result, reference_sliding(X, lookback), rtol=1e-12, atol=1e-12)


def test_sliding_with_values_that_cancel_and_nans_beside_them():
    # Rows whose entering value equals minus the leaving one, while NaNs in the next column
    # send the update through its careful path.
    X = np.column_stack([np.tile([1.0, -1.0, 3.0, -3.0], 10), np.arange(40.0)])
    X[::3, 1] = np.nan
    X[7, 0] = np.nan
    result = TrailingLevelModel(lookback_win=3).predict(X, "sliding")
    np.testing.assert_allclose(result, reference_sliding(X, 3), rtol=1e-14, atol=1e-15)


def test_sliding_with_zero_lookback_gives_a_nan_row_per_row():
    with pytest.warns(RuntimeWarning):
        result = TrailingLevelModel(lookback_win=0).predict(column(1, 2, 3), "sliding")
    assert result.shape == (3, 1) and np.isnan(result).all()


def test_running_sums_do_not_drift_after_large_values_leave():
    # Huge values pass through the window; the small ones after them must come out exactly.
    X = np.concatenate([np.full(60, 1e15), np.linspace(0.1, 1.0, 400)]).reshape(-1, 1)
    X[::7] += 0.3
    result = TrailingLevelModel(lookback_win=50).predict(X, "sliding")
    np.testing.assert_allclose(result, reference_sliding(X, 50), rtol=1e-13)


def test_overflowing_window_sum_gives_infinity_then_recovers():
    X = column(1e308, 1e308, 1.0, 2.0, 3.0, 4.0)
    result = TrailingLevelModel(lookback_win=2).predict(X, "sliding")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        expected = reference_sliding(X, 2)
    np.testing.assert_array_equal(result, expected)


def test_integer_and_dataframe_tables():
    X = np.array([[1, 2], [3, 4], [5, 7]])
    np.testing.assert_array_equal(TrailingLevelModel(lookback_win=2).predict(X, "sliding"),
                                  [[2.0, 3.0]])
    frame = pd.DataFrame(X, columns=["a", "b"])
    by_frame = TrailingLevelModel(target_columns=[1, 0], lookback_win=2).fit(frame, y=X)
    by_values = TrailingLevelModel(target_columns=[1, 0], lookback_win=2).fit(X)
    np.testing.assert_array_equal(by_frame.lookback_X, by_values.lookback_X)
    np.testing.assert_array_equal(by_frame.lookback_X, [[4.0, 3.0], [7.0, 5.0]])
    # The sliding windows are row slices of all columns (X[start:end, :]): a DataFrame has none.
    with pytest.raises(Exception):
        by_frame.predict(frame, "sliding")


def test_prediction_type_must_be_a_string():
    model = TrailingLevelModel()  # the type check comes before anything else
    with pytest.raises(TypeError, match="prediction_type"):
        model.predict(None, prediction_type=3)
    with pytest.raises(ValueError, match="training"):
        model.predict(column(1, 2), prediction_type="training")
    with pytest.raises(ValueError):
        model.predict(column(1, 2), prediction_type=None)


@pytest.mark.parametrize("params", [{"lookback_win": -1}, {"pred_win": -2}])
def test_negative_windows_are_refused(params):
    with pytest.raises(ValueError):
        TrailingLevelModel(**params).predict(column(1, 2, 3, 4, 5))


def test_zero_steps_give_an_empty_result():
    model = TrailingLevelModel(target_columns=[0, 1], pred_win=0).fit(np.ones((3, 2)))
    assert model.predict().shape == (0, 2)


def test_forecast_before_fit_fails_with_attribute_error():
    with pytest.raises(AttributeError):
        TrailingLevelModel().predict()


def test_default_lists_are_shared_and_params_reported():
    first, second = TrailingLevelModel(), TrailingLevelModel()
    assert first.target_columns is second.target_columns
    expected = {"time_column": [0], "feature_columns": [0], "target_columns": [0],
                "lookback_win": 1, "pred_win": 1}
    assert first.get_params() == expected
    assert clone(first).get_params() == expected


def test_estimator_protocol_and_type_hints():
    model = TrailingLevelModel(lookback_win=2, pred_win=3)
    assert isinstance(model, StateSpaceEstimator)
    model.fit(column(1, 2, 3, 4))
    check_is_fitted(model)
    restored = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(restored.predict(), model.predict())
    hints = TrailingLevelModel.predict.__annotations__
    assert hints["prediction_type"] is str and hints["return"] is np.ndarray
    assert TrailingLevelModel.fit.__annotations__["X"] is np.ndarray
    assert TrailingLevelModel.fit.__doc__ == "No learning just store lookback window"


@pytest.mark.parametrize("pred_win", [2**62, 2**63 - 1])
def test_sliding_size_check_does_not_overflow(pred_win):
    model = TrailingLevelModel(lookback_win=1, pred_win=pred_win).fit(np.ones((5, 1)))
    with pytest.raises(Exception, match="size of X is not enough"):
        model.predict(np.ones((5, 1)), prediction_type="sliding")


@pytest.mark.parametrize("pred_win, error, match", [
    ("x", TypeError, "pred_win must be a non-negative integer, got 'x'"),
    (2**70, OverflowError, "pred_win"),
    (-1, ValueError, "pred_win"),
])
def test_bad_pred_win_names_the_parameter(pred_win, error, match):
    model = TrailingLevelModel(pred_win=pred_win).fit(np.ones((5, 1)))
    with pytest.raises(error, match=match):
        model.predict()
