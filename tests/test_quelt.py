import pickle

import numpy as np
import pytest

import tessil_ts_libs.deps.quelt.forecasters as fc
from monthly_series import MONTHLY


def seasonal(n, period=24, noise=0.3, seed=0, level=10.0, slope=0.0):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    return level + slope * t + 3 * np.sin(2 * np.pi * t / period) + rng.normal(0, noise, n)


def stamps(n, start=0.0, step=60.0):
    return start + step * np.arange(n)


def months(n, start=0):
    return stamps(n, start * 2592000.0, 2592000.0)


def share_inside(intervals, values):
    return np.mean((intervals[:, 0] <= values) & (values <= intervals[:, 1]))


# ---------------------------------------------------------------------------------------------
# Season selector


@pytest.mark.parametrize("series, wanted, expected", [
    (seasonal(600), 2, [24]),
    (seasonal(600, period=7, noise=0.1), 1, [7]),
    (seasonal(900, slope=0.05), 2, [24]),  # a trend does not hide the season
    (np.random.default_rng(1).normal(size=600), 2, []),
    (np.arange(300.0), 2, []),
    (np.ones(100), 2, []),
    (np.array([1.0, 2.0, 1.0, 2.0]), 2, []),  # too short for two seasons of anything
    (np.where(np.arange(200) == 50, np.nan, seasonal(200)), 2, []),
])
def test_season_lengths(series, wanted, expected):
    assert fc.season_selector(0.0).get_multi_season_length(wanted, series) == expected


def test_two_seasons_are_found_strongest_first():
    t = np.arange(24 * 7 * 6)
    rng = np.random.default_rng(4)
    x = 2 * np.sin(2 * np.pi * t / 24) + 4 * np.sin(2 * np.pi * t / 168) + rng.normal(0, 0.2, t.size)
    found = fc.season_selector(0.05).get_multi_season_length(2, list(x))
    # The daily peak sits on the slope of the weekly one: found to within a lag.
    assert found[0] == 168 and abs(found[1] - 24) <= 1
    assert fc.season_selector(0.05).get_multi_season_length(1, x) == [168]


def test_season_selector_rejects_what_is_not_a_series():
    with pytest.raises(ValueError):
        fc.season_selector(0.0).get_multi_season_length(2, ["a", "b"])
    with pytest.raises(ValueError):
        fc.season_selector(0.0).get_multi_season_length(2, np.zeros((10, 3)))


# ---------------------------------------------------------------------------------------------
# Smoothing models


def test_holt_winters_forecasts_a_seasonal_series():
    y = seasonal(24 * 40, noise=0.0, slope=0.01)
    truth = seasonal(24 * 41, noise=0.0, slope=0.01)[-24:]
    model = fc.hws(samples_per_season=24, initial_training_seasons=2).fit(stamps(y.size), y)
    assert model.is_initialized() and model.season_length_ == 24
    np.testing.assert_allclose(model.predict(24), truth, atol=0.05)
    iv = model.predict_interval(24, conf_interval=0.9)
    widths = iv[:, 1] - iv[:, 0]
    assert np.all(np.diff(widths) >= 0)
    assert np.all((iv[:, 0] <= truth) & (truth <= iv[:, 1]))


@pytest.mark.parametrize("kind, make", [
    ("additive", lambda n: seasonal(n, noise=0.5, seed=2)),
    ("multiplicative",
     lambda n: (20 + 0.01 * np.arange(n)) * (1 + 0.2 * np.sin(2 * np.pi * np.arange(n) / 24))
     * np.random.default_rng(3).lognormal(0, 0.02, n)),
])
def test_one_step_intervals_cover_about_the_asked_share(kind, make):
    y = make(3000)
    model = fc.hws(is_season_length=False, number_of_samples=48, algorithm_type=kind)
    model.fit(stamps(1000), y[:1000])
    assert model.season_length_ == 24
    iv = model.one_step_intervals(stamps(2000, 1000 * 60.0), y[1000:], conf_interval=0.95)
    inside = np.mean((iv[:, 0] <= y[1000:]) & (y[1000:] <= iv[:, 1]))
    assert 0.9 <= inside <= 0.99
    assert model.last_time_updated == 2999 * 60.0 and model.average_interval == 60.0


def test_a_model_waits_for_enough_data():
    model = fc.hws(is_season_length=False, number_of_samples=48)
    y = seasonal(200)
    model.fit(stamps(30), y[:30])
    assert not model.is_initialized()
    with pytest.raises(ValueError, match="needs 48 samples"):
        model.predict()
    model.update(stamps(170, 30 * 60.0), y[30:])
    assert model.is_initialized() and model.average_interval == 60.0
    assert model.season_length_ == 24
    assert model.predict(2).shape == (2,)


@pytest.mark.parametrize("settings", [dict(samples_per_season=1e300),
                                      dict(is_season_length=False, number_of_samples=10**30),
                                      dict(samples_per_season=24, initial_training_seasons=1e300),
                                      dict(samples_per_season=24, initial_training_seasons=-5)])
def test_extreme_sizes_make_the_model_wait_or_clamp(settings):
    model = fc.hws(**settings).fit(stamps(300), seasonal(300))
    assert model.is_initialized() == (settings.get("initial_training_seasons") == -5)


def test_gaps_after_training_leave_the_state_on_its_course():
    y = seasonal(700, noise=0.0)
    model = fc.hws(samples_per_season=24).fit(stamps(600), y[:600])
    gapped = y[600:].copy()
    gapped[::3] = np.nan
    iv = model.one_step_intervals(stamps(100, 600 * 60.0), gapped)
    assert np.isfinite(iv).all()
    np.testing.assert_allclose(model.predict(24), seasonal(724, noise=0.0)[-24:], atol=0.1)


def test_wild_values_do_not_throw_the_state_off():
    y = seasonal(1200, noise=0.2)
    model = fc.hws(samples_per_season=24).fit(stamps(600), y[:600])
    clean = pickle.loads(pickle.dumps(model))
    spiked = y[600:].copy()
    spiked[10] += 50.0
    model.update(stamps(600, 600 * 60.0), spiked)
    clean.update(stamps(600, 600 * 60.0), y[600:])
    np.testing.assert_allclose(model.predict(24), clean.predict(24), atol=0.5)


def test_bats_transforms_positive_series():
    y = np.exp(seasonal(1000, noise=0.05) / 5)
    model = fc.bats(training_sample_size=100).fit(stamps(1000), y)
    assert model._lambda is not None
    iv = model.predict_interval(5)
    assert np.all(iv[:, 0] < model.predict(5)) and np.all(model.predict(5) < iv[:, 1])
    plain = fc.bats(training_sample_size=100, box_cox_transform=False).fit(stamps(1000), y)
    assert plain._lambda is None and plain.is_initialized()


@pytest.mark.parametrize("name, length", [
    ("co2", None), ("co2", 79), ("airline", None), ("airline", 36), ("elnino", 36),
    ("elec_equip", 36), ("elec_equip", None),
])
def test_bats_fits_real_monthly_series(name, length):
    # A level far from zero with a narrow relative range (CO2), or two or three seasons of a
    # growing series, leave the Box-Cox exponent to the edge of its range: the search stays
    # within it instead of failing or running off to an exponent without usable intervals.
    y = MONTHLY[name]()[:length]
    cut = int(len(y) * 0.8)
    model = fc.bats(training_sample_size=24).fit(months(cut), y[:cut])
    assert model.is_initialized() and -1.0 <= model._lambda <= 2.0
    iv = model.one_step_intervals(months(len(y) - cut, cut), y[cut:])
    assert np.isfinite(iv).all() and (iv[:, 0] < iv[:, 1]).all()
    assert share_inside(iv, y[cut:]) >= 0.85


def test_models_pickle_and_keep_their_settings():
    y = seasonal(600)
    model = fc.hws(samples_per_season=24, algorithm_type="multiplicative").fit(stamps(600), y)
    copy = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(copy.predict_interval(10), model.predict_interval(10))
    model.update([600 * 60.0], [100.0])
    assert copy.last_time_updated == 599 * 60.0 and model.last_time_updated == 600 * 60.0
    assert (copy.algorithm_type, copy.samples_per_season) == ("multiplicative", 24)
    assert fc.hws().algorithm_type == "additive"
    with pytest.raises(TypeError, match="unexpected keyword argument 'season'"):
        fc.hws(season=24)


@pytest.mark.parametrize("call, message", [
    (lambda m: m.fit([1.0, 2.0], np.arange(3.0)), "same length"),
    (lambda m: m.fit(stamps(50), np.zeros((50, 2))), "one-dimensional"),
    (lambda m: m.fit(stamps(100), seasonal(100)).predict_interval(conf_interval=1.5),
     "between 0 and 1"),
    (lambda m: m.fit(stamps(100), seasonal(100)).predict(-1), "horizon"),
    (lambda m: m.fit(stamps(100), np.where(np.arange(100) == 7, np.nan, seasonal(100))),
     "value 7 is nan"),
])
def test_bad_input(call, message):
    with pytest.raises(ValueError, match=message):
        call(fc.hws(samples_per_season=24))


# ---------------------------------------------------------------------------------------------
# ARIMA family and the automatic choice


def ar1(n, phi=0.7, seed=5):
    rng = np.random.default_rng(seed)
    x = np.zeros(n)
    for t in range(1, n):
        x[t] = phi * x[t - 1] + rng.normal()
    return x + 3.0


def test_arma_learns_an_autoregression():
    x = ar1(400)
    model = fc.arma(min_training_data=50).fit(stamps(400), x)
    assert model.order_[0] >= 1 and model.order_[1] == 0
    iv = model.one_step_intervals(stamps(400, 400 * 60.0), ar1(400, seed=6))
    inside = np.mean((iv[:, 0] <= ar1(400, seed=6)) & (ar1(400, seed=6) <= iv[:, 1]))
    assert 0.88 <= inside <= 0.99
    assert model.predict_interval(3).shape == (3, 2)


@pytest.mark.parametrize("settings", [dict(p_max=11), dict(q_min=-1), dict(p_max=1e300)])
def test_arima_order_ranges_are_bounded(settings):
    with pytest.raises(ValueError, match="must lie between 0 and 10"):
        fc.arima(**settings).fit(stamps(60), ar1(60))


def test_arima_waits_for_its_minimum():
    model = fc.arima(min_training_data=100).fit(stamps(60), ar1(60))
    assert not model.is_initialized()
    model.update(stamps(60, 3600.0), ar1(60, seed=9))
    assert model.is_initialized() and model.average_interval == 60.0


@pytest.mark.parametrize("name", ["arimax", "arimax_palr", "arimax_rsr", "arimax_rar",
                                  "arimax_dmlr"])
def test_exogenous_models_follow_their_inputs(name):
    rng = np.random.default_rng(7)
    exog = rng.normal(size=(300, 1)) * 5
    y = 2.0 * exog[:, 0] + rng.normal(0, 0.1, 300)
    model = getattr(fc, name)(disable_difference=True).fit(stamps(250), y[:250], exog[:250])
    np.testing.assert_allclose(model.predict(50, exogenous=exog[250:]), y[250:], atol=0.5)
    with pytest.raises(ValueError, match="one row per value"):
        model.predict(3, exogenous=exog[:2])


def test_auto_prefers_smoothing_on_a_seasonal_series():
    y = seasonal(800)
    model = fc.auto(min_training_data=48).fit(stamps(800), y)
    assert type(model.chosen_model_).__name__ == "HoltWintersForecaster"
    iv = model.one_step_intervals(stamps(24, 800 * 60.0), seasonal(824)[-24:])
    assert iv.shape == (24, 2) and model.last_time_updated == 823 * 60.0


@pytest.mark.parametrize("name, length, needed", [
    ("airline", 79, 76), ("co2", 79, 76), ("elnino", 60, 48), ("elec_equip", 10, 8),
])
def test_auto_fits_a_history_just_long_enough_for_it(name, length, needed):
    # The candidates are judged on four fifths of the history: they must not ask for more.
    # And a season found in the whole history may ask the winner for more than it has: the
    # other candidate then takes its place.
    series = MONTHLY[name]()
    model = fc.auto(min_training_data=needed).fit(months(length), series[:length])
    assert model.is_initialized() and model.chosen_model_.is_initialized()
    ahead = series[length:length + 12]
    iv = model.one_step_intervals(months(12, length), ahead)
    assert np.isfinite(iv).all() and share_inside(iv, ahead) >= 0.6
    # Its one-step forecasts beat repeating the last value.
    naive = series[length - 1:length + 11]
    assert np.abs(iv.mean(axis=1) - ahead).mean() < np.abs(naive - ahead).mean()
