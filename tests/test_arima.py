"""ARIMAModel and SARIMAModel share their fitting and forecasting; ZeroModel is the baseline."""
import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone

from tessil_ts_libs.deps.brenk.time_series.models.arima import ARIMAModel
from tessil_ts_libs.deps.brenk.time_series.models.base import StateSpaceEstimator
from tessil_ts_libs.deps.brenk.time_series.models.sarima import SARIMAModel
from tessil_ts_libs.deps.brenk.time_series.models.zero import ZeroModel


def ar2(rows, seed=0):
    rng = np.random.RandomState(seed)
    y = np.zeros(rows)
    for t in range(2, rows):
        y[t] = 0.6 * y[t - 1] - 0.3 * y[t - 2] + rng.randn()
    return y


def test_arima_recovers_an_autoregression_and_forecasts_its_recursion():
    y = ar2(3000)
    model = ARIMAModel(order=(2, 0, 0), pred_win=3).fit(y.reshape(-1, 1))
    c, phi1, phi2 = model.coefficients_[0]
    np.testing.assert_allclose([phi1, phi2], [0.6, -0.3], atol=0.05)
    f1 = c + phi1 * y[-1] + phi2 * y[-2]
    f2 = c + phi1 * f1 + phi2 * y[-1]
    np.testing.assert_allclose(model.predict()[0, :2], [f1, f2], rtol=1e-9)


@pytest.mark.parametrize("model", [ARIMAModel(), ARIMAModel(order=(1, 2, 0)),
                                   SARIMAModel(), SARIMAModel(season_length=12)])
def test_trend_and_season_are_carried_forward(model):
    t = np.arange(240, dtype=float)
    series = 3 + 0.05 * t + (np.sin(2 * np.pi * t / 12) if isinstance(model, SARIMAModel) else 0)
    model.set_params(pred_win=6).fit(series.reshape(-1, 1))
    future = np.arange(240, 246, dtype=float)
    expected = 3 + 0.05 * future + (np.sin(2 * np.pi * future / 12)
                                    if isinstance(model, SARIMAModel) else 0)
    np.testing.assert_allclose(model.predict()[0], expected, atol=1e-3)


def test_season_length_is_found_and_new_rows_continue_the_history():
    t = np.arange(300, dtype=float)
    table = np.column_stack([t, 10 + 2 * np.sin(2 * np.pi * t / 24), np.cos(2 * np.pi * t / 7)])
    model = SARIMAModel(target_columns=[1, 2], pred_win=2).fit(table[:250])
    assert model.difference_lags_ == [[24], [7]]
    forecast = model.predict(pd.DataFrame(table[250:280]))
    # Step-major: both targets of row 280, then both of row 281.
    np.testing.assert_allclose(forecast[0], [table[280, 1], table[280, 2],
                                             table[281, 1], table[281, 2]], atol=1e-6)


@pytest.mark.parametrize("make, X, error, message", [
    (lambda: ARIMAModel(), np.array([[1.0], [np.nan]] * 20), ValueError, "finite"),
    (lambda: ARIMAModel(), np.ones((5, 1)), ValueError, "needs at least"),
    (lambda: ARIMAModel(order=(1, 1)), np.ones((50, 1)), ValueError, "triple"),
    (lambda: ARIMAModel(order=(-1, 0, 0)), np.ones((50, 1)), ValueError, "p must be"),
    (lambda: ARIMAModel(target_columns=[3]), np.ones((50, 1)), ValueError, "target_columns"),
    (lambda: SARIMAModel(season_length=1), np.ones((50, 1)), ValueError, "season_length"),
])
def test_fit_errors(make, X, error, message):
    with pytest.raises(error, match=message):
        make().fit(X)


def test_predict_errors_and_constant_series():
    with pytest.raises(Exception, match="not fitted"):
        ARIMAModel().predict()
    model = ARIMAModel(order=(1, 0, 1)).fit(np.full((60, 1), 4.0))
    np.testing.assert_allclose(model.predict(), [[4.0]])
    with pytest.raises(ValueError, match="'forecast' only"):
        model.predict(prediction_type="sliding")
    with pytest.raises(ValueError, match="fitted on 1 columns"):
        model.predict(np.ones((3, 2)))


@pytest.mark.parametrize("mode, X, shape", [
    ("forecast", None, (1, 6)), ("training", np.zeros((10, 2)), (10, 6)),
    ("sliding", np.zeros((10, 2)), (8, 6)),
])
def test_zero_model_shapes(mode, X, shape):
    model = ZeroModel(target_columns=[0, 1], pred_win=3).fit(np.ones((20, 2)))
    out = model.predict(X, prediction_type=mode)
    assert out.shape == shape and not out.any()


def test_models_are_forecasters_of_the_package():
    for cls in (ARIMAModel, SARIMAModel, ZeroModel):
        assert issubclass(cls, StateSpaceEstimator)
        assert clone(cls()).get_params() == cls().get_params()
    with pytest.raises(Exception, match="X cannot be None"):
        ZeroModel().fit(np.ones((3, 1))).predict(prediction_type="sliding")
