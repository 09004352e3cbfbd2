"""T2RForecaster: the per-target trend-to-residual model used by LayeredSignalPredictor."""
import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

from tessil_ts_libs.brenk.estimators.time_series.models.T2RForecaster import T2RForecaster

PERIOD = 12


def seasonal_series(n=600, noise=0.05, seed=0):
    t = np.arange(n, dtype=float)
    rng = np.random.default_rng(seed)
    return 0.05 * t + 3.0 * np.sin(2 * np.pi * t / PERIOD) + rng.normal(0.0, noise, n)


@pytest.fixture(scope="module")
def series():
    return seasonal_series()


@pytest.fixture(scope="module", params=["Linear", "Difference"])
def fitted(request, series):
    return T2RForecaster(trend=request.param).fit(series[:500].reshape(-1, 1))


class TestForecast:
    def test_automatic_lookback_finds_the_season(self, fitted):
        assert fitted.i_lookback_win == PERIOD
        assert fitted.lookback_win == "auto"

    def test_forecast_after_training_rows_is_close(self, fitted, series):
        forecast = fitted.predict()
        assert forecast.shape == (12, 1)
        assert np.max(np.abs(forecast[:, 0] - series[500:512])) < 0.3

    def test_forecast_from_the_training_rows_equals_the_stored_one(self, fitted, series):
        np.testing.assert_allclose(fitted.predict(X=series[:500].reshape(-1, 1)),
                                   fitted.predict(), atol=1e-9)

    def test_forecast_after_given_rows(self, fitted, series):
        forecast = fitted.predict(X=series[:560].reshape(-1, 1), supporting_features=None)
        assert np.max(np.abs(forecast[:, 0] - series[560:572])) < 0.3

    def test_sliding_window_tracks_the_series(self, fitted, series):
        X = series[500:].reshape(-1, 1)
        pred = fitted.predict_sliding_window(X)
        assert pred.shape == (100,)
        first = fitted.i_lookback_win + (1 if fitted.trend == "Difference" else 0)
        assert np.isnan(pred[:first]).all() and not np.isnan(pred[first:]).any()
        assert np.max(np.abs(pred[first:] - series[500 + first:])) < 0.3

    def test_multi_step_first_column_is_the_single_step(self, fitted, series):
        X = series[500:].reshape(-1, 1)
        multi = fitted.predict_multi_step_sliding_window(X, 12)
        assert multi.shape == (100, 12)
        np.testing.assert_allclose(multi[:, 0], fitted.predict_sliding_window(X), equal_nan=True)
        np.testing.assert_allclose(fitted.predict_multi_step_sliding_window(X, 3), multi[:, :3],
                                   equal_nan=True)

    def test_multi_step_row_is_the_forecast_after_the_rows_before_it(self, series):
        # With step differences the forecast depends on the window alone.
        model = T2RForecaster(trend="Difference", lookback_win=6, prediction_win=4)
        model.fit(series[:400].reshape(-1, 1))
        X = series[400:460].reshape(-1, 1)
        multi = model.predict_multi_step_sliding_window(X, 4)
        for r in (7, 20, 59):
            np.testing.assert_allclose(multi[r], model.predict(X=X[:r])[:, 0], atol=1e-9)

    def test_interval_brackets_the_forecast(self, fitted, series):
        interval = fitted.predict_interval()
        assert interval.shape == (12, 2)
        assert (interval[:, 0] < interval[:, 1]).all()
        centre = interval.mean(axis=1)
        np.testing.assert_allclose(centre, fitted.predict()[:, 0], atol=1e-9)
        truth = series[500:512]
        assert np.mean((interval[:, 0] <= truth) & (truth <= interval[:, 1])) >= 0.75
        # The training target column given back gives the same interval.
        np.testing.assert_allclose(fitted.predict_interval(series[:500]), interval, atol=1e-9)


def test_exogenous_columns_carry_a_lagged_driver():
    rng = np.random.default_rng(1)
    driver = rng.normal(size=900)
    target = np.r_[0.0, 2.0 * driver[:-1]] + rng.normal(0.0, 0.1, 900)
    X = np.c_[target, driver]
    with_driver = T2RForecaster(feature_columns=[0, 1], target_columns=[0], lookback_win=3,
                                prediction_win=1).fit(X[:800])
    alone = T2RForecaster(lookback_win=3, prediction_win=1).fit(X[:800])
    err_with = np.nanstd(with_driver.predict_sliding_window(X[800:]) - target[800:])
    err_alone = np.nanstd(alone.predict_sliding_window(X[800:]) - target[800:])
    assert err_with < 0.2 < 1.0 < err_alone
    # Intervals read the target column only.
    assert with_driver.predict_interval(X[800:, 0]).shape == (1, 2)


def test_target_and_feature_positions_select_the_input_columns(series):
    noise = np.random.default_rng(3).normal(size=(500, 2))
    X = np.c_[noise[:, 0], series[:500], noise[:, 1]]
    picked = T2RForecaster(target_columns=[1], feature_columns=[1], lookback_win=12).fit(X)
    alone = T2RForecaster(lookback_win=12).fit(series[:500].reshape(-1, 1))
    np.testing.assert_allclose(picked.predict(), alone.predict(), atol=1e-9)


@pytest.mark.parametrize("params, rows, error, match", [
    ({"trend": "Cubic"}, 200, ValueError, "trend"),
    ({"residual": "Tree"}, 200, ValueError, "residual"),
    ({"lookback_win": 0}, 200, ValueError, "lookback_win"),
    ({"lookback_win": 2.5}, 200, ValueError, "lookback_win"),
    ({"lookback_win": "AUTO"}, 200, ValueError, "lookback_win"),
    ({"prediction_win": 0}, 200, ValueError, "prediction_win"),
    ({}, 10, ValueError, "rows"),
    ({"lookback_win": 30, "prediction_win": 5}, 30, ValueError, "rows"),
    ({"target_columns": [0, 1]}, 200, ValueError, "one target"),
    ({"target_columns": [4]}, 200, IndexError, "out of range"),
])
def test_fit_rejects_bad_settings_and_short_input(params, rows, error, match):
    with pytest.raises(error, match=match):
        T2RForecaster(**params).fit(seasonal_series(rows).reshape(-1, 1))


def test_fit_rejects_missing_values():
    X = seasonal_series(200).reshape(-1, 1)
    X[50] = np.nan
    with pytest.raises(ValueError, match="missing"):
        T2RForecaster().fit(X)


@pytest.mark.parametrize("call", [
    lambda m: m.predict(),
    lambda m: m.predict_sliding_window(np.ones((30, 1))),
    lambda m: m.predict_interval(),
])
def test_unfitted_model_says_so(call):
    with pytest.raises(NotFittedError):
        call(T2RForecaster())


@pytest.mark.parametrize("call, match", [
    (lambda m, X: m.predict(X=X[:5]), "at least 12 rows"),
    (lambda m, X: m.predict_interval(X[:5, 0]), "at least 12 rows"),
    (lambda m, X: m.predict_multi_step_sliding_window(X, 13), "exceeds"),
    (lambda m, X: m.predict_sliding_window(None), "required"),
    (lambda m, X: m.predict_interval(np.ones((20, 2))), "target column alone"),
])
def test_prediction_errors(series, call, match):
    model = T2RForecaster(lookback_win=12).fit(series[:300].reshape(-1, 1))
    with pytest.raises(ValueError, match=match):
        call(model, series[300:].reshape(-1, 1))


def test_tampered_state_raises_instead_of_reading_out_of_bounds(series):
    model = T2RForecaster().fit(series[:300].reshape(-1, 1))
    model.coef_ = model.coef_[:3]
    with pytest.raises(ValueError, match="inconsistent"):
        model.predict()


def test_pickle_and_clone_after_automatic_lookback(series):
    model = T2RForecaster(trend="Difference").fit(series[:300].reshape(-1, 1))
    restored = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(restored.predict(), model.predict())
    assert restored.i_lookback_win == model.i_lookback_win == PERIOD
    fresh = clone(model)
    assert fresh.get_params()["lookback_win"] == "auto"
    assert fresh.i_lookback_win == "auto"
    assert T2RForecaster(lookback_win=7).i_lookback_win == 7
