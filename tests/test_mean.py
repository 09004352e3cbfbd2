import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.pipeline import Pipeline
from sklearn.utils.validation import check_is_fitted

from tessil_ts_libs.deps.brenk.time_series.models.base import StateSpaceEstimator
from tessil_ts_libs.deps.brenk.time_series.models.mean import MeanModel


@pytest.fixture
def table():
    # Three columns with distinct means: column 0 -> 2.5, column 1 -> 25, column 2 -> -4.
    return np.array([[1.0, 10.0, -1.0],
                     [2.0, 20.0, -3.0],
                     [3.0, 30.0, -5.0],
                     [4.0, 40.0, -7.0]])


def test_default_model_learns_and_forecasts_the_training_mean():
    model = MeanModel().fit(np.array([[1], [2], [3], [6]]))
    np.testing.assert_array_equal(model._mean, [[3.0]])
    result = model.predict()
    assert result.dtype == np.float64
    np.testing.assert_array_equal(result, [[3.0]])


def test_targets_in_given_order_repeated_per_step(table):
    model = MeanModel(target_columns=[2, 0], pred_win=3).fit(table)
    np.testing.assert_array_equal(model._mean, [[-4.0, 2.5]])
    np.testing.assert_array_equal(model.predict(), [[-4.0, 2.5] * 3])


@pytest.mark.parametrize("mode, rows, pred_win, expected_rows", [
    ("training", 10, 3, 10),
    ("sliding", 10, 3, 8),
    ("sliding", 3, 3, 1),
    ("sliding", 5, 1, 5),
    ("forecast", 10, 3, 1),
    ("recent", 10, 3, 1),
])
def test_row_count_of_each_mode(table, mode, rows, pred_win, expected_rows):
    model = MeanModel(target_columns=[0, 1], pred_win=pred_win).fit(table)
    result = model.predict(np.zeros((rows, 3)), prediction_type=mode)
    assert result.shape == (expected_rows, 2 * pred_win)
    np.testing.assert_array_equal(result, np.tile([[2.5, 25.0]], (expected_rows, pred_win)))


@pytest.mark.parametrize("mode, X, message", [
    ("sliding", None, "X cannot be None for this option"),
    ("training", None, "X cannot be None for this option"),
    ("sliding", np.zeros((2, 1)), "X must be > pred_win for this option"),
])
def test_mode_errors_are_plain_exceptions_even_before_fit(mode, X, message):
    model = MeanModel(pred_win=3)  # never fitted: the checks of X come first
    with pytest.raises(Exception) as info:
        model.predict(X, prediction_type=mode)
    assert type(info.value) is Exception
    assert info.value.args == (message,)


def test_other_modes_ignore_X_and_predict_before_fit_fails():
    model = MeanModel()
    with pytest.raises(AttributeError):
        model.predict()
    model.fit(np.ones((3, 1)))
    np.testing.assert_array_equal(model.predict(None, "recent"), [[1.0]])
    np.testing.assert_array_equal(model.predict(X=None, prediction_type="Sliding"), [[1.0]])


def test_nan_in_a_target_column_propagates(table):
    table[1, 2] = np.nan
    result = MeanModel(target_columns=[0, 2], pred_win=2).fit(table).predict()
    assert np.isnan(result[0, [1, 3]]).all()
    np.testing.assert_array_equal(result[0, [0, 2]], [2.5, 2.5])


def test_dataframe_and_values_fit_alike_and_y_is_ignored(table):
    frame = pd.DataFrame(table, columns=["t", "a", "b"])
    by_frame = MeanModel(target_columns=[1, 2]).fit(frame, y=np.arange(4))
    by_values = MeanModel(target_columns=[1, 2]).fit(table)
    np.testing.assert_array_equal(by_frame._mean, by_values._mean)
    # A DataFrame also serves as X of the modes: only its row count is read.
    assert by_frame.predict(frame, "training").shape == (4, 2)


def test_integer_table_is_converted_to_float():
    model = MeanModel().fit(np.array([[1], [2]]))
    assert model._mean.dtype == np.float64
    np.testing.assert_array_equal(model._mean, [[1.5]])


def test_refit_replaces_the_mean_and_predict_changes_nothing(table):
    model = MeanModel().fit(table)
    before = model._mean.copy()
    model.predict(table, "training")
    np.testing.assert_array_equal(model._mean, before)
    model.fit(table * 2)
    np.testing.assert_array_equal(model._mean, before * 2)


@pytest.mark.parametrize("rows, pred_win", [(1, 0), (0, 2), (7, 5)])
def test_tiling_matches_numpy(rows, pred_win):
    rng = np.random.default_rng(rows + pred_win)
    model = MeanModel(target_columns=[0, 1, 2], pred_win=pred_win).fit(rng.normal(size=(9, 3)))
    result = model.predict(np.zeros((rows, 1)), "training") if rows != 1 else model.predict()
    np.testing.assert_array_equal(result, np.tile(model._mean, (rows, pred_win)))


def test_negative_pred_win_is_refused(table):
    model = MeanModel(pred_win=-1).fit(table)
    with pytest.raises(ValueError, match="pred_win"):
        model.predict()


def test_default_lists_are_shared_and_params_reported():
    first, second = MeanModel(), MeanModel()
    assert first.target_columns is second.target_columns
    assert first.time_column is not first.feature_columns
    assert first.get_params() == {"time_column": [0], "feature_columns": [0],
                                  "target_columns": [0], "pred_win": 1}
    assert clone(first).get_params() == first.get_params()


def test_estimator_protocol(table):
    model = MeanModel(target_columns=[1], pred_win=2)
    assert isinstance(model, StateSpaceEstimator)
    assert clone(model).get_params() == model.get_params()
    model.fit(table)
    check_is_fitted(model)
    restored = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(restored.predict(), model.predict())
    pipe = Pipeline([("model", MeanModel(target_columns=[1]))]).fit(table)
    np.testing.assert_array_equal(pipe.predict(table), [[25.0]])


def test_docstrings():
    assert MeanModel.__doc__ == "A base line prediction model : predict training mean"
    assert [line.strip() for line in MeanModel.__init__.__doc__.splitlines()] == [
        "Parameters:", "target_columns (numpy array): target indices"]
    assert [line.strip() for line in MeanModel.predict.__doc__.splitlines()] == [
        "Args:", "X (numpy array or time tensor) - input."]
