"""Look-back estimates and the search for forecasting pipelines, as the run driver calls them."""
import math

import numpy as np
import pandas as pd
import pytest

import monthly_series

from tessil_ts_libs.deps.brenk.time_series.pipeline import Forecaster, PredAD
from tessil_ts_libs.deps.brenk.time_series.utils.lookback import intelligent_lookback_window
from tessil_ts_libs.deps.brenk.time_series.utils.tsp_pipeline_collection import (
    generate_tsp_models,
)
from tessil_ts_libs.deps.brenk.time_series.utils.types import TSPDAGType

APPROACHES = ["aic", "bic", "t-stat", "cv", "model-cv", "multi-stat"]


@pytest.fixture(scope="module")
def frame():
    """A time column, a sine wave of period 25, an AR(2) series and a constant."""
    rng = np.random.default_rng(0)
    n = 800
    t = np.arange(n)
    ar = np.zeros(n)
    for i in range(2, n):
        ar[i] = 0.6 * ar[i - 1] - 0.3 * ar[i - 2] + rng.standard_normal()
    return pd.DataFrame({
        "Time": pd.date_range("2021-01-01", periods=n, freq="min"),
        "wave": np.sin(2 * np.pi * t / 25) + 0.1 * rng.standard_normal(n),
        "ar": ar,
        "flat": np.ones(n),
    })


@pytest.mark.parametrize("approach", APPROACHES)
def test_estimates_are_whole_numbers_within_the_cap(frame, approach):
    for target in ([1], [2]):
        value = intelligent_lookback_window(frame.values, feature_columns=[1, 2],
                                            target_columns=target, approach=approach,
                                            max_lookback=50)
        assert isinstance(value, int) and 1 <= value <= 50
        capped = intelligent_lookback_window(frame.values, feature_columns=[1, 2],
                                             target_columns=target, approach=approach,
                                             max_lookback=3)
        assert 1 <= capped <= 3


@pytest.mark.parametrize("approach", APPROACHES)
def test_a_constant_target_has_no_estimate(frame, approach):
    value = intelligent_lookback_window(frame.values, feature_columns=[3], target_columns=[3],
                                        approach=approach, max_lookback=50)
    assert math.isnan(value)


def test_estimates_follow_the_data(frame):
    # The sine wave's cycle is found; the AR(2) series needs a short window.
    assert intelligent_lookback_window(frame.values, feature_columns=[1], target_columns=[1],
                                       approach="multi-stat", max_lookback=50) == 25
    for approach in ("aic", "bic"):
        assert intelligent_lookback_window(frame.values, feature_columns=[2],
                                           target_columns=[2], approach=approach,
                                           max_lookback=50) <= 4
    driver_max = np.nanmax([intelligent_lookback_window(frame.values, feature_columns=[1, 2],
                                                        target_columns=[1], approach=a,
                                                        max_lookback=50) for a in APPROACHES])
    assert 1 <= driver_max <= 50


@pytest.mark.parametrize("rows,signs", [
    # About 40 rows apart: they once passed for autocorrelation at those lags and more than
    # tripled the look-back.
    (np.linspace(394, 523, 4).astype(int), [1, -1, 1, -1]),
    # The last on a seasonal peak near the end: its neighbours' mean, put in its place, fell
    # 0.9 ppm short, enough to make lag 25 significant and double the look-back.
    ([408, 441, 480, 518], [-1, -1, 1, 1]),
])
@pytest.mark.parametrize("approach", APPROACHES)
def test_a_few_spikes_leave_the_estimate_as_it_was(approach, rows, signs):
    # Spikes a fifth of the range high in the last quarter of monthly CO2.
    clean = np.asarray(monthly_series.co2(), dtype=float)
    spiked = clean.copy()
    spiked[rows] += np.ptp(clean) / 5 * np.array(signs)
    estimates = [intelligent_lookback_window(y.reshape(-1, 1), approach=approach,
                                             max_lookback=50) for y in (clean, spiked)]
    assert estimates[1] == estimates[0]


@pytest.mark.parametrize("kwargs,match", [
    ({"approach": "guess"}, "Unknown look-back approach 'guess'"),
    ({"approach": "aic", "max_lookback": 0}, "max_lookback"),
    ({"approach": "aic", "target_columns": [9]}, "outside"),
])
def test_lookback_errors(frame, kwargs, match):
    with pytest.raises(ValueError, match=match):
        intelligent_lookback_window(frame.values, **{"feature_columns": [1], **kwargs})


def test_short_series_have_no_estimate():
    assert math.isnan(intelligent_lookback_window(np.arange(6.0).reshape(-1, 1),
                                                  approach="aic", max_lookback=50))


# ---------------------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def training(frame):
    table = frame.copy()
    table["Time"] = table["Time"].astype("datetime64[ns]").astype("int64").astype(float)
    return table.values[:400]


def search(X, **kw):
    params = dict(X=X, feature_columns=[1, 2], target_columns=[1], lookback_win=10, pred_win=1,
                  dag_type=TSPDAGType.BENCHMARK_ML, total_execution_time=240,
                  execution_type="single_node_random_search", store_lookback_history=True,
                  num_estimators=5, n_jobs=1)
    params.update(kw)
    return generate_tsp_models(**params)


@pytest.mark.parametrize("dag", list(TSPDAGType))
def test_search_returns_best_and_all_ranked(training, dag):
    best, explored = search(training, dag_type=dag, n_jobs=2)
    assert len(explored) >= 2 and 1 <= len(best) <= 5
    scores = [s for _, s in best]
    assert scores == sorted(scores, reverse=True)
    assert all(np.isfinite(scores))
    assert best[0][1] == max(s for _, s in explored if np.isfinite(s))
    for pipeline, _ in explored:
        assert isinstance(pipeline, Forecaster)
        assert pipeline.steps[0][0] == "flatten" and len(pipeline.steps) >= 2
    # A candidate's steps build a working anomaly pipeline.
    model = PredAD(steps=best[0][0].steps, lookback_win=10, feature_columns=[1, 2],
                   target_columns=[1], time_column=None, store_lookback_history=True, pred_win=1,
                   observation_window=10, scoring_method="chisquare", scoring_threshold=10)
    scores, thresholds = model.fit(training).anomaly_score(X=training[-30:],
                                                           prediction_type="recent",
                                                           return_threshold=True)
    assert scores.shape == thresholds.shape == (10, 1)


def test_search_accepts_dag_values_and_keeps_the_requested_number(training):
    best, explored = search(training, dag_type="ext_ml", num_estimators=2)
    assert len(best) == 2 and len(explored) == 6


def test_an_exhausted_time_budget_leaves_candidates_unfinished(training):
    best, explored = search(training, total_execution_time=1e-9)
    assert best == [] and len(explored) == 3
    assert all(np.isnan(s) for _, s in explored)


def test_a_failing_candidate_scores_nan(training):
    # A missing value: the linear candidate fails on it, the trees take it.
    X = training.copy()
    X[50, 2] = np.nan
    best, explored = search(X)
    scores = {type(p.steps[-1][1]).__name__: s for p, s in explored}
    assert np.isnan(scores["Ridge"]) and len(best) == 2
    assert all(np.isfinite(s) for _, s in best)


def test_when_every_candidate_fails_the_search_says_why(training):
    # Too few rows for the look-back window: the reason, once, with the candidates it stopped.
    with pytest.raises(RuntimeError) as failure:
        search(training[:12], lookback_win=11)
    message = str(failure.value)
    assert message.startswith("No candidate pipeline could be trained: Training needs at least "
                              "12 rows for a look-back window of 11")
    assert message.count("Training needs") == 1
    for name in ("ridge", "decision_tree", "gradient_boosting"):
        assert name in message


@pytest.mark.parametrize("kwargs,match", [
    ({"dag_type": "quantum"}, "Unknown dag_type"),
    ({"execution_type": "cluster"}, "execution_type"),
    ({"total_execution_time": 0}, "positive"),
])
def test_search_errors(training, kwargs, match):
    with pytest.raises(ValueError, match=match):
        search(training, **kwargs)
