"""The previous-value imputer `previous` of tessil_ts_libs.transforms.imputers."""
import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import NotFittedError

from tessil_ts_libs.transforms.imputers import previous

nan = np.nan

# Timestamp, a, b; the first row of b has no value before it.
TABLE = np.array([
    [10.0, 1.0, nan],
    [11.0, nan, 4.0],
    [12.0, nan, nan],
    [13.0, 3.0, 5.0],
])


@pytest.mark.parametrize("params, expected", [
    # No timestamp column: every column is a series.
    ({}, [[10, 1, 0], [11, 1, 4], [12, 1, 4], [13, 3, 5]]),
    ({"default_value": -1}, [[10, 1, -1], [11, 1, 4], [12, 1, 4], [13, 3, 5]]),
    # Timestamp at 0, left out of the output.
    ({"ts_icol_loc": [0]}, [[1, 0], [1, 4], [1, 4], [3, 5]]),
    # ... kept as the first or last output column, or first when out of range.
    ({"ts_icol_loc": [0], "ts_ocol_loc": 0}, [[10, 1, 0], [11, 1, 4], [12, 1, 4], [13, 3, 5]]),
    ({"ts_icol_loc": [0], "ts_ocol_loc": 2}, [[1, 0, 10], [1, 4, 11], [1, 4, 12], [3, 5, 13]]),
    ({"ts_icol_loc": [0], "ts_ocol_loc": 9}, [[10, 1, 0], [11, 1, 4], [12, 1, 4], [13, 3, 5]]),
    ({"ts_icol_loc": [0], "ts_ocol_loc": -3}, [[10, 1, 0], [11, 1, 4], [12, 1, 4], [13, 3, 5]]),
    # The last column imputed, followed by the original columns.
    ({"ts_icol_loc": [0], "ts_ocol_loc": 0, "append_tranform": True},
     [[10, 0, 1, nan], [11, 4, nan, 4], [12, 4, nan, nan], [13, 5, 3, 5]]),
    ({"append_tranform": True},
     [[0, 10, 1, nan], [4, 11, nan, 4], [4, 12, nan, nan], [5, 13, 3, 5]]),
])
def test_layouts(params, expected):
    out = previous(**params).fit(TABLE).transform(TABLE)
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, np.array(expected, dtype=float))


def test_previous_means_previous_in_time():
    # Rows out of time order: each gap takes the value of the latest earlier timestamp, and the
    # output keeps the input's row order.
    X = np.array([[3.0, nan], [1.0, 7.0], [4.0, 9.0], [2.0, nan], [5.0, nan]])
    out = previous(ts_icol_loc=[0], ts_ocol_loc=0).fit(X).transform(X)
    np.testing.assert_array_equal(out, [[3, 7], [1, 7], [4, 9], [2, 7], [5, 9]])


def test_a_marker_value_instead_of_nan():
    X = np.array([[-999.0, 1.0], [2.0, -999.0], [-999.0, nan]])
    out = previous(missing_val_identifier=-999, default_value=0.5).fit(X).transform(X)
    # NaN is a value like any other once the marker is not NaN.
    np.testing.assert_array_equal(out, [[0.5, 1], [2, 1], [2, nan]])


def test_frames_and_new_tables():
    frame = pd.DataFrame(TABLE, columns=["t", "a", "b"])
    model = previous().fit(frame)
    np.testing.assert_array_equal(model.transform(frame), previous().fit(TABLE).transform(TABLE))
    # Fitting keeps no values: a later table is imputed on its own.
    np.testing.assert_array_equal(model.transform(np.array([[nan, 1.0, 2.0]])), [[0, 1, 2]])


@pytest.mark.parametrize("params, X, error, fragment", [
    ({"ts_icol_loc": [5]}, TABLE, ValueError, "names column 5 but X has 3 columns"),
    ({"ts_icol_loc": [0, 1]}, TABLE, ValueError, "supports one timestamp column"),
    ({"ts_icol_loc": 2}, TABLE, ValueError, "ts_icol_loc must be -1 or a list"),
    ({"ts_icol_loc": "0"}, TABLE, ValueError, "ts_icol_loc must be -1 or a list"),
    ({"ts_icol_loc": [0]}, TABLE[:, :1], ValueError, "no value column"),
    ({"missing_val_identifier": "?"}, TABLE, ValueError, "missing_val_identifier"),
    ({"default_value": "zero"}, TABLE, ValueError, "default_value must be a number"),
    ({"ts_ocol_loc": "last"}, TABLE, TypeError, "cannot be interpreted as an integer"),
    ({}, np.array([1.0, 2.0]), ValueError, "Reshape your data"),
    ({}, np.array([[1.0, np.inf]]), ValueError, "infinity"),
])
def test_bad_settings_and_tables(params, X, error, fragment):
    with pytest.raises(error, match=fragment):
        previous(**params).fit(X)


def test_transform_checks():
    with pytest.raises(NotFittedError):
        previous().transform(TABLE)
    model = previous(ts_icol_loc=[0]).fit(TABLE)
    with pytest.raises(ValueError, match="X has 2 features, but previous is expecting 3"):
        model.transform(TABLE[:, :2])
    with pytest.raises(ValueError, match="timestamp column holds missing values"):
        model.transform(np.array([[nan, 1.0, 2.0]]))


def test_default_missing_marker_is_nan():
    assert np.isnan(previous().missing_val_identifier)
    assert previous().get_params()["default_value"] == 0
