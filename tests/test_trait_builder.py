"""Rolling-mean columns of TrailingLevel."""
import numpy as np
import pandas as pd
import pytest

from tessil_ts_libs.deps.brenk.trait_builder.trait_builder import TrailingLevel


@pytest.fixture
def frame():
    return pd.DataFrame({"price": [1.0, 2.0, np.nan, 4.0, 5.0], "volume": [10.0, 20.0, 30.0, 40.0,
                                                                           50.0],
                         "tag": [7.0, 7.0, 7.0, 7.0, 7.0]}, index=[10, 11, 12, 13, 14])


def test_defaults_copy_every_column_and_drop_nothing(frame):
    out = TrailingLevel().transform(frame)
    assert out.columns.tolist() == ["price", "volume", "tag", "price_mavg_1", "volume_mavg_1",
                                    "tag_mavg_1"]
    assert len(out) == 5
    pd.testing.assert_series_equal(out["price_mavg_1"], frame["price"], check_names=False)


@pytest.mark.parametrize("kwargs, source", [
    ({"column_names": ["volume", "price"]}, ["volume", "price"]),
    ({"columns_to_be_ignored": ["price", "missing"]}, ["volume", "tag"]),
    ({}, ["price", "volume", "tag"]),
])
def test_window_three_matches_pandas_and_cuts_by_position(frame, kwargs, source):
    model = TrailingLevel(window_size=3, **kwargs)
    out = model.transform(frame)
    assert out.columns.tolist() == frame.columns.tolist() + [f"{c}_mavg_3" for c in source]
    assert out.index.tolist() == [12, 13, 14]
    expected = frame[source].rolling(3).mean().iloc[2:]
    np.testing.assert_array_equal(out[[f"{c}_mavg_3" for c in source]].to_numpy(),
                                  expected.to_numpy())
    assert out.loc[14, "volume_mavg_3"] == 40.0
    pd.testing.assert_frame_equal(model.fit(frame, None, extra=1).transform(frame), out)


def test_min_periods_one_still_drops_the_first_rows(frame):
    out = TrailingLevel(window_size=3, min_periods=1, column_names=["volume"]).transform(frame)
    assert out.index.tolist() == [12, 13, 14]
    assert out["volume_mavg_3"].tolist() == [20.0, 30.0, 40.0]


def test_array_input_gets_position_labels():
    out = TrailingLevel(window_size=2).transform(np.arange(6.0).reshape(3, 2))
    assert out.columns.tolist() == [0, 1, "0_mavg_2", "1_mavg_2"]
    assert out.to_numpy().tolist() == [[2.0, 3.0, 1.0, 2.0], [4.0, 5.0, 3.0, 4.0]]


def test_input_is_not_modified(frame):
    before = frame.copy()
    TrailingLevel(window_size=2).transform(frame)
    pd.testing.assert_frame_equal(frame, before)


@pytest.mark.parametrize("model, X, error, message", [
    (TrailingLevel(), [[1.0]], Exception, "^Input data must be either pandas dataframe or numpy "
                                          r"ndarray\.$"),
    (TrailingLevel(), pd.Series([1.0]), Exception, "^Input data must be either"),
    (TrailingLevel(column_names=["a"], columns_to_be_ignored=["b"]), pd.DataFrame({"a": [1.0]}),
     ValueError, "^Please specify either column_names or columns_to_be_ignored$"),
    (TrailingLevel(column_names=["zzz"]), pd.DataFrame({"a": [1.0]}), KeyError, "zzz"),
    (TrailingLevel(window_size=0), pd.DataFrame({"a": [1.0]}), ValueError, "at least 1"),
])
def test_errors(model, X, error, message):
    with pytest.raises(error, match=message):
        model.transform(X)


def test_plain_object_without_estimator_methods():
    model = TrailingLevel(4, 2, ["a"])
    assert (model.window_size, model.min_periods, model.column_names,
            model.columns_to_be_ignored) == (4, 2, ["a"], None)
    assert TrailingLevel.__mro__[1:] == (object,)
    assert not hasattr(model, "get_params") and not hasattr(model, "fit_transform")
