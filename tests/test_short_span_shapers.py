"""Lag-window, look-ahead and target matrices of short series."""
import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

from tessil_ts_libs.sklearn import short_span_shapers as sss
from tessil_ts_libs.sklearn.short_span_shapers import (
    SmallDataWindowExogenousTransformer,
    SmallDataWindowTargetTransformer,
    SmallDataWindowTransformer,
)


def table(rows, cols, seed=0):
    return np.random.default_rng(seed).normal(size=(rows, cols))


def pandas_lags(X, w):
    frame = pd.DataFrame(X)
    return pd.concat([frame.shift(k) for k in range(w - 1, 0, -1)] + [frame], axis=1).to_numpy()


def pandas_leads(X, horizon):
    frame = pd.DataFrame(X)
    return pd.concat([frame.shift(-h) for h in range(1, horizon + 1)], axis=1).to_numpy()


def test_module_logger_is_the_root_logger():
    assert sss.logger is logging.getLogger()


@pytest.mark.parametrize("rows, cols, w", [(10, 2, 3), (5, 1, 1), (4, 3, 6), (50, 4, 30)])
def test_lag_matrix_matches_pandas_shift_concat(rows, cols, w):
    X = table(rows, cols)
    got = SmallDataWindowTransformer(lookback_window=w).transform(X)
    np.testing.assert_array_equal(got, pandas_lags(X, w))


def test_lag_layout_oldest_block_first_and_window_one_is_identity():
    X = np.array([[1.0, 10.0], [2.0, 20.0], [3.0, 30.0]])
    got = SmallDataWindowTransformer(lookback_window=3).transform(X)
    np.testing.assert_array_equal(got[2], [1.0, 10.0, 2.0, 20.0, 3.0, 30.0])
    assert np.isnan(got[1, :2]).all() and got[1, 2:].tolist() == [1.0, 10.0, 2.0, 20.0]
    np.testing.assert_array_equal(SmallDataWindowTransformer(lookback_window=1).transform(X), X)
    # A DataFrame and a one-dimensional series are read by position.
    np.testing.assert_array_equal(
        SmallDataWindowTransformer(lookback_window=2).transform(pd.DataFrame(X, columns=["a", "b"])),
        pandas_lags(X, 2))
    assert SmallDataWindowTransformer(lookback_window=2).transform(np.arange(4.0)).shape == (4, 2)


@pytest.mark.parametrize("cols, window", [(5, 30), (6, 20), (1, 30)])
def test_fit_chooses_window_from_column_count(cols, window):
    model = SmallDataWindowTransformer().fit(table(40, cols))
    assert model.get_params()["lookback_window"] == window
    assert clone(model).lookback_window == window
    model.fit(table(40, 9))  # a later fit keeps the choice
    assert model.lookback_window == window


def test_cached_tail_extends_new_rows_and_leaves_training_table_alone():
    X = table(100, 2)
    model = SmallDataWindowTransformer(lookback_window=30, cache_last_window_trainset=True).fit(X)
    np.testing.assert_array_equal(model.X_train_last_window_, X[-30:])
    own = model.transform(X)
    assert own.shape == (100, 60)
    assert np.isnan(own[:29, :2]).all() and not np.isnan(own[29:]).any()
    new = table(3, 2, seed=1)
    nxt = model.transform(new)
    assert nxt.shape == (3, 60) and not np.isnan(nxt).any()
    np.testing.assert_array_equal(nxt, pandas_lags(np.vstack([X[-30:], new]), 30)[-3:])
    # New data that ends with the stored tail gets no prefix, like the training table.
    longer = np.vstack([table(10, 2, seed=2), X[-30:]])
    np.testing.assert_array_equal(model.transform(longer), pandas_lags(longer, 30))


def test_tail_with_nan_still_matches_the_training_table():
    X = table(40, 2)
    X[-3, 1] = np.nan
    model = SmallDataWindowTransformer(lookback_window=5, cache_last_window_trainset=True).fit(X)
    np.testing.assert_array_equal(model.transform(X), pandas_lags(X, 5))


def test_short_training_table_is_stored_whole_and_short_data_is_prefixed():
    X = table(3, 2)
    model = SmallDataWindowTransformer(lookback_window=5, cache_last_window_trainset=True).fit(X)
    np.testing.assert_array_equal(model.X_train_last_window_, X)
    new = table(2, 2, seed=5)
    got = model.transform(new)
    np.testing.assert_array_equal(got, pandas_lags(np.vstack([X, new]), 5)[-2:])
    assert np.isnan(got[0, :2]).all()  # the stored tail itself is shorter than the window
    assert model.transform(np.empty((0, 2))).shape == (0, 10)


@pytest.mark.parametrize("make, X, error, message", [
    (lambda: SmallDataWindowTransformer(), table(4, 2), NotFittedError, "call fit first"),
    (lambda: SmallDataWindowTransformer(lookback_window=3, cache_last_window_trainset=True),
     table(4, 2), NotFittedError, "No training tail"),
    (lambda: SmallDataWindowTransformer(lookback_window=0), table(4, 2), ValueError, "at least 1"),
    (lambda: SmallDataWindowExogenousTransformer(lookback_window=2), table(4, 2), ValueError,
     "lookahead_columns must be set"),
    (lambda: SmallDataWindowExogenousTransformer(lookback_window=2, lookahead_columns=[4]),
     table(4, 2), IndexError, "out of bounds"),
    (lambda: SmallDataWindowTargetTransformer(0), table(4, 2), ValueError, "at least 1"),
])
def test_transform_errors(make, X, error, message):
    with pytest.raises(error, match=message):
        make().transform(X)


# Windows and horizons whose output size rows x size x columns wraps around the integer range:
# to zero (2**62 x 4, 2**61 x 8), to a few cells (2**64 // 3 + 1 x 3) or past the sign bit.
@pytest.mark.parametrize("size, cols", [(2**62, 4), (2**61, 8), (2**64 // 3 + 1, 3),
                                        (2**63 - 1, 2)])
@pytest.mark.parametrize("make, name", [
    (lambda size: SmallDataWindowTransformer(lookback_window=size), "lookback_window"),
    (lambda size: SmallDataWindowExogenousTransformer(lookback_window=size, lookahead_columns=[0]),
     "lookback_window"),
    (lambda size: SmallDataWindowTargetTransformer(prediction_horizon=size), "prediction_horizon"),
])
def test_sizes_whose_output_overflows_are_refused_by_name(make, name, size, cols):
    X = table(3, cols)
    with pytest.raises(ValueError, match=f"{name}={size} makes an output of 3 rows"):
        make(size).fit(X).transform(X)


def test_fit_without_window_needs_columns_and_tail_needs_same_columns():
    with pytest.raises(ValueError, match="two-dimensional"):
        SmallDataWindowTransformer().fit(np.arange(5.0))
    model = SmallDataWindowTransformer(lookback_window=2, cache_last_window_trainset=True)
    model.fit(table(5, 2))
    with pytest.raises(ValueError, match="columns"):
        model.transform(table(5, 3))


def test_exogenous_appends_next_row_of_lookahead_columns():
    X = table(6, 4)
    model = SmallDataWindowExogenousTransformer(lookback_window=2, lookahead_columns=[1]).fit(X)
    got = model.transform(X)
    assert got.shape == (6, 9)
    np.testing.assert_array_equal(got[:, :8], pandas_lags(X, 2))
    np.testing.assert_array_equal(got[:-1, 8], X[1:, 1])
    assert np.isnan(got[-1, 8])
    two = SmallDataWindowExogenousTransformer(lookback_window=1, lookahead_columns=[3, 0])
    np.testing.assert_array_equal(two.transform(X)[0, 4:], [X[1, 3], X[1, 0]])
    single = SmallDataWindowExogenousTransformer(lookback_window=1, lookahead_columns=2)
    assert single.transform(X).shape == (6, 5)


def test_exogenous_inner_transformer_owns_the_window():
    model = SmallDataWindowExogenousTransformer(lookahead_columns=[0])
    assert model.lookahead_window == 1
    assert model.window_transformer.get_params() == {"lookback_window": None,
                                                     "cache_last_window_trainset": False}
    model.fit(table(40, 7))
    assert model.lookback_window is None and model.window_transformer.lookback_window == 20
    assert model.transform(table(40, 7)).shape == (40, 141)


@pytest.mark.parametrize("horizon", [1, 3])
def test_target_matrix_matches_pandas(horizon):
    X = table(7, 2)
    model = SmallDataWindowTargetTransformer(horizon)
    assert model.fit(X) is model
    np.testing.assert_array_equal(model.transform(X), pandas_leads(X, horizon))


def test_target_of_one_dimensional_series():
    got = SmallDataWindowTargetTransformer(prediction_horizon=3).transform(np.arange(5.0))
    np.testing.assert_array_equal(got[0], [1.0, 2.0, 3.0])
    np.testing.assert_array_equal(got[2], [3.0, 4.0, np.nan])
    assert np.isnan(got[-1]).all()


def test_no_fit_transform_and_annotations():
    for cls in (SmallDataWindowTransformer, SmallDataWindowExogenousTransformer,
                SmallDataWindowTargetTransformer):
        assert not hasattr(cls, "fit_transform")
        assert cls.fit.__annotations__ == {"X": np.ndarray, "y": np.ndarray}
    assert SmallDataWindowTargetTransformer.transform.__annotations__["return"] is np.ndarray
