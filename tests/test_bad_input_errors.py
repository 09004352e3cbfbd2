"""Malformed values reach the caller as numpy's or the library's own errors, never as a binding
internal message, and size arithmetic on huge values is refused instead of wrapping."""
import numpy as np
import pandas as pd
import pytest

from tessil_ts_libs.deps.brenk.anomaly_detection.algorithms.bagout import Bagout
from tessil_ts_libs.deps.brenk.anomaly_detection.calibrated_rarity_score import (
    CalibratedRarityScore2Prob,
    VanillaAnomalyScore2Prob,
)
from tessil_ts_libs.deps.brenk.preprocessing.sturdy_precision_net import SturdyPrecisionNet
from tessil_ts_libs.deps.brenk.preprocessing.ts_transformer import Flatten
from tessil_ts_libs.deps.brenk.time_series.models.trailing_level import TrailingLevelModel
from tessil_ts_libs.deps.brenk.time_series.models.triple_smoother import TripleSmoother
from tessil_ts_libs.deps.brenk.time_series.utils.lookback import intelligent_lookback_window

TEXT = np.array([["a"], ["b"], ["c"]])
OBJECTS = np.array([[object()], [object()]], dtype=object)
NET = SturdyPrecisionNet(pho=0.1, lambda_=0.1)


def fitted_bagout():
    X = np.random.default_rng(0).normal(size=(80, 3))
    return Bagout().fit(X), X


CASES = {
    "trailing level predict, text": lambda: TrailingLevelModel().fit(np.ones((5, 1))).predict(TEXT),
    "trailing level predict, objects":
        lambda: TrailingLevelModel().fit(np.ones((5, 1))).predict(OBJECTS),
    "triple smoother fit, text": lambda: TripleSmoother(season_len=2).fit(np.array(["a"] * 10)),
    "calibrated transform, text":
        lambda: CalibratedRarityScore2Prob().fit(np.arange(10.0)).transform(np.array(["a", "b"])),
    "vanilla transform, categorical": lambda: VanillaAnomalyScore2Prob().fit(
        np.arange(10.0)).transform(pd.Categorical(["x", "y"])),
    "soft threshold, text value": lambda: NET._soft_threshold(np.ones(3), "x"),
    "soft threshold, text data": lambda: NET._soft_threshold(np.array(["a"]), 1.0),
    "bagout per-sample error, text y": lambda: (lambda m, X: m._get_per_sample_bagout_error(
        0, X[:, 1:], np.array(["a"] * len(X))))(*fitted_bagout()),
    "flatten, text lookback": lambda: Flatten(lookback_win="x").fit_transform(np.ones((5, 2))),
    "lookback, text cap": lambda: intelligent_lookback_window(np.ones((30, 1)), max_lookback="x"),
}


@pytest.mark.parametrize("call", CASES.values(), ids=CASES.keys())
def test_bad_values_raise_the_conversion_error_not_an_internal_one(call):
    with pytest.raises((ValueError, TypeError)) as info:
        call()
    text = str(info.value)
    assert "Internal error" not in text and "Unable to cast" not in text, text


@pytest.mark.parametrize("call, match", [
    (lambda: Flatten(lookback_win="x").fit_transform(np.ones((5, 2))), "lookback_win.*'x'"),
    (lambda: intelligent_lookback_window(np.ones((30, 1)), max_lookback="x"),
     "max_lookback.*'x'"),
], ids=["lookback_win", "max_lookback"])
def test_messages_name_the_parameter_and_the_value(call, match):
    with pytest.raises(TypeError, match=match):
        call()


def test_window_lengths_beyond_any_table_are_compared_not_cast():
    for lookback in (1e300, float("inf"), 2**63):
        with pytest.raises(ValueError, match="Need at least"):
            Flatten(lookback_win=lookback).fit_transform(np.ones((5, 2)))
    X = np.sin(np.arange(400) / 5.0)[:, None] + 0.01 * np.random.default_rng(0).normal(size=(400, 1))
    expected = intelligent_lookback_window(X, max_lookback=10**6)
    assert intelligent_lookback_window(X, max_lookback=1e300) == expected


def runner_job(values, **settings):
    from tessil_ts_libs.deps.brenk.time_series.series_outlier_runner import series_outlier_runner
    from tessil_ts_libs.deps.brenk.time_series.utils import types as T
    frame = pd.DataFrame({"Time": pd.date_range("2020", periods=len(values), freq="h"),
                          "a": values[:, 0], "b": values[:, 1]})
    kwargs = dict(feature_columns=["a", "b"], target_columns=["a"], time_column="Time",
                  dag_type=T.TSPDAGType.STATS, lookback_win=5,
                  execution_mode=T.AnomalyExecutionModeType.BATCH,
                  prediction_type=T.AnomalyScoringPredictionType.BATCH)
    kwargs.update(settings)
    return series_outlier_runner(frame, **kwargs)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # the values overflow on purpose
def test_job_whose_scores_are_all_non_finite_ends_with_an_error():
    from tessil_ts_libs.deps.brenk.time_series.utils.types import (
        AnomalyAlgorithmType, ReconstructADAlgorithmType,
    )
    values = 1e300 * np.random.default_rng(0).uniform(0.5, 1, size=(300, 2))
    # The convolutional reconstruction standardises the raw windows, whose squares overflow.
    result = runner_job(values, algorithm_type=AnomalyAlgorithmType.RECONSTRUCTAD,
                        anomaly_estimator=ReconstructADAlgorithmType.CNN)
    assert "NaN or infinite" in result["error"]
    assert result["result"] == "na"


@pytest.mark.parametrize("setting, shown", [
    ({"n_jobs": "x"}, "n_jobs must be an integer, got 'x'"),
    ({"dag_type": None}, "Unknown dag_type None"),
])
def test_runner_messages_show_the_setting_as_given(setting, shown):
    result = runner_job(np.random.default_rng(0).normal(size=(200, 2)), **setting)
    assert shown in result["error"]
    assert "Unable to cast" not in result["error"]
