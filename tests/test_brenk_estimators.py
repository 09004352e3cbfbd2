"""The blending forecaster StepdiffBlend of
tessil_ts_libs.brenk.estimators.time_series.models.brenk_estimators."""
import numpy as np
import pytest
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression

from tessil_ts_libs.brenk.estimators.time_series.models.brenk_estimators import StepdiffBlend
from tessil_ts_libs.deps.brenk.time_series.models.stepdiff_blend import (
    StepdiffBlend as SearchingBlend,
)

T = np.arange(200.0)
# A positive seasonal target and a feature that leads it.
TABLE = np.c_[np.sin(T / 6) + 3.0, np.sin((T + 1) / 6) + 3.0]


def model(**kw):
    params = dict(feature_columns=[0, 1], target_columns=[0], lookback_win=6, pred_win=1,
                  estimator=LinearRegression())
    params.update(kw)
    return StepdiffBlend(**params)


def test_searching_blend_forecasts_the_next_row():
    m = model(estimator=None, total_execution_time=1, feature_columns=[0], lookback_win=8)
    m.fit(TABLE[:180, :1], None)
    assert [type(x) for x in m.models_] == [SearchingBlend]
    forecast = m.predict()
    assert forecast.shape == (1, 1)
    assert abs(forecast[0, 0] - TABLE[180, 0]) < 0.05


@pytest.mark.parametrize("params", [
    {"pred_win": 3},
    {"pred_win": 3, "multistep_prediction_strategy": "multioutput"},
    {"pred_win": 3, "multistep_prediction_strategy": "recursive", "feature_columns": [0]},
])
def test_multi_step_forecasts(params):
    m = model(**params).fit(TABLE[:150])
    recursive = params.get("multistep_prediction_strategy") == "recursive"
    assert len(m.models_) == (1 if recursive else 3)
    forecast = m.predict()
    assert forecast.shape == (3, 1)
    np.testing.assert_allclose(forecast[:, 0], TABLE[150:153, 0], atol=0.05)
    # From the end of a given table instead of the training rows.
    np.testing.assert_allclose(m.predict(TABLE[:100])[:, 0], TABLE[100:103, 0], atol=0.05)


@pytest.mark.parametrize("scheme", ["log", "auto", "sqrt", "mean_division",
                                    "mean_substraction", "mean_division_log",
                                    "mean_substraction_log", "anscombe", "reciprocal"])
def test_transformed_values_come_back_in_their_units(scheme):
    # Forecasts left in transformed units would be off by far more than the tolerance.
    m = model(data_transformation_scheme=scheme).fit(TABLE[:150])
    assert abs(m.predict()[0, 0] - TABLE[150, 0]) < 0.1


def test_fisher_transform_on_values_inside_its_domain():
    X = TABLE / 5.0  # inside (-1, 1)
    m = model(data_transformation_scheme="fisher").fit(X[:150])
    assert abs(m.predict()[0, 0] - X[150, 0]) < 0.02


def test_auto_leaves_tables_with_non_positive_values_alone():
    shifted = TABLE - 3.0
    auto = model(data_transformation_scheme="auto").fit(shifted[:150])
    plain = model().fit(shifted[:150])
    np.testing.assert_allclose(auto.predict(), plain.predict())


def test_intervals_hold_the_forecast_and_widen_with_the_step():
    rng = np.random.default_rng(1)
    noisy = TABLE + rng.normal(scale=0.05, size=TABLE.shape)
    m = model(pred_win=2, multistep_prediction_strategy="recursive", feature_columns=[0],
              n_estimators_for_pred_interval=10, max_samples_for_pred_interval=0.5)
    m.fit(noisy[:150])
    forecast, bounds = m.predict(), m.predict_proba()
    assert bounds.shape == (2, 2)
    assert np.all(bounds[:, 0] < forecast[:, 0]) and np.all(forecast[:, 0] < bounds[:, 1])
    width = bounds[:, 1] - bounds[:, 0]
    assert width[1] == pytest.approx(width[0] * np.sqrt(2))
    # The same settings give the same intervals.
    np.testing.assert_array_equal(m.predict_proba(), bounds)


def test_several_targets_and_sliding_predictions():
    m = model(target_columns=[0, 1]).fit(TABLE[:150])
    assert m.predict().shape == (1, 2)
    assert m.predict_proba().shape == (1, 4)
    sliding = m.predict(TABLE[:50], prediction_type="sliding")
    assert sliding.shape == (44, 2)
    np.testing.assert_allclose(sliding, TABLE[6:50], atol=0.05)


@pytest.mark.parametrize("params, error, fragment", [
    ({"multistep_prediction_strategy": "direct"}, ValueError, "multistep_prediction_strategy"),
    ({"data_transformation_scheme": "cube"}, ValueError, "data_transformation_scheme"),
    ({"dag_granularity": "huge"}, ValueError, "dag_granularity"),
    ({"pred_win": 0}, ValueError, "pred_win must be a positive integer"),
    ({"multistep_prediction_win": 0}, ValueError, "multistep_prediction_win"),
    ({"look_ahead_fcolumns": "a"}, ValueError, "look_ahead_fcolumns"),
    ({"target_columns": [7]}, ValueError, "position 7 is outside the 2 columns"),
    ({"max_samples_for_pred_interval": 0.0}, ValueError, "max_samples_for_pred_interval"),
])
def test_bad_settings(params, error, fragment):
    with pytest.raises(error, match=fragment):
        model(**params).fit(TABLE[:60])


def test_values_outside_the_transform_domain():
    with pytest.raises(ValueError, match="outside the domain"):
        model(data_transformation_scheme="log").fit(TABLE - 3.0)


def test_prediction_checks():
    with pytest.raises(NotFittedError):
        model().predict()
    m = model().fit(TABLE[:60])
    with pytest.raises(ValueError, match="at least lookback_win = 6 rows"):
        m.predict(TABLE[:3])
    with pytest.raises(ValueError, match="X has 1 features, but StepdiffBlend is expecting 2 features"):
        m.predict(TABLE[:10, :1])
    with pytest.raises(ValueError, match="'forecast' or 'sliding'"):
        m.predict(prediction_type="interval")
    with pytest.raises(ValueError, match="X cannot be None"):
        m.predict(prediction_type="sliding")
