"""Window transformers, the stationarising transform and the prediction-based anomaly pipelines
as the anomaly-detection run driver uses them."""
import inspect
import pickle
import threading
import time

import numpy as np
import pytest
from scipy import stats
from sklearn.base import clone
from sklearn.ensemble import HistGradientBoostingRegressor, RandomForestRegressor
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import HuberRegressor, Ridge
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.tree import DecisionTreeRegressor

import monthly_series

from tessil_ts_libs.deps.brenk.preprocessing.transformer import DataStationarizer
from tessil_ts_libs.deps.brenk.preprocessing.ts_transformer import DifferenceFlatten, Flatten
from tessil_ts_libs.deps.brenk.time_series.pipeline import (
    AnomalyPipeline, DeepAD, Forecaster, PredAD,
)
from tessil_ts_libs.deps.brenk.time_series.utils.types import (
    AnomalyScoringAlgorithmType as Scoring,
    AnomalyScoringPredictionType as Prediction,
)

METHODS = [m.value for m in Scoring]
SPIKES = (150, 333, 470, 560)


@pytest.fixture(scope="module")
def table():
    """Time, a sine wave with four planted spikes, and a cosine."""
    rng = np.random.default_rng(0)
    t = np.arange(600)
    y = np.sin(2 * np.pi * t / 50) + 0.05 * rng.standard_normal(600)
    y[list(SPIKES)] += [3.0, -3.0, 2.5, 3.0]
    return np.column_stack([t * 1e9, y, np.cos(2 * np.pi * t / 50)])


def predad(**kw):
    params = dict(steps=[("flatten", Flatten()), ("ridge", Ridge(alpha=1.0))], lookback_win=20,
                  feature_columns=[1], target_columns=[1], time_column=None,
                  store_lookback_history=True, pred_win=1, observation_window=10,
                  scoring_method="chisquare", scoring_threshold=10)
    params.update(kw)
    return PredAD(**params)


class Passthrough(AnomalyPipeline):
    """Residuals are the target values themselves: the scoring can be checked exactly."""

    _window_includes_current = True

    def _fit_model(self, W, Y):
        return self

    def _residuals(self, W, Y):
        return Y


# ---------------------------------------------------------------------------------------------
# Window transformers


def test_flatten_windows_row_by_row():
    windows = np.arange(24, dtype=float).reshape(2, 3, 4)
    out = Flatten().fit_transform(windows)
    np.testing.assert_array_equal(out, windows.reshape(2, 12))
    picked = Flatten(feature_columns=[3, 1]).transform(windows)
    np.testing.assert_array_equal(picked, windows[:, :, [3, 1]].reshape(2, 6))
    # Every channel in order: the windows are read in place; a selection or another layout is
    # gathered into a block of its own.
    assert np.shares_memory(out, windows)
    for step, X in [(Flatten(feature_columns=[0, 1, 2, 3]), windows),
                    (Flatten(feature_columns=[1, 0, 2, 3]), windows),
                    (Flatten(), np.asfortranarray(windows)), (Flatten(), windows.astype(int))]:
        flat = step.transform(X)
        expected = np.asarray(X, float)[:, :, step.feature_columns or slice(None)].reshape(2, -1)
        np.testing.assert_array_equal(flat, expected)
        assert np.shares_memory(flat, X) == (step.feature_columns == [0, 1, 2, 3])


def test_flatten_cuts_tables_into_windows():
    table = np.arange(12, dtype=float).reshape(6, 2)
    out = Flatten(lookback_win=3, feature_columns=[1]).transform(table)
    np.testing.assert_array_equal(out, [[1, 3, 5], [3, 5, 7], [5, 7, 9], [7, 9, 11]])
    np.testing.assert_array_equal(Flatten().transform(table), table)


def test_difference_flatten():
    windows = np.array([[[1.0, 10.0], [4.0, 20.0], [9.0, 40.0]]])
    np.testing.assert_array_equal(DifferenceFlatten().transform(windows), [[3, 10, 5, 20]])
    with pytest.raises(ValueError, match="at least 2 rows"):
        DifferenceFlatten().transform(np.zeros((2, 1, 3)))


@pytest.mark.parametrize("step,X,match", [
    (Flatten(lookback_win=5), np.zeros((4, 2)), "at least 5 rows"),
    (Flatten(feature_columns=[2]), np.zeros((4, 2)), "outside"),
    (Flatten(feature_columns=["a"]), np.zeros((4, 2)), "positions"),
    (Flatten(lookback_win=0), np.zeros((4, 2)), "at least 1"),
    (Flatten(), np.zeros((2, 2, 2, 2)), "dimensions"),
])
def test_flatten_errors(step, X, match):
    with pytest.raises(ValueError, match=match):
        step.transform(X)


def test_flatten_is_a_scikit_learn_step():
    windows = np.random.default_rng(1).standard_normal((30, 4, 2))
    y = windows[:, -1, 0]
    model = Pipeline([("flatten", Flatten()), ("ridge", Ridge())]).fit(windows, y)
    assert model.predict(windows).shape == (30,)
    assert clone(Flatten(feature_columns=[0])).get_params() == {"feature_columns": [0],
                                                                "lookback_win": None}


def test_stationarizer_differences_a_random_walk():
    rng = np.random.default_rng(2)
    walk = np.cumsum(rng.standard_normal(300))
    table = np.column_stack([walk, rng.standard_normal(300), np.arange(300.0)])
    ds = DataStationarizer(feature_columns=[0, 1], target_columns=[0])
    out = ds.fit_transform(table, y=None)
    assert out.shape == (299, 3) and ds.difference_
    np.testing.assert_allclose(out[:, 0], np.diff(walk))
    np.testing.assert_allclose(out[:, 1], np.diff(table[:, 1]))
    np.testing.assert_array_equal(out[:, 2], table[1:, 2])
    assert ds.transform(table).shape == (299, 3)


def test_stationarizer_keeps_a_stationary_table(table):
    ds = DataStationarizer(feature_columns=[1, 2], target_columns=[1])
    out = ds.fit_transform(table)
    assert not ds.difference_
    np.testing.assert_array_equal(out, table)


def test_stationarizer_errors():
    with pytest.raises(NotFittedError):
        DataStationarizer().transform(np.zeros((5, 2)))
    ds = DataStationarizer().fit(np.random.default_rng(0).standard_normal((20, 2)))
    with pytest.raises(ValueError, match="columns"):
        ds.transform(np.zeros((5, 3)))


# ---------------------------------------------------------------------------------------------
# Prediction-based anomaly pipeline


def test_predad_signature_follows_the_driver_call():
    names = list(inspect.signature(PredAD).parameters)
    assert names == ["steps", "lookback_win", "feature_columns", "target_columns", "time_column",
                     "store_lookback_history", "pred_win", "observation_window",
                     "scoring_method", "scoring_threshold"]


@pytest.mark.parametrize("method", METHODS)
def test_planted_spikes_score_highest_and_are_labelled(table, method):
    model = predad(scoring_method=method, scoring_threshold=10 if method != "qscore" else 5)
    assert model.fit(table) is model
    scores, thresholds = model.anomaly_score(None, prediction_type="batch", return_threshold=True)
    labels = model.predict(None, prediction_type="batch")
    assert scores.shape == thresholds.shape == labels.shape == (580, 1)
    offset = 600 - 580
    top = set(np.argsort(-scores[:, 0])[:len(SPIKES)] + offset)
    assert top == set(SPIKES)
    assert all(labels[s - offset, 0] == -1 for s in SPIKES)
    assert set(np.unique(labels)) <= {-1.0, 1.0}
    np.testing.assert_array_equal(labels[:, 0] == -1, scores[:, 0] > thresholds[:, 0])


def test_a_spike_does_not_mark_the_rows_after_it(table):
    model = predad().fit(table)
    labels = model.predict(None, prediction_type="batch")[:, 0]
    flagged = np.flatnonzero(labels == -1) + 20
    # Each spike sits in the windows of the 20 rows after it; those rows stay mostly normal.
    assert len(flagged) <= 3 * len(SPIKES)


@pytest.mark.parametrize("regressor", [
    [("ridge", Ridge(alpha=1.0))],
    [("scaler", StandardScaler()), ("huber", HuberRegressor(max_iter=500))],
], ids=["ridge", "huber"])
@pytest.mark.parametrize("period", [40, 44, 48])
def test_a_spike_leaves_no_echo_a_season_later(regressor, period):
    # The rows whose windows hold a spike are forecast badly at first; their forecasts must not
    # stand in for their values in later windows, nor may the fit keep the spike's influence:
    # either brings the spike back up to a season after it, beyond the look-back window.  The
    # rows after the spike score as they do in the same series without it.
    rng = np.random.default_rng(2)
    t = np.arange(480)
    clean = np.sin(2 * np.pi * t / period) + 0.05 * rng.standard_normal(480)
    spiked = clean.copy()
    spiked[170] += 5 * clean.std()
    after = slice(171, 171 + period + 30)
    scores = {}
    for name, y in (("clean", clean), ("spiked", spiked)):
        model = predad(steps=[("flatten", Flatten()), *regressor], lookback_win=30,
                       feature_columns=[0], target_columns=[0]).fit(y.reshape(-1, 1))
        s = model.anomaly_score(None, prediction_type="batch", return_threshold=False)[:, 0]
        scores[name] = np.concatenate([np.full(480 - len(s), np.nan), s])
    assert scores["spiked"][170] > 1000
    np.testing.assert_allclose(scores["spiked"][after], scores["clean"][after], atol=2.0)


@pytest.mark.parametrize("steps", [
    [("flatten", Flatten()), ("tree", DecisionTreeRegressor(min_samples_leaf=5, random_state=0))],
    [("flatten", Flatten()), ("boosting", HistGradientBoostingRegressor(random_state=0))],
    [("flatten", DifferenceFlatten()), ("ridge", Ridge(alpha=1.0))],
], ids=["tree", "boosting", "differences"])
def test_forecasts_follow_a_trend_past_the_training_rows(steps):
    # A rising seasonal series: the rows scored lie above every training row.  Trees forecast
    # only levels they were fitted on, and differences carry no level at all; forecasting the
    # change from each window's last row keeps the errors of every later row as small as the
    # training errors, while a spike among them still stands out.
    rng = np.random.default_rng(4)
    t = np.arange(500)
    y = 0.02 * t + np.sin(2 * np.pi * t / 25) + 0.05 * rng.standard_normal(500)
    y[450] += 1.0
    model = predad(steps=steps, lookback_win=25, feature_columns=[0], target_columns=[0])
    model.fit(y[:350].reshape(-1, 1))
    scores, thresholds = model.anomaly_score(y[350:].reshape(-1, 1), prediction_type="sliding")
    labelled = np.flatnonzero(scores[:, 0] > thresholds[:, 0]) + 350
    assert 450 in labelled and len(labelled) <= 5
    assert np.argmax(scores[:, 0]) + 350 == 450
    assert model.relative_to_last_row_


def test_a_tree_keeps_forecasting_the_levels_of_a_series_within_its_range(table):
    # Changes would serve a tree worse here (every turning point of the wave): it learns levels.
    steps = [("flatten", Flatten()),
             ("tree", DecisionTreeRegressor(min_samples_leaf=5, random_state=0))]
    model = predad(steps=steps).fit(table)
    assert not model.relative_to_last_row_
    labels = model.predict(None, prediction_type="batch")[:, 0]
    labelled = set(np.flatnonzero(labels == -1) + 20)
    assert set(SPIKES) <= labelled and len(labelled) <= len(SPIKES) + 2


@pytest.fixture(scope="module")
def sunspots():
    import statsmodels.api as sm
    return sm.datasets.sunspots.load_pandas().data["SUNACTIVITY"].to_numpy().astype(float)


LINEAR_STEPS = {
    "huber": [("scaler", StandardScaler()), ("huber", HuberRegressor(max_iter=500))],
    "ridge": [("ridge", Ridge(alpha=1.0))],
}


@pytest.mark.parametrize("start", [60, 132, 200, 250])
@pytest.mark.parametrize("regressor", LINEAR_STEPS.values(), ids=LINEAR_STEPS.keys())
def test_every_row_of_a_level_shift_stands_out(sunspots, regressor, start):
    # A linear regressor forecasts as well from levels as from changes.  Were it to learn
    # changes, each forecast would start from the last (shifted) row, and only the first row of
    # the shift would stand out.
    y = sunspots.copy()
    y[start:start + 6] += 3 * y.std()
    model = predad(steps=[("flatten", Flatten()), *regressor], lookback_win=12,
                   feature_columns=[0], target_columns=[0]).fit(y.reshape(-1, 1))
    scores = model.anomaly_score(None, prediction_type="batch", return_threshold=False)[:, 0]
    assert np.all(scores[start - 12:start - 6] > 10)
    assert not model.relative_to_last_row_


# Spikes of 5 standard deviations (down, or down and up) and a level shift of 3 over 6 rows.
PLANTED_SUNSPOTS = {
    "early shift": ({197: -5, 263: -5}, 135),
    "late shift": ({115: -5, 190: -5}, 276),
    "spike up": ({176: -5, 241: 5}, 135),
}
# The steepest clean rises of sunspots: 1777-78 and 1956-58, the largest cycle on record.
STEEP_RISES = {77, 78, 256, 257, 258}


@pytest.mark.parametrize("case", PLANTED_SUNSPOTS.values(), ids=PLANTED_SUNSPOTS.keys())
@pytest.mark.parametrize("regressor", LINEAR_STEPS.values(), ids=LINEAR_STEPS.keys())
def test_forecasts_after_a_steep_clean_rise_are_not_labelled(sunspots, regressor, case):
    # The forecast errors of sunspots are heavy-tailed: the steep rises of its cycles sit at 4.7-6
    # robust standard deviations of the errors of the training rows.  Replaced by their forecasts
    # in the windows after them, they pulled the forecasts of the next rows 60-100 below the
    # series, and up to five clean rows after them (among 79-91 and 289-291) were labelled beside
    # the planted ones.  Only the rises themselves may be.
    spikes, shift = case
    y = sunspots.copy()
    for row, size in spikes.items():
        y[row] += size * sunspots.std()
    shifted = range(shift, shift + 6)
    y[shifted] += 3 * sunspots.std()
    model = predad(steps=[("flatten", Flatten()), *regressor], lookback_win=12,
                   feature_columns=[0], target_columns=[0]).fit(y.reshape(-1, 1))
    labels = model.predict(None, prediction_type="batch")[:, 0]
    labelled = set(np.flatnonzero(labels == -1) + 12)
    planted = set(spikes) | set(shifted)
    assert planted <= labelled
    assert labelled - planted <= STEEP_RISES


@pytest.mark.parametrize("row", [60, 150, 200])
@pytest.mark.parametrize("regressor", LINEAR_STEPS.values(), ids=LINEAR_STEPS.keys())
def test_a_smaller_spike_before_the_steep_rises_is_labelled_alone(sunspots, regressor, row):
    # Measured again, the training rows are repaired at the cut of every calibrated repair: their
    # own tail-widened scale, widened by the held-out errors' tail factor.  At their own widened
    # scale alone, huber with the spike at row 60 still replaced the 1778 rise and labelled the
    # rows after it (87, 88).
    y = sunspots.copy()
    y[row] += 3 * sunspots.std()
    model = predad(steps=[("flatten", Flatten()), *regressor], lookback_win=12,
                   feature_columns=[0], target_columns=[0]).fit(y.reshape(-1, 1))
    labels = model.predict(None, prediction_type="batch")[:, 0]
    labelled = set(np.flatnonzero(labels == -1) + 12)
    assert row in labelled
    assert labelled - {row} <= STEEP_RISES


class RecordingRidge(Ridge):
    """Ridge that records the targets of its fits."""

    targets = []

    def fit(self, X, y, sample_weight=None):
        RecordingRidge.targets.append(np.asarray(y).copy())
        return super().fit(X, y, sample_weight)


def test_a_series_within_its_range_never_fits_changes(table):
    # The trial of change forecasts costs two more fits: a series whose recent rows keep to the
    # range of the earlier ones does not need it.  The wave's levels swing between -1 and 1; its
    # changes from one row to the next stay within 0.2.
    RecordingRidge.targets = []
    predad(steps=[("flatten", Flatten()), ("ridge", RecordingRidge())]).fit(table)
    spreads = [np.std(y) for y in RecordingRidge.targets]
    assert len(spreads) <= 4 and min(spreads) > 0.5


def test_the_final_fit_keeps_the_choice_of_the_calibration_fit():
    # A trending series: the change forecasts are tried once, on the calibration's windows.
    rng = np.random.default_rng(4)
    t = np.arange(500)
    y = 0.02 * t + np.sin(2 * np.pi * t / 25) + 0.05 * rng.standard_normal(500)
    steps = [("flatten", Flatten()), ("tree", DecisionTreeRegressor(min_samples_leaf=5,
                                                                    random_state=0))]
    model = predad(steps=steps, lookback_win=25, feature_columns=[0], target_columns=[0])
    fits = []
    original = DecisionTreeRegressor.fit

    def recording_fit(self, X, y, *args, **kwargs):
        fits.append(len(X))
        return original(self, X, y, *args, **kwargs)

    DecisionTreeRegressor.fit = recording_fit
    try:
        model.fit(y.reshape(-1, 1))
    finally:
        DecisionTreeRegressor.fit = original
    assert model.relative_to_last_row_
    # Two trial fits on four fifths of the calibration's windows; then the calibration fit and
    # the final one, each perhaps again without its out-of-line rows.  Trying both again for the
    # final fit would fit twice more on the calibration's windows.
    calibration = (500 - 25) * 4 // 5
    assert fits.count(calibration * 4 // 5) == 2
    assert fits.count(calibration) == 1


@pytest.mark.parametrize("prediction_type,expected", [
    ("recent", 10), ("sliding", 100), ("batch", 100), ("training", 100),
    (Prediction.RECENT.value, 10), (Prediction.SLIDING, 100), ("SLIDING", 100),
])
def test_prediction_types_choose_the_scored_rows(table, prediction_type, expected):
    model = predad().fit(table[:500])
    scores, thresholds = model.anomaly_score(table[500:], prediction_type=prediction_type)
    assert len(scores) == len(thresholds) == expected
    assert len(model.predict(table[500:], prediction_type=prediction_type)) == expected


def test_recent_scores_are_the_tail_of_the_sliding_ones(table):
    model = predad().fit(table[:500])
    sliding, _ = model.anomaly_score(table[500:], prediction_type="sliding")
    recent, _ = model.anomaly_score(table[500:], prediction_type="recent")
    np.testing.assert_allclose(recent, sliding[-10:])


def test_history_lets_the_first_new_rows_be_scored(table):
    with_history = predad().fit(table[:500])
    without = predad(store_lookback_history=False).fit(table[:500])
    assert len(with_history.anomaly_score(table[500:], prediction_type="sliding")[0]) == 100
    assert len(without.anomaly_score(table[500:], prediction_type="sliding")[0]) == 80
    # One new row, as in a stream split with one test row.
    assert with_history.anomaly_score(table[599:], prediction_type="recent")[0].shape == (1, 1)
    assert without.anomaly_score(table[599:], prediction_type="recent")[0].shape == (0, 1)


def test_contextual_scoring_returns_training_and_new_rows(table):
    model = predad(scoring_method=Scoring.CONTEXTUAL_ANOMALY.value).fit(table[:500])
    scores, _ = model.anomaly_score(table[500:], prediction_type="recent")
    assert len(scores) == 480 + 100
    for prediction_type in ("batch", "training"):
        assert len(model.anomaly_score(None, prediction_type=prediction_type)[0]) == 480


def test_without_thresholds_only_scores_are_returned(table):
    model = predad().fit(table[:300])
    scores = model.anomaly_score(table[300:], prediction_type="sliding", return_threshold=False)
    assert isinstance(scores, np.ndarray) and scores.shape == (300, 1)


def test_several_targets_give_one_column_each(table):
    model = predad(feature_columns=[1, 2], target_columns=[1, 2]).fit(table)
    scores, thresholds = model.anomaly_score(table[:50], prediction_type="sliding")
    assert scores.shape == thresholds.shape == (50, 2)
    assert model.predict(table[:50], prediction_type="sliding").shape == (50, 2)


def test_scoring_matches_its_definitions(table):
    """Chi-square is the squared robust z of the residual; IID its Gaussian tail surprise; the
    q-score the squared distance outside the quartile box."""
    model = Passthrough(lookback_win=1, feature_columns=[1], target_columns=[1],
                        scoring_method="chisquare").fit(table)
    calibration = table[480:, 1]  # the held-out fifth
    center = np.median(calibration)
    scale = 1.4826 * np.median(np.abs(calibration - center))
    chi, thr = model.anomaly_score(None, prediction_type="batch")
    np.testing.assert_allclose(chi[:, 0], ((table[:, 1] - center) / scale) ** 2, rtol=1e-9)
    assert np.all(thr == 10)
    model.set_anomaly_scoring_params(scoring_method=Scoring.IID.value, scoring_threshold=3)
    iid, thr = model.anomaly_score(None, prediction_type="batch")
    expected = -stats.chi2.logsf(chi[:, 0], 1) / np.log(10)
    np.testing.assert_allclose(iid[:, 0], expected, rtol=1e-6, atol=1e-9)
    assert np.all(thr == 3)
    model.set_anomaly_scoring_params(scoring_method="qscore")
    q, _ = model.anomaly_score(None, prediction_type="batch")
    q1, q3 = np.percentile(calibration, [25, 75])
    x = table[:, 1]
    # Distance outside the box in robust standard deviations (box width / 1.349), squared: on
    # the chi-square scale, so that the same threshold labels the same outliers.
    boxes = np.maximum(0, np.maximum((x - q3) / (q3 - q1), (q1 - x) / (q3 - q1)))
    np.testing.assert_allclose(q[:, 0], (1.349 * boxes) ** 2, rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("method", ["chisquare", "qscore"])
@pytest.mark.parametrize("spread", [1e-3, 1.0, 1e4])
def test_default_threshold_labels_clear_outliers_on_any_scale(method, spread):
    # Residuals of any spread: 6 standard deviations out is an anomaly at the default
    # threshold, 2 is not.
    rng = np.random.default_rng(5)
    values = spread * rng.standard_normal(1000)
    values[[300, 600]] = spread * np.array([6.0, -6.0])
    values[[400, 700]] = spread * np.array([2.0, -2.0])
    model = Passthrough(lookback_win=1, feature_columns=[0], target_columns=[0],
                        scoring_method=method).fit(values.reshape(-1, 1))
    labels = model.predict(None, prediction_type="batch")[:, 0]
    assert (labels[[300, 600]] == -1).all()
    assert (labels[[400, 700]] == 1).all()


def test_sliding_window_scores_against_the_recent_past():
    # A level shift: the plain chi-square flags every row after it, the sliding windows only
    # the first ones, because the recent rows become the reference.
    rng = np.random.default_rng(3)
    series = np.r_[rng.normal(0, 1, 300), rng.normal(30, 1, 100)].reshape(-1, 1)
    base = dict(lookback_win=1, scoring_threshold=10, observation_window=10)
    plain = Passthrough(scoring_method="chisquare", **base).fit(series[:250])
    sliding = Passthrough(scoring_method="sliding_window", **base).fit(series[:250])
    adaptive = Passthrough(scoring_method="adaptive_sliding_window", **base).fit(series[:250])
    new = series[250:]
    n_plain = int((plain.predict(new, prediction_type="sliding") == -1).sum())
    n_sliding = int((sliding.predict(new, prediction_type="sliding") == -1).sum())
    n_adaptive = int((adaptive.predict(new, prediction_type="sliding") == -1).sum())
    assert n_plain >= 99
    assert 1 <= n_sliding <= 12
    assert 1 <= n_adaptive < n_plain


def test_one_sided_residuals_count_only_high_values():
    class OneSided(Passthrough):
        _one_sided_residuals = True

    series = np.r_[np.random.default_rng(4).normal(0, 1, 200), -50.0, 50.0].reshape(-1, 1)
    for method in METHODS:
        model = OneSided(lookback_win=1, scoring_method=method).fit(series[:200])
        scores, _ = model.anomaly_score(series[200:], prediction_type="sliding")
        low, high = scores[-2, 0], scores[-1, 0]  # contextual scores carry the training rows too
        assert low < 1.0 < high, method


@pytest.mark.parametrize("method", ["chisquare", "qscore"])
def test_one_sided_scores_keep_the_rank_of_every_row(method):
    # Detector scores: rows below the calibration centre are not anomalous, yet their scores
    # must still order them (no shared floor); the scores above it are the usual ones.
    class OneSided(Passthrough):
        _one_sided_residuals = True

    series = np.random.default_rng(6).normal(0, 1, 500).reshape(-1, 1)
    model = OneSided(lookback_win=1, scoring_method=method).fit(series)
    scores = model.anomaly_score(None, prediction_type="batch", return_threshold=False)[:, 0]
    order = np.argsort(series[:, 0])
    assert np.all(np.diff(scores[order]) >= 0)
    assert len(np.unique(scores)) == len(scores)
    two_sided = Passthrough(lookback_win=1, scoring_method=method).fit(series)
    plain = two_sided.anomaly_score(None, prediction_type="batch", return_threshold=False)[:, 0]
    high = scores > 0
    np.testing.assert_allclose(scores[high], plain[high], rtol=1e-12)
    labels = model.predict(None, prediction_type="batch")[:, 0]
    assert (labels[~high] == 1).all()


class HeavyTailed(Passthrough):
    """Residuals taken as heavy-tailed, as forecast errors are: the scale covers their tail."""

    _heavy_tailed_residuals = True


def heavy_tailed_residuals(rows=2000, seed=7):
    """Student-t residuals (4 degrees of freedom) with four far-out rows of either sign."""
    values = np.random.default_rng(seed).standard_t(4, rows)
    values[[300, 900, 1500, 1900]] = [15.0, -15.0, 15.0, -15.0]
    return values.reshape(-1, 1)


@pytest.mark.parametrize("method", ["chisquare", "iid", "qscore"])
def test_heavy_tailed_residuals_are_scored_against_their_tail(method):
    # A robust scale of normal residuals covers only the bulk of heavy-tailed ones: at the
    # default thresholds it labelled 1.3-2.7% of these clean rows, a normal's share being 0.16%.
    series = heavy_tailed_residuals()
    threshold = {"iid": 3}.get(method, 10)
    model = HeavyTailed(lookback_win=1, scoring_method=method,
                        scoring_threshold=threshold).fit(series)
    labels = model.predict(None, prediction_type="batch")[:, 0]
    far = [300, 900, 1500, 1900]
    assert (labels[far] == -1).all()
    assert np.mean(np.delete(labels, far) == -1) < 0.011
    assert model.tail_factor_[0] > 1.15


def test_rows_out_of_line_in_the_held_out_rows_do_not_widen_the_scale():
    # A level shift filling a tenth of the held-out rows is an anomaly, not the residuals' tail:
    # the scale stays that of normal residuals, and every shifted row stands out.
    series = np.random.default_rng(8).normal(0, 1, 500)
    series[440:450] += 8.0
    model = HeavyTailed(lookback_win=1).fit(series.reshape(-1, 1))
    assert model.tail_factor_[0] < 1.15
    labels = model.predict(None, prediction_type="batch")[:, 0]
    assert (labels[440:450] == -1).all()


def test_a_short_held_out_block_does_not_widen_the_scale():
    # Sixty rows of normal residuals hold out twelve: their 95th percentile is about their
    # largest, which widened the scale of 11 of these 30 series, by up to 1.57 times.
    factors = [HeavyTailed(lookback_win=1).fit(
        np.random.default_rng(seed).normal(0, 1, (60, 1))).tail_factor_[0] for seed in range(30)]
    assert factors == [1.0] * 30


@pytest.mark.parametrize("sign", [-1.0, 1.0], ids=["down", "up"])
def test_spikes_among_the_held_out_rows_are_labelled(sign):
    # Three of the four spikes lie in the held-out fifth of the windows and the fourth just
    # before it, so every held-out window holds one.  Forecast from those windows alone, the
    # held-out errors carried each spike into the rows after it: the scale grew from 13 to 49-61
    # and no spike stood out.  The windows before and inside the held-out block are now repaired
    # as scoring repairs them.
    values = np.array(monthly_series.airline(), dtype=float)
    spikes = [113, 120, 129, 136]
    values[spikes] += sign * np.ptp(values) / 5
    model = predad(lookback_win=25, feature_columns=[0], target_columns=[0])
    model.fit(values.reshape(-1, 1))
    labels = model.predict(None, prediction_type="batch")[:, 0]
    assert list(np.flatnonzero(labels == -1) + 25) == spikes


def noisy_season(rows=200, seed=0):
    """A yearly wave of monthly rows with noise of a fifth of its amplitude."""
    t = np.arange(rows)
    return np.sin(2 * np.pi * t / 12) + 0.2 * np.random.default_rng(seed).standard_normal(rows)


@pytest.mark.parametrize("regressor", [
    DecisionTreeRegressor(random_state=0),
    RandomForestRegressor(n_estimators=20, random_state=0),
    Ridge(alpha=1.0),
], ids=["tree", "forest", "ridge"])
def test_a_short_training_series_is_calibrated_on_rows_the_steps_did_not_see(regressor):
    # 45 training rows make 33 windows, too few to hold a block out: calibrated on the errors of
    # the rows they were fitted on, a tree (scale 0) labelled every new clean row, a forest
    # 29% and ridge 12%.
    y = noisy_season()
    model = predad(steps=[("flatten", Flatten()), ("model", clone(regressor))], lookback_win=12,
                   feature_columns=[0], target_columns=[0])
    model.fit(y[:45].reshape(-1, 1))
    labels = model.predict(y[45:].reshape(-1, 1), prediction_type="sliding")[:, 0]
    assert np.mean(labels == -1) <= 0.02


def test_a_short_training_series_keeps_the_fit_on_every_window():
    # The out-of-fold calibration fits the steps once per block; the pipeline keeps the fit on
    # every window, whose training rows a full-depth tree reproduces exactly.
    model = predad(steps=[("flatten", Flatten()), ("tree", DecisionTreeRegressor(random_state=0))],
                   lookback_win=12, feature_columns=[0], target_columns=[0])
    model.fit(noisy_season()[:45].reshape(-1, 1))
    assert model.scale_[0] > 0.1
    np.testing.assert_allclose(model.train_residuals_, 0.0, atol=1e-12)


def test_clean_forecast_errors_of_a_real_series_are_not_labelled():
    # Monthly CO2 forecast from the year before each row: the forecast errors are heavier-tailed
    # than normal, and the robust scale of their bulk labelled two clean rows (313 and 474, at
    # 3.3 robust standard deviations).  Only the months filled forward over a gap in the readings
    # (rows 71-73) and the row after them may stand out.
    model = predad(steps=[("flatten", Flatten()), *LINEAR_STEPS["huber"]], lookback_win=12,
                   feature_columns=[0], target_columns=[0])
    model.fit(monthly_series.co2().reshape(-1, 1))
    labels = model.predict(None, prediction_type="batch")[:, 0]
    labelled = set(np.flatnonzero(labels == -1) + 12)
    assert labelled <= {71, 72, 73, 74}


@pytest.mark.parametrize("kwargs,call,match", [
    ({}, lambda m, X: m.anomaly_score(None, prediction_type="recent"), "X is required"),
    ({}, lambda m, X: m.anomaly_score(X, prediction_type="yesterday"), "prediction type"),
    ({"scoring_method": "median"}, lambda m, X: m.anomaly_score(X), "scoring method"),
    ({}, lambda m, X: m.anomaly_score(X[:, :2]), "columns"),
    ({}, lambda m, X: m.set_anomaly_scoring_params(scoring_method="nope"), "scoring method"),
])
def test_scoring_errors(table, kwargs, call, match):
    model = predad(**kwargs).fit(table[:200])
    with pytest.raises(ValueError, match=match):
        call(model, table[200:260])


@pytest.mark.parametrize("kwargs,X,match", [
    ({"lookback_win": 30}, np.zeros((31, 3)), "at least 32 rows"),
    ({"feature_columns": [5]}, np.zeros((100, 3)), "outside"),
    ({"target_columns": ["y"]}, np.zeros((100, 3)), "positions"),
    ({"lookback_win": 2.5}, np.zeros((100, 3)), "whole number"),
    ({"steps": []}, np.zeros((100, 3)), "steps"),
])
def test_fit_errors(kwargs, X, match):
    with pytest.raises(ValueError, match=match):
        predad(**kwargs).fit(X)


def test_unfitted_pipeline_refuses_to_score(table):
    with pytest.raises(NotFittedError):
        predad().anomaly_score(table)


def test_lookback_accepts_whole_floats_and_auto(table):
    assert predad(lookback_win=20.0).fit(table).lookback_ == 20
    assert predad(lookback_win="auto").fit(table).lookback_ == 1


def test_pickle_and_clone_keep_the_behaviour(table):
    model = predad().fit(table[:500])
    scores, _ = model.anomaly_score(table[500:], prediction_type="sliding")
    again = pickle.loads(pickle.dumps(model))
    np.testing.assert_allclose(again.anomaly_score(table[500:], prediction_type="sliding")[0],
                               scores)
    fresh = clone(model)
    assert not hasattr(fresh, "train_residuals_")
    assert fresh.get_params()["lookback_win"] == 20


def test_refit_forgets_the_earlier_calibration(table):
    model = predad()
    model.fit(table * 1000)
    model.fit(table)
    np.testing.assert_allclose(model.scale_, predad().fit(table).scale_)


def test_steps_given_are_left_unfitted(table):
    steps = [("flatten", Flatten()), ("ridge", Ridge())]
    predad(steps=steps).fit(table)
    assert not hasattr(steps[1][1], "coef_")


# ---------------------------------------------------------------------------------------------
# Ensemble and forecaster


def test_deepad_scores_are_the_members_mean(table):
    members = [predad(), predad(steps=[("flatten", Flatten()), ("ridge", Ridge(alpha=10.0))])]
    ensemble = DeepAD(steps=members, observation_window=5, scoring_method="chisquare",
                      scoring_threshold=10)
    assert ensemble.steps is members and ensemble.steps[0] is members[0]
    ensemble.fit(table[:500])
    assert members[0].observation_window == 5
    scores, thresholds = ensemble.anomaly_score(X=table[500:], prediction_type="recent",
                                                return_threshold=True)
    own = [m.anomaly_score(table[500:], prediction_type="recent")[0] for m in members]
    np.testing.assert_allclose(scores, (own[0] + own[1]) / 2)
    assert scores.shape == (5, 1) and np.all(thresholds == 10)
    labels = ensemble.predict(table[500:], prediction_type="recent")
    np.testing.assert_array_equal(labels == -1, scores > thresholds)


class FixedScoresMember:
    """A stand-in ensemble member whose scores of any rows are given (one column, threshold 10)."""

    def __init__(self, scores, scale=None, unseen=True):
        self.scores = np.asarray(scores, dtype=float).reshape(-1, 1)
        if scale is not None:
            self.scale_ = np.array([scale], dtype=float)
            self.calibrated_on_unseen_rows_ = unseen

    def set_anomaly_scoring_params(self, **params):
        pass

    def fit(self, X):
        return self

    def anomaly_score(self, X=None, prediction_type="recent", return_threshold=True):
        return self.scores, np.full_like(self.scores, 10.0)


@pytest.mark.parametrize("members, expected", [
    # One member's runaway score neither labels the second row nor lifts the first.
    ([[1, 50], [2, 3], [3, 4], [4, 5]], [2, 4]),
    # A row every member finds out of line stays labelled.
    ([[40, 1], [30, 1], [20, 1], [10, 1]], [20, 1]),
    # Three members or fewer: their plain mean (one of three may see a level shift alone).
    ([[1, 50], [2, 3], [3, 4]], [2, 19]),
    ([[1, 50], [3, 4]], [2, 27]),
    # Members aligned on their most recent rows; a NaN score is kept.
    ([[9, 1, 2, 60], [np.nan, 3, 4], [5, 6, 7], [8, 4, 10]], [np.nan, 3, 7]),
])
def test_deepad_leaves_out_each_rows_largest_member_score(members, expected):
    ensemble = DeepAD(steps=[FixedScoresMember(m) for m in members]).fit(None)
    scores, thresholds = ensemble.anomaly_score(X=None, prediction_type="batch")
    np.testing.assert_allclose(scores[:, 0], expected)
    assert scores.shape == thresholds.shape and np.all(thresholds == 10)
    labels = ensemble.predict(X=None, prediction_type="batch")
    np.testing.assert_array_equal(labels[:, 0] == -1, np.asarray(expected) > 10)


@pytest.mark.parametrize("X, scales, unseen, expected", [
    # Scoring the training rows: a member erring more than twice as much as the best is left out.
    (None, [1.0, 1.5, 5.0], [True] * 3, 19.0),
    # New rows keep every member: how the members rank on them was not measured.
    (np.zeros((1, 1)), [1.0, 1.5, 5.0], [True] * 3, 13.0),
    # A member calibrated on the rows it was fitted on tells nothing of its errors on others.
    (None, [1.0, 1.5, 5.0], [True, False, True], 13.0),
])
def test_deepad_scores_its_training_rows_with_the_members_near_the_best(X, scales, unseen,
                                                                        expected):
    members = [FixedScoresMember([s], scale, u)
               for s, scale, u in zip([20, 18, 1], scales, unseen)]
    ensemble = DeepAD(steps=members).fit(None)
    scores, _ = ensemble.anomaly_score(X=X, prediction_type="batch")
    np.testing.assert_allclose(scores[:, 0], [expected])


def test_deepad_lookback_and_empty_members(table):
    ensemble = DeepAD(steps=[predad(), predad()])
    assert ensemble.lookback_win == 20
    ensemble.lookback_win = 7
    assert [m.lookback_win for m in ensemble.steps] == [7, 7]
    with pytest.raises(ValueError, match="at least one PredAD"):
        DeepAD(steps=[], observation_window=10, scoring_method="chisquare",
               scoring_threshold=10).fit(table)
    assert DeepAD(steps=[]).lookback_win is None


class RecordingMember:
    """A stand-in ensemble member that records the thread it is fitted on and the thread
    counts of the numeric libraries it sees there."""

    def __init__(self, fail=False):
        self.fail = fail

    def set_anomaly_scoring_params(self, **params):
        self.params = params

    def fit(self, X):
        from threadpoolctl import threadpool_info

        self.thread = threading.get_ident()
        self.pools = [(p["filepath"], p["num_threads"]) for p in threadpool_info()]
        time.sleep(0.05)  # long enough for the members' fits to overlap
        if self.fail:
            raise RuntimeError("member could not be fitted")
        return self


def library_threads():
    from threadpoolctl import threadpool_info

    return sorted((p["filepath"], p["num_threads"]) for p in threadpool_info())


def test_deepad_fits_members_side_by_side_each_on_one_library_thread(table):
    before = library_threads()
    members = [RecordingMember() for _ in range(3)]
    DeepAD(steps=members).fit(table)
    assert len({m.thread for m in members}) >= 2
    assert threading.get_ident() not in {m.thread for m in members}
    for m in members:
        assert m.pools and {n for _, n in m.pools} == {1}, m.pools
        assert m.params["scoring_method"] is not None
    assert library_threads() == before  # every limit lifted afterwards


def test_deepad_member_listed_twice_is_fitted_in_turn(table):
    member = RecordingMember()
    DeepAD(steps=[member, member]).fit(table)
    assert member.thread == threading.get_ident()


def test_deepad_member_failure_is_raised(table):
    with pytest.raises(RuntimeError, match="could not be fitted"):
        DeepAD(steps=[RecordingMember(), RecordingMember(fail=True), RecordingMember()]).fit(table)


def test_forecaster_forecasts_a_sine_wave():
    t = np.arange(400)
    table = np.column_stack([t.astype(float), np.sin(2 * np.pi * t / 40)])
    model = Forecaster(steps=[("flatten", Flatten()), ("ridge", Ridge(alpha=1e-3))],
                       feature_columns=[1], target_columns=[1], time_column=0, id_column=None,
                       lookback_win=10, pred_win=1, store_lookback_history=True, scoring=None)
    forecasts = model.fit(table[:300]).predict(table[300:])
    assert forecasts.shape == (100, 1)
    assert np.max(np.abs(forecasts[:, 0] - table[300:, 1])) < 0.05
    three_ahead = Forecaster(steps=[("flatten", Flatten()), ("ridge", Ridge(alpha=1e-3))],
                             feature_columns=[1], target_columns=[1], lookback_win=10, pred_win=3)
    assert three_ahead.fit(table[:300]).predict(table[300:]).shape == (100 - 12, 1)
