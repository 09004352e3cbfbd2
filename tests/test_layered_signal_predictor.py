"""LayeredSignalPredictor: column roles, look-back window, fitting, forecasting, sliding-window,
multi-step and interval prediction over per-target trend-to-residual models."""
import inspect
import pickle
from typing import List

import numpy as np
import pytest
from sklearn.base import BaseEstimator, clone
from sklearn.exceptions import NotFittedError
from sklearn.utils.validation import check_is_fitted

import tessil_ts_libs.brenk.estimators.time_series.models.LayeredSignalPredictor as lsp_module
from tessil_ts_libs.brenk.estimators.time_series.models.base import BRENKTimeSeriesForecaster
from tessil_ts_libs.brenk.estimators.time_series.models.LayeredSignalPredictor import (
    LayeredSignalPredictor,
)
from tessil_ts_libs.brenk.estimators.time_series.models.T2RForecaster import T2RForecaster
from tessil_ts_libs.utils.messages.messages import Messages
from tessil_ts_libs.utils.score import Score

META_TEXT = "1 or more `target_col_index` are not present in `feature_col_index`"
ADJUST_TEXT = "Should not call adjust_indices on an exogenous pipeline"


def message(message_id, *args):
    return Messages.get_message(*args, message_id=message_id)


def assert_message(excinfo, message_id, *args):
    assert type(excinfo.value) is Exception
    assert excinfo.value.args == (message(message_id, *args),)


def seasonal_table(n=600, seed=0):
    """Columns: two targets with a trend and a season, and a noise column."""
    t = np.arange(n, dtype=float)
    rng = np.random.default_rng(seed)
    first = 0.05 * t + 3.0 * np.sin(2 * np.pi * t / 12) + rng.normal(0, 0.05, n)
    second = 10.0 - 0.02 * t + 2.0 * np.cos(2 * np.pi * t / 24) + rng.normal(0, 0.05, n)
    return np.c_[first, second, rng.normal(size=n)]


@pytest.fixture(scope="module")
def table():
    return seasonal_table()


class Recorder:
    """A per-target model that records its calls and returns fixed results."""

    def __init__(self, forecast=None, sliding=None, multi=None, interval=None, lookback=5,
                 error=None):
        self.forecast, self.sliding, self.multi, self.interval = forecast, sliding, multi, interval
        self.i_lookback_win = lookback
        self.error = error
        self.calls = []

    def _record(self, name, args, kwargs, result):
        self.calls.append((name, args, kwargs))
        if self.error is not None:
            raise self.error
        return result

    def predict(self, *args, **kwargs):
        return self._record("predict", args, kwargs, self.forecast)

    def predict_sliding_window(self, *args, **kwargs):
        return self._record("sliding", args, kwargs, self.sliding)

    def predict_multi_step_sliding_window(self, *args, **kwargs):
        return self._record("multi", args, kwargs, self.multi)

    def predict_interval(self, *args, **kwargs):
        return self._record("interval", args, kwargs, self.interval)


def with_models(models, **params):
    params.setdefault("n_jobs", 1)
    params.setdefault("target_columns", list(range(len(models))))
    forecaster = LayeredSignalPredictor(**params)
    forecaster.trained_models = list(models)
    return forecaster


class FakeT2R(BaseEstimator):
    """Stands in for the per-target model class: logs construction and fit inputs."""

    built = []
    windows = []

    def __init__(self, trend="Linear", residual="Linear", lookback_win="auto", prediction_win=12,
                 target_columns=None, feature_columns=None):
        self.trend = trend
        self.residual = residual
        self.lookback_win = lookback_win
        self.prediction_win = prediction_win
        self.target_columns = target_columns
        self.feature_columns = feature_columns
        FakeT2R.built.append(self.get_params())
        self.i_lookback_win = FakeT2R.windows.pop(0) if FakeT2R.windows else lookback_win

    def fit(self, X):
        self.__dict__.setdefault("fit_inputs", []).append(np.array(X))
        return "ignored"


@pytest.fixture
def fake_models(monkeypatch):
    FakeT2R.built = []
    FakeT2R.windows = []
    monkeypatch.setattr(lsp_module, "T2RForecaster", FakeT2R)
    return FakeT2R


# ------------------------------------------------------------------------------------------
# Construction, parameters and the look-back window


class TestConstruction:
    def test_defaults(self):
        f = LayeredSignalPredictor()
        assert (f.time_column, f.feature_columns, f.target_columns) == (-1, None, [0])
        assert (f.trend, f.residual, f.prediction_win, f.n_jobs) == ("Linear", "Linear", 12, 1)
        assert f.trained_models == [] and isinstance(f.base_model, T2RForecaster)
        assert f.lookback_window == "auto" and f.is_auto_lookback_win_ is True
        assert f.name() == "LayeredSignalPredictor"
        assert LayeredSignalPredictor().target_columns is f.target_columns

    def test_bases_and_base_model(self):
        assert LayeredSignalPredictor.__bases__ == (BaseEstimator, BRENKTimeSeriesForecaster)
        f = LayeredSignalPredictor(trend="Difference", lookback_win=9, prediction_win=4)
        assert f.base_model.get_params() == T2RForecaster(
            trend="Difference", lookback_win=9, prediction_win=4).get_params()

    @pytest.mark.parametrize("n_jobs, cpus, targets, expected", [
        (-1, 8, 3, 3),
        (-1, 8, 10, 7),
        (-1, 1, 2, 1),
        (0, 8, 2, 1),
        (-7, 8, 2, 1),
        (16, 8, 4, 4),
        (2, 8, 5, 2),
    ])
    def test_n_jobs_resolution(self, monkeypatch, n_jobs, cpus, targets, expected):
        monkeypatch.setattr(lsp_module, "cpu_count", lambda: cpus)
        f = LayeredSignalPredictor(target_columns=list(range(targets)), n_jobs=n_jobs)
        assert f.n_jobs == expected

    def test_integer_lookback(self):
        f = LayeredSignalPredictor(lookback_win=24)
        assert f.lookback_window == f.lookback_win == f.get_params()["lookback_win"] == 24
        assert f.is_auto_lookback_win_ is False
        assert LayeredSignalPredictor(lookback_win=True).lookback_win is True

    @pytest.mark.parametrize("bad", ["AUTO", 12.0, None, [3]])
    def test_invalid_lookback_raises_the_message(self, bad):
        with pytest.raises(Exception) as excinfo:
            LayeredSignalPredictor(lookback_win=bad)
        assert_message(excinfo, "TESSILTSLIBS0086E")

    @pytest.mark.parametrize("value", ["daily", 2.5])
    def test_setter_accepts_and_getter_rejects(self, value):
        f = LayeredSignalPredictor()
        f.lookback_window = value
        for read in (lambda: f.lookback_window, lambda: f.lookback_win):
            with pytest.raises(Exception) as excinfo:
                read()
            assert_message(excinfo, "TESSILTSLIBS0086E")

    def test_lookback_win_has_no_setter(self):
        with pytest.raises(AttributeError):
            LayeredSignalPredictor().set_params(lookback_win=5)

    def test_automatic_lookback_is_the_largest_model_window(self):
        f = with_models([Recorder(lookback=10), Recorder(lookback=17)])
        assert f.lookback_window == f.lookback_win == 17
        assert LayeredSignalPredictor().lookback_win == "auto"

    def test_target_columns_without_length(self):
        with pytest.raises(TypeError):
            LayeredSignalPredictor(target_columns=3)


class TestColumnRoles:
    @pytest.mark.parametrize("features, targets, exogenous, is_exogenous, meta_ok", [
        ([3, 0, 5, 1], [0, 1], [3, 5], True, True),
        ([1, 0], [0, 1], [], False, True),
        ([2, 3], [0], [2, 3], False, False),
        ([0, 4, 4, 1], [0], [4, 4, 1], True, True),
    ])
    def test_roles(self, features, targets, exogenous, is_exogenous, meta_ok):
        f = LayeredSignalPredictor(feature_columns=features, target_columns=targets)
        assert f._get_exogenous_cols() == exogenous
        assert f.is_exogenous_pipeline_ is is_exogenous
        assert f.is_future_exogenous_pipeline_ is is_exogenous
        if meta_ok:
            assert f._check_meta_data() is None
        else:
            with pytest.raises(Exception, match=META_TEXT):
                f._check_meta_data()

    def test_no_feature_columns(self):
        f = LayeredSignalPredictor(target_columns=[0, 1])
        assert f.is_exogenous_pipeline_ is False
        with pytest.raises(TypeError):
            f._get_exogenous_cols()

    def test_adjust_refused_on_an_exogenous_pipeline(self):
        f = LayeredSignalPredictor(feature_columns=[3, 0, 5, 1], target_columns=[0, 1])
        with pytest.raises(RuntimeError, match=ADJUST_TEXT):
            f._adjust_indices([1], [1, 2])
        assert f.target_columns == [0, 1] and f.feature_columns == [3, 0, 5, 1]

    def test_adjust_replaces_the_lists(self):
        f = LayeredSignalPredictor(target_columns=[0, 1])
        f._adjust_indices([2], [2])
        assert f.target_columns == [2] and f.feature_columns == [2]

    def test_adjust_defaults_leave_the_forecaster_fit_ready(self, table):
        f = LayeredSignalPredictor(lookback_win=12, prediction_win=3)
        f._adjust_indices(target_columns=[1])
        assert f.feature_columns is None
        f.fit(table[:300])
        assert f.predict().shape == (3, 1)
        first, second = LayeredSignalPredictor(), LayeredSignalPredictor()
        first._adjust_indices()
        second._adjust_indices()
        assert first.target_columns == [] and first.target_columns is not second.target_columns

    def test_adjust_signature(self):
        sig = inspect.signature(LayeredSignalPredictor._adjust_indices)
        for name in ("target_columns", "feature_columns"):
            assert sig.parameters[name].annotation == List[int]
            assert sig.parameters[name].default == []


# ------------------------------------------------------------------------------------------
# Fitting


class TestFit:
    def test_exogenous_models_are_built_and_fed_their_columns(self, fake_models):
        X = np.arange(40.0).reshape(8, 5)
        f = LayeredSignalPredictor(target_columns=[2, 0], feature_columns=[0, 1, 2, 4],
                                   lookback_win=6, prediction_win=3, n_jobs=1)
        assert f.fit(X, y="anything") is f
        assert fake_models.built[1:] == [
            {"trend": "Linear", "target_columns": [0], "feature_columns": [0, 1, 2],
             "residual": "Linear", "lookback_win": 6, "prediction_win": 3}] * 2
        np.testing.assert_array_equal(f.trained_models[0].fit_inputs[0], X[:, [2, 1, 4]])
        np.testing.assert_array_equal(f.trained_models[1].fit_inputs[0], X[:, [0, 1, 4]])

    def test_target_alone_as_feature(self, fake_models):
        X = np.arange(12.0).reshape(4, 3)
        f = LayeredSignalPredictor(target_columns=[1], feature_columns=[1]).fit(X)
        assert fake_models.built[-1]["feature_columns"] == [0]
        np.testing.assert_array_equal(f.trained_models[0].fit_inputs[0], X[:, [1]])

    def test_automatic_window_of_later_models(self, fake_models):
        fake_models.windows = ["unused-base", 10, 17, 5]
        f = LayeredSignalPredictor(target_columns=[0, 1, 2], feature_columns=[0, 1, 2, 3],
                                   n_jobs=1)
        f.fit(np.ones((5, 4)))
        assert [b["lookback_win"] for b in fake_models.built[1:]] == ["auto", 10, 17]
        assert f.lookback_win == 17

    def test_clones_without_feature_columns_and_refits_in_place(self, fake_models):
        X = np.arange(20.0).reshape(5, 4)
        f = LayeredSignalPredictor(target_columns=[0, 3], n_jobs=1).fit(X)
        first = list(f.trained_models)
        built = len(fake_models.built)
        f.fit(X)
        assert f.trained_models == first and all(a is b for a, b in zip(first, f.trained_models))
        assert len(fake_models.built) == built
        np.testing.assert_array_equal(first[1].fit_inputs[1], X[:, [3]])

    def test_meta_data_checked_before_building(self, fake_models):
        f = LayeredSignalPredictor(feature_columns=[2, 3], target_columns=[0])
        with pytest.raises(Exception, match=META_TEXT):
            f.fit(np.ones((5, 4)))
        assert f.trained_models == []

    def test_invalid_stored_window_stops_before_building(self, fake_models):
        f = LayeredSignalPredictor(feature_columns=[0, 1], target_columns=[0])
        f.lookback_window = "weekly"
        with pytest.raises(Exception) as excinfo:
            f.fit(np.ones((5, 2)))
        assert_message(excinfo, "TESSILTSLIBS0086E")
        assert f.trained_models == []

    def test_fitted_state_is_reported(self, table):
        f = LayeredSignalPredictor(lookback_win=12, prediction_win=3)
        with pytest.raises(NotFittedError):
            check_is_fitted(f)
        check_is_fitted(f.fit(table[:100]))

    @pytest.mark.parametrize("settings, match", [
        ({"lookback_win": 2**63 - 1}, "needs at least 9223372036854775819 rows for lookback_win"),
        ({"lookback_win": 2**62}, "needs at least 4611686018427387916 rows for lookback_win"),
        ({"prediction_win": 2**63 - 1}, "with prediction_win 9223372036854775807"),
        ({"lookback_win": 2**63 - 1, "prediction_win": 2**63 - 1}, "prediction_win"),
    ])
    def test_windows_beyond_the_table_are_refused_by_name(self, table, settings, match):
        with pytest.raises(ValueError, match=match):
            LayeredSignalPredictor(**settings).fit(table[:60])

    def test_more_targets_than_models(self, table):
        f = LayeredSignalPredictor(lookback_win=12, prediction_win=3, n_jobs=1).fit(table[:200])
        f.target_columns = [0, 1]
        with pytest.raises(IndexError, match="2 column.*1 model"):
            f.fit(table[:200])

    def test_parallel_fit_replaces_the_models(self, table):
        f = LayeredSignalPredictor(target_columns=[0, 1], lookback_win=12, prediction_win=3,
                                   n_jobs=2)
        f.fit(table[:200])
        first = list(f.trained_models)
        f.fit(table[:200])
        assert len(f.trained_models) == 2
        assert not any(a is b for a, b in zip(first, f.trained_models))


# ------------------------------------------------------------------------------------------
# Real models: accuracy, sequential against parallel, persistence


@pytest.fixture(scope="module")
def fitted_pair(table):
    fitted = {}
    for n_jobs in (1, 2):
        f = LayeredSignalPredictor(target_columns=[0, 1], feature_columns=[0, 1, 2],
                                   prediction_win=12, n_jobs=n_jobs)
        fitted[n_jobs] = f.fit(table[:500])
    return fitted


class TestRealModels:
    def test_forecast_error_is_small(self, table):
        f = LayeredSignalPredictor(target_columns=[1, 0], n_jobs=1).fit(table[:500])
        forecast = f.predict()
        assert forecast.shape == (12, 2)
        assert np.max(np.abs(forecast - table[500:512][:, [1, 0]])) < 0.3
        assert f.lookback_win == 24 and f.get_params()["lookback_win"] == 24

    def test_sequential_and_parallel_agree(self, fitted_pair, table):
        seq, par = fitted_pair[1], fitted_pair[2]
        assert par.n_jobs == 2
        X = table[500:]
        for call in (lambda f: f.predict(),
                     lambda f: f.predict(X, supporting_features=None),
                     lambda f: f.predict(X, prediction_type="sliding_window"),
                     lambda f: f.predict_sliding_window(X),
                     lambda f: f.predict_proba(),
                     lambda f: f.predict_proba(X)):
            np.testing.assert_allclose(call(par), call(seq), equal_nan=True)

    def test_sliding_and_multi_step_follow_the_series(self, fitted_pair, table):
        f = fitted_pair[1]
        X = table[500:]
        single = f.predict_sliding_window(X)
        assert single.shape == (100, 2)
        ok = ~np.isnan(single).any(axis=1)
        assert ok.sum() >= 70
        assert np.max(np.abs(single[ok] - X[ok][:, :2])) < 0.4
        multi = f.predict(X, prediction_type="SLIDING_WINDOW")
        assert multi.shape == (100 * 12, 2)
        np.testing.assert_allclose(multi[::12], single, equal_nan=True)
        assert len(f.ret_ans) == 2 and f.ret_ans[0].shape == (100, 12)

    def test_interval_holds_the_forecast(self, fitted_pair):
        f = fitted_pair[1]
        interval = f.predict_proba()
        assert interval.shape == (12, 2, 2)
        assert (interval[:, :, 0] < interval[:, :, 1]).all()

    def test_pickle_round_trip(self, fitted_pair, table):
        f = fitted_pair[1]
        f.predict_sliding_window(table[500:])
        restored = pickle.loads(pickle.dumps(f))
        np.testing.assert_array_equal(restored.predict(), f.predict())
        assert restored.get_params() == f.get_params()
        assert len(restored.ret_ans) == 2

    def test_old_form_pickle_is_completed(self, table):
        f = LayeredSignalPredictor(target_columns=[0], n_jobs=1).fit(table[:300])
        state = dict(f.__getstate__())
        for name in ("feature_columns", "time_column", "lookback_window_",
                     "is_auto_lookback_win_"):
            del state[name]
        old = LayeredSignalPredictor.__new__(LayeredSignalPredictor)
        assert old.__setstate__(state) is None
        assert old.feature_columns is None and old.time_column == -1
        assert old.lookback_window == f.lookback_window == 12
        np.testing.assert_array_equal(old.predict(), f.predict())
        # Through the pickle protocol, too.
        payload = pickle.dumps(f)
        restored = pickle.loads(payload.replace(b"time_column", b"time_colum_"))
        assert restored.time_column == -1

    def test_clone_and_params_after_automatic_lookback(self, table):
        f = LayeredSignalPredictor(target_columns=[0, 1], n_jobs=1).fit(table[:300])
        assert f.get_params()["lookback_win"] == f.lookback_win == max(
            m.i_lookback_win for m in f.trained_models)
        copy = clone(f)
        assert copy.trained_models == [] and copy.lookback_win == f.lookback_win
        assert copy.is_auto_lookback_win_ is False
        # The clone carries the largest fitted window as a fixed one, for every target.
        copy.fit(table[:300])
        assert [m.i_lookback_win for m in copy.trained_models] == [f.lookback_win] * 2
        np.testing.assert_allclose(copy.predict(), f.predict(), atol=0.2)

    @pytest.mark.parametrize("settings", [
        {"target_columns": [1, 0], "n_jobs": 1},
        {"target_columns": [0, 1], "feature_columns": [0, 1, 2], "n_jobs": 2},
    ])
    def test_a_dataframe_is_read_through_its_values(self, table, settings):
        pd = pytest.importorskip("pandas")
        frame = pd.DataFrame(table, columns=["first", "second", "noise"])
        from_frame = LayeredSignalPredictor(**settings).fit(frame[:400])
        from_array = LayeredSignalPredictor(**settings).fit(table[:400])
        np.testing.assert_array_equal(from_frame.predict(), from_array.predict())
        np.testing.assert_array_equal(from_frame.predict_sliding_window(frame[400:]),
                                      from_array.predict_sliding_window(table[400:]))

    def test_parallel_errors_arrive_unwrapped(self, fitted_pair, table):
        short = table[:3]
        with pytest.raises(ValueError, match="at least"):
            fitted_pair[2].predict(short)
        with pytest.raises(Exception) as excinfo:
            fitted_pair[1].predict(short)
        assert type(excinfo.value) is Exception
        assert excinfo.value.args[0].startswith("TESSILTSLIBS0055E")
        assert "at least" in excinfo.value.args[0]


# ------------------------------------------------------------------------------------------
# Forecast dispatch, with recording models


class TestForecastDispatch:
    def test_without_rows_models_get_no_arguments(self):
        a, b = Recorder(forecast=np.arange(12.0)), Recorder(forecast=np.arange(12.0) + 100)
        result = with_models([a, b]).predict(supporting_features="ignored")
        assert result.shape == (12, 2)
        np.testing.assert_array_equal(result[:, 1], np.arange(12.0) + 100)
        assert a.calls == [("predict", (), {})] == b.calls

    def test_exogenous_columns_and_supporting_features(self):
        a, b = Recorder(forecast=np.zeros(3)), Recorder(forecast=np.ones(3))
        X = np.arange(12.0).reshape(4, 3)
        with_models([a, b], feature_columns=[0, 1, 2]).predict(X, supporting_features="future")
        (_, args_a, kw_a), (_, args_b, kw_b) = a.calls[0], b.calls[0]
        assert args_a == args_b == ()
        np.testing.assert_array_equal(kw_a["X"], X[:, [0, 2]])
        np.testing.assert_array_equal(kw_b["X"], X[:, [1, 2]])
        assert kw_a["supporting_features"] == kw_b["supporting_features"] == "future"

    @pytest.mark.parametrize("shape", [(12,), (12, 1), (3, 4)])
    def test_single_target_becomes_one_column(self, shape):
        forecast = np.arange(12.0).reshape(shape)
        result = with_models([Recorder(forecast=forecast)]).predict()
        np.testing.assert_array_equal(result, np.arange(12.0).reshape(-1, 1))

    def test_unequal_forecasts_are_an_error(self):
        f = with_models([Recorder(forecast=np.zeros(3)), Recorder(forecast=np.zeros(4))])
        with pytest.raises(ValueError, match="differ in length"):
            f.predict()

    @pytest.mark.parametrize("prediction_type, window, branch", [
        ("FORECAST", 1, "predict"),
        ("Forecast", 0, "predict"),
        (None, 0, "predict"),
        ("Sliding_Window", 1, "sliding"),
        ("sliding_window", 12, "multi"),
    ])
    def test_prediction_type_branches(self, prediction_type, window, branch):
        model = Recorder(forecast=np.zeros(2), sliding=np.zeros(4), multi=np.zeros((4, 12)))
        f = with_models([model], prediction_win=window)
        f.predict(np.ones((4, 1)), prediction_type=prediction_type)
        assert model.calls[0][0] == branch

    @pytest.mark.parametrize("prediction_type, window", [
        ("", 1), ("foo", 1), ("Sliding", 12), ("sliding_window", 0), ("SLIDING_WINDOW", -2),
    ])
    def test_unknown_prediction_type(self, prediction_type, window):
        f = with_models([Recorder()], prediction_win=window)
        with pytest.raises(Exception) as excinfo:
            f.predict(np.ones((4, 1)), prediction_type=prediction_type)
        assert_message(excinfo, "TESSILTSLIBS0046E", prediction_type)

    def test_missing_values_come_first(self):
        f = with_models([Recorder(forecast=np.zeros(2))])
        with pytest.raises(Exception) as excinfo:
            f.predict(np.array([[1.0], [np.nan]]), prediction_type="nonsense")
        assert_message(excinfo, "TESSILTSLIBS0067E")
        f.predict(np.array([[1.0], [np.inf]]))  # infinities pass

    def test_sequential_errors_are_wrapped(self):
        cause = KeyError("broken model")
        f = with_models([Recorder(forecast=np.zeros(2)), Recorder(error=cause)])
        with pytest.raises(Exception) as excinfo:
            f.predict(np.ones((3, 2)))
        assert_message(excinfo, "TESSILTSLIBS0055E", str(cause))
        assert excinfo.value.__context__ is cause

    def test_unfitted(self):
        f = LayeredSignalPredictor(n_jobs=1)
        with pytest.raises(IndexError):
            f.predict()
        with pytest.raises(Exception) as excinfo:
            f.predict(np.ones((3, 1)))
        assert excinfo.value.args[0].startswith("TESSILTSLIBS0055E")

    @pytest.mark.parametrize("call", [
        lambda f: f.predict(),
        lambda f: f.predict(np.ones((4, 3))),
        lambda f: f.predict_sliding_window(np.ones((4, 3))),
        lambda f: f.predict_multi_step_sliding_window(np.ones((4, 3)), 2),
        lambda f: f.predict_proba(),
    ])
    def test_changed_targets_are_named(self, call):
        f = with_models([Recorder(), Recorder()])
        f.target_columns = [0, 1, 2]
        with pytest.raises(ValueError, match="3 column.*2 model"):
            call(f)


# ------------------------------------------------------------------------------------------
# Sliding-window and multi-step joins, and intervals, with recording models


class TestJoins:
    A = np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    B = np.array([[10.0, 20.0, 30.0], [40.0, 50.0, 60.0]])

    def test_multi_step_layout(self):
        a, b = Recorder(multi=self.A), Recorder(multi=self.B)
        f = with_models([a, b], feature_columns=[0, 1, 2])
        X = np.arange(12.0).reshape(4, 3)
        wide = f._parallel_predict_multi_step_sliding_window(X, 3)
        np.testing.assert_array_equal(wide, [[1, 10, 2, 20, 3, 30], [4, 40, 5, 50, 6, 60]])
        result = f.predict_multi_step_sliding_window(X, 3)
        np.testing.assert_array_equal(
            result, [[1, 10], [2, 20], [3, 30], [4, 40], [5, 50], [6, 60]])
        assert result.dtype == np.float64
        assert f.ret_ans[0] is self.A and f.ret_ans[1] is self.B
        np.testing.assert_array_equal(a.calls[0][1][0], X[:, [0, 2]])
        assert a.calls[0][1][1] == 3

    def test_multi_step_extra_rows_and_steps_ignored(self):
        bigger = np.arange(20.0).reshape(4, 5)
        f = with_models([Recorder(multi=self.A), Recorder(multi=bigger)])
        result = f.predict_multi_step_sliding_window(np.ones((4, 2)), 2)
        np.testing.assert_array_equal(result, [[1, 0], [2, 1], [4, 5], [5, 6]])

    def test_multi_step_one_step_matches_single_step_layout(self):
        f = with_models([Recorder(multi=self.A), Recorder(multi=self.B)])
        np.testing.assert_array_equal(f.predict_multi_step_sliding_window(np.ones((4, 2)), 1),
                                      [[1, 10], [4, 40]])

    @pytest.mark.parametrize("second", [np.ones((1, 3)), np.ones((2, 2)), np.ones(6)])
    def test_multi_step_too_small_results(self, second):
        f = with_models([Recorder(multi=self.A), Recorder(multi=second)])
        with pytest.raises(IndexError):
            f.predict_multi_step_sliding_window(np.ones((4, 2)), 3)
        assert f.ret_ans[1] is second

    def test_single_step_join(self):
        a, b = Recorder(sliding=[1.0, 2.0, 3.0]), Recorder(sliding=np.array([4.0, 5.0, 6.0]))
        f = with_models([a, b], target_columns=[3, 1])
        X = np.arange(20.0).reshape(5, 4)
        np.testing.assert_array_equal(f.predict_sliding_window(X), [[1, 4], [2, 5], [3, 6]])
        np.testing.assert_array_equal(a.calls[0][1][0], X[:, [3]])
        assert a.calls[0][1][0].shape == (5, 1)
        assert f.ret_ans == [a.sliding, b.sliding]

    def test_single_step_shorter_result_padded(self):
        f = with_models([Recorder(sliding=[1.0, 2.0, 3.0]), Recorder(sliding=[4.0])])
        np.testing.assert_array_equal(f.predict_sliding_window(np.ones((3, 2))),
                                      [[1, 4], [2, np.nan], [3, np.nan]])

    @pytest.mark.parametrize("call", [
        lambda f: f.predict_sliding_window(None),
        lambda f: f.predict_multi_step_sliding_window(None, 2),
        lambda f: f.predict(None, prediction_type="sliding_window"),
    ])
    def test_sliding_without_rows(self, call):
        with pytest.raises(ValueError, match="X is required"):
            call(with_models([Recorder()], prediction_win=1))

    def test_intervals_one_slot_per_target(self):
        a = Recorder(interval=np.arange(10.0).reshape(5, 2))
        b = Recorder(interval=np.arange(10.0, 20.0))
        f = with_models([a, b], target_columns=[3, 1], feature_columns=[0, 1, 2, 3])
        X = np.arange(20.0).reshape(5, 4)
        result = f.predict_proba(X)
        assert result.shape == (5, 2, 2)
        np.testing.assert_array_equal(result[:, 0], np.arange(10.0).reshape(5, 2))
        np.testing.assert_array_equal(result[:, 1], np.arange(10.0, 20.0).reshape(5, 2))
        np.testing.assert_array_equal(a.calls[0][1][0], X[:, 3])
        np.testing.assert_array_equal(b.calls[0][1][0], X[:, 1])
        assert a.calls[0][2] == {}

    def test_intervals_without_rows_and_with_missing_values(self):
        a = Recorder(interval=np.zeros((5, 2)))
        assert with_models([a]).predict_proba().shape == (5, 1, 2)
        assert a.calls == [("interval", (), {})]
        X = np.array([[np.nan], [1.0]])
        with_models([a]).predict_proba(X)
        assert np.isnan(a.calls[1][1][0][0])

    def test_odd_interval_is_an_error(self):
        with pytest.raises(ValueError, match="rows of 2"):
            with_models([Recorder(interval=np.zeros(5))]).predict_proba()


def test_messages_and_score_names():
    assert (Score.PREDICT_FORECAST, Score.PREDICT_SLIDING_WINDOW) == ("forecast", "sliding_window")
    for message_id in ("TESSILTSLIBS0086E", "TESSILTSLIBS0067E"):
        assert message(message_id).startswith(message_id + ": ")
    assert "weekly" in message("TESSILTSLIBS0046E", "weekly")
    assert message("TESSILTSLIBS0055E", "boom").endswith("boom")
    with pytest.raises(KeyError):
        message("TESSILTSLIBS9999E")
