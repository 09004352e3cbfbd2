import inspect
import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.utils.validation import check_is_fitted

from tessil_ts_libs.deps.brenk.time_series.models.base import StateSpaceEstimator
from tessil_ts_libs.deps.brenk.time_series.models.triple_smoother import TripleSmoother

EXAMPLE = np.array([10, 20, 12, 22, 14, 24])


def reference(series, L, alpha, beta, gamma, n_preds):
    """The recurrences written out in Python: (level, trend, offsets, fitted + forecasts)."""
    series = np.asarray(series, dtype=float)
    trend = sum((series[i + L] - series[i]) / L for i in range(L)) / L
    N = len(series) // L
    averages = np.array([np.sum(series[j * L:j * L + L]) / L for j in range(N)])
    index = np.arange(N) * L
    seasonals = np.array([np.sum(series[index + i] - averages) / N for i in range(L)])
    smooth = series[0]
    fitted = [series[0]]
    for i in range(1, len(series)):
        value, previous, s = series[i], smooth, seasonals[i % L]
        smooth = alpha * (value - s) + (1 - alpha) * (previous + trend)
        trend = beta * (smooth - previous) + (1 - beta) * trend
        seasonals[i % L] = gamma * (value - smooth) + (1 - gamma) * s
        fitted.append(smooth + trend + seasonals[i % L])
    n = len(series)
    forecasts = [smooth + m * trend + seasonals[(n - 1 + m) % L] for m in range(1, n_preds + 1)]
    return smooth, trend, seasonals, fitted + forecasts


@pytest.fixture
def example_model():
    return TripleSmoother(season_len=2).fit(EXAMPLE)


def test_worked_example_components(example_model):
    model = example_model
    assert model._initial_trend(EXAMPLE) == 1.0
    np.testing.assert_array_equal(model._initial_seasonal(EXAMPLE), [-5.0, 5.0])
    assert model.smooth_ == 19.578125
    assert model.trend_ == 1.2421875
    np.testing.assert_array_equal(model.seasonals_, [-4.65625, 4.8984375])
    assert model.predictions_ == [10, 21.0, 14.0, 24.5, 15.875, 25.71875]


def test_worked_example_forecast_returns_the_held_list(example_model):
    result = example_model.predict(2)
    assert result is example_model.predictions_
    assert result == [10, 21.0, 14.0, 24.5, 15.875, 25.71875, 16.1640625, 26.9609375]


def test_repeated_predict_forecasts_from_the_end_of_the_fitted_series():
    series = np.sin(np.arange(31) * 2 * np.pi / 3) * 5 + np.arange(31) * 0.5
    model = TripleSmoother(season_len=3, alpha=0.3, beta=0.2, gamma=0.4).fit(series)
    state = (model.smooth_, model.trend_, model.seasonals_.copy())
    first = list(model.predict(2))
    second = list(model.predict(2))
    assert first == second and len(second) == 33  # horizon and season position agree again
    longer = list(model.predict(5))
    assert longer[:33] == first
    *_, expected = reference(series, 3, 0.3, 0.2, 0.4, 5)
    np.testing.assert_allclose(longer, expected, rtol=1e-13)
    assert (model.smooth_, model.trend_) == state[:2]
    np.testing.assert_array_equal(model.seasonals_, state[2])


@pytest.mark.parametrize("L, factors", [
    (1, (0.5, 0.5, 0.5)),
    (2, (0.1, 0.9, 0.3)),
    (7, (0.8, 0.05, 0.6)),
    (24, (0.5, 0.5, 0.5)),
    (12, (1.2, -0.1, 1.5)),  # factors are not limited to 0..1
])
def test_matches_the_recurrences(L, factors):
    rng = np.random.default_rng(L)
    n = 10 * L + 5
    t = np.arange(n)
    series = 50 + 0.3 * t + 8 * np.sin(2 * np.pi * t / L) + rng.normal(size=n)
    alpha, beta, gamma = factors
    model = TripleSmoother(season_len=L, alpha=alpha, beta=beta, gamma=gamma).fit(series)
    smooth, trend, seasonals, values = reference(series, L, alpha, beta, gamma, 17)
    result = model.predict(17)
    np.testing.assert_allclose(result, values, rtol=1e-12)
    np.testing.assert_allclose([model.smooth_, model.trend_], [smooth, trend], rtol=1e-12)
    np.testing.assert_allclose(model.seasonals_, seasonals, rtol=1e-12, atol=1e-12)


def test_fifty_values_give_sixty_and_start_with_the_series():
    series = np.arange(50, dtype=float) ** 1.5
    result = TripleSmoother(season_len=24).fit(series).predict()
    assert len(result) == 60
    assert result[0] == series[0]


def test_only_whole_seasons_enter_the_initial_offsets():
    rng = np.random.default_rng(3)
    series = rng.normal(size=50)
    model = TripleSmoother()
    np.testing.assert_array_equal(model._initial_seasonal(series),
                                  model._initial_seasonal(series[:48]))
    series_changed = series.copy()
    series_changed[48:] += 100  # but the smoothing loop reads all 50
    assert model.fit(series).smooth_ != TripleSmoother().fit(series_changed).smooth_


@pytest.mark.parametrize("n, accepted", [(48, True), (47, False)])
def test_two_whole_seasons_are_needed(n, accepted):
    model = TripleSmoother(season_len=24)
    if accepted:
        assert len(model.fit(np.ones(n)).predictions_) == n
    else:
        with pytest.raises(ValueError, match="two whole seasons"):
            model.fit(np.ones(n))


@pytest.mark.parametrize("season_len", [0, -3])
def test_season_length_must_be_positive(season_len):
    with pytest.raises(ValueError, match="season_len"):
        TripleSmoother(season_len=season_len).fit(np.ones(10))


def test_failed_fit_keeps_the_previous_fit(example_model):
    before = list(example_model.predictions_)
    with pytest.raises(ValueError):
        example_model.fit(np.ones(3))
    assert example_model.predictions_ == before
    assert example_model.smooth_ == 19.578125


def test_series_must_allow_integer_array_indexing_and_be_one_dimensional():
    with pytest.raises(TypeError):
        TripleSmoother(season_len=2).fit([10, 20, 12, 22, 14, 24])
    with pytest.raises(ValueError, match="one-dimensional"):
        TripleSmoother(season_len=2).fit(np.ones((6, 2)))


def test_integer_series_keeps_its_first_value():
    model = TripleSmoother(season_len=2).fit(EXAMPLE)
    assert isinstance(model.predictions_[0], np.integer)
    assert all(type(v) is float for v in model.predictions_[1:])
    float_model = TripleSmoother(season_len=2).fit(EXAMPLE.astype(float))
    assert float_model.predictions_ == model.predictions_


def test_zero_steps_and_bad_horizons(example_model):
    assert example_model.predict(0) == [10, 21.0, 14.0, 24.5, 15.875, 25.71875]
    with pytest.raises(ValueError, match="n_preds"):
        example_model.predict(-1)
    with pytest.raises(TypeError):
        example_model.predict(2.5)


@pytest.mark.parametrize("n_preds", [2**31, 2**62, 2**63 - 1])
def test_horizons_far_beyond_the_series_are_refused_before_allocating(example_model, n_preds):
    with pytest.raises(ValueError, match=f"n_preds={n_preds} is far beyond .* 6 values"):
        example_model.predict(n_preds)
    assert len(example_model.predictions_) == 6
    # Long horizons that a series could still ask for are served.
    assert len(example_model.predict(7000)) == 7006


def test_predict_before_fit_fails_with_attribute_error():
    with pytest.raises(AttributeError):
        TripleSmoother().predict()


def test_nan_in_the_series_propagates():
    series = np.arange(9, dtype=float)
    series[8] = np.nan  # after the last whole season: the initial components stay finite
    result = TripleSmoother(season_len=2).fit(series).predict(2)
    assert np.isnan(result[8:]).all()
    assert not np.isnan(result[:8]).any()
    series[3] = np.nan  # inside a whole season: every offset is NaN from the start
    assert np.isnan(TripleSmoother(season_len=2).fit(series).predictions_[1:]).all()


def test_default_lists_are_shared_and_params_reported():
    first, second = TripleSmoother(), TripleSmoother()
    assert first.target_columns is second.target_columns
    params = first.get_params()
    assert params["season_len"] == 24
    assert params["alpha"] == params["beta"] == params["gamma"] == 0.5
    assert params["time_column"] == params["feature_columns"] == params["target_columns"] == [0]
    assert list(inspect.signature(TripleSmoother.__init__).parameters) == [
        "self", "time_column", "feature_columns", "target_columns", "season_len", "alpha",
        "beta", "gamma"]


def test_estimator_protocol(example_model):
    assert isinstance(example_model, StateSpaceEstimator)
    assert TripleSmoother.__mro__[1].__name__ == "BaseEstimator"
    assert clone(example_model).get_params() == example_model.get_params()
    check_is_fitted(example_model)
    restored = pickle.loads(pickle.dumps(example_model))
    assert restored.predict(3) == example_model.predict(3)
    assert list(inspect.signature(TripleSmoother.fit).parameters) == ["self", "series"]
    assert TripleSmoother.__doc__ == "A Placeholder."
