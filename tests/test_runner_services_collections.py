"""The window-, relationship- and reconstruction-based pipeline collections, used the way the
run driver uses them: built, look-back set, fitted, labelled, re-scored and summarised; and
whole window and relationship jobs on real series."""
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, clone
from sklearn.ensemble import IsolationForest

from tessil_ts_libs.deps.brenk.anomaly_detection.algorithms.NMT_anomaly import NMT_anomaly
from tessil_ts_libs.deps.brenk.time_series import series_outlier_runner as sor
from tessil_ts_libs.deps.brenk.time_series.utils.reconstructad_pipeline_collection import (
    ConvAutoencoder, get_reconstructad_anomaly_estimator,
)
from tessil_ts_libs.deps.brenk.time_series.utils.relationshipad_pipeline_collection import (
    get_relationshipad_anomaly_estimator,
)
from tessil_ts_libs.deps.brenk.time_series.utils.types import (
    AnomalyScoringAlgorithmType as Scoring,
    ReconstructADAlgorithmType as Reconstruct,
    RelationshipADAlgorithmType as Relationship,
    WindowADAlgorithmType as Window,
)
from tessil_ts_libs.deps.brenk.time_series.utils.windowad_pipeline_collection import (
    WindowEnsembleDetector, get_windowad_anomaly_estimator,
)

SPIKES = (150, 333, 470, 560)


@pytest.fixture(scope="module")
def table():
    """Feature columns only, as the runners pass them: a noisy sine with spikes, a cosine."""
    rng = np.random.default_rng(0)
    t = np.arange(600)
    y = np.sin(2 * np.pi * t / 50) + 0.05 * rng.standard_normal(600)
    y[list(SPIKES)] += [3.0, -3.0, 2.5, 3.0]
    return np.column_stack([y, np.cos(2 * np.pi * t / 50) + 0.05 * rng.standard_normal(600)])


def run(pipeline, X, lookback, prediction_type="batch", method="chisquare", threshold=10):
    """The runners' sequence of calls."""
    pipeline.lookback_win = lookback
    pipeline.fit(X)
    scored = None if prediction_type == "batch" else X
    labels = pipeline.predict(scored, prediction_type=prediction_type)
    pipeline.set_anomaly_scoring_params(scoring_method=method, scoring_threshold=threshold)
    scores, thresholds = pipeline.anomaly_score(scored, return_threshold=True,
                                                prediction_type=prediction_type)
    return labels, scores, thresholds


def assert_spikes_top(scores, labels, rows):
    offset = rows - len(scores)
    assert set(np.argsort(-scores[:, 0])[:len(SPIKES)] + offset) == set(SPIKES)
    assert all(labels[s - offset, 0] == -1 for s in SPIKES)


def window_pipeline(estimator, lookback):
    return get_windowad_anomaly_estimator(anomaly_estimator=estimator, lookback_win=lookback,
                                          target_columns=[0], time_column=0,
                                          scoring_method="chisquare", observation_window=10,
                                          scoring_threshold=10)


@pytest.mark.parametrize("estimator", [m.value for m in Window])
@pytest.mark.parametrize("lookback", [1, 10])
def test_window_pipelines_find_the_spikes(table, estimator, lookback):
    pipeline = window_pipeline(estimator, lookback)
    names = [name for name, _ in pipeline.steps]
    assert names[0] == "shape_and_level" and "flatten" in names
    labels, scores, thresholds = run(pipeline, table, lookback)
    assert scores.shape == thresholds.shape == labels.shape == (600 - lookback + 1, 1)
    assert_spikes_top(scores, labels, 600)


def test_window_pipeline_scores_new_rows(table):
    pipeline = window_pipeline(Window.ISOLATION_FOREST.value, 5)
    labels, scores, _ = run(pipeline, table[:400], 5, prediction_type="sliding")
    assert scores.shape == (400, 1)
    recent = pipeline.anomaly_score(table[400:], prediction_type="recent")[0]
    assert recent.shape == (10, 1)


def test_window_ensemble_combines_its_members(table):
    detector = WindowEnsembleDetector().fit(table)
    assert [name for name, _ in detector.detectors_] == [
        "isolation_forest", "nearest_neighbor", "gaussian_distance"]
    scores = detector.score_samples(table)
    assert scores.shape == (600,)
    assert set(np.argsort(scores)[:4]) == set(SPIKES)


def test_unknown_window_estimators_are_named():
    with pytest.raises(ValueError, match="one_class_svm"):
        get_windowad_anomaly_estimator(anomaly_estimator="one_class_svm")


@pytest.mark.parametrize("make", [
    lambda **kw: get_windowad_anomaly_estimator(**kw),
    lambda **kw: get_relationshipad_anomaly_estimator(feature_columns=[0, 1], **kw),
], ids=["window", "relationship"])
@pytest.mark.parametrize("name, value, error", [
    ("lookback_win", [5], TypeError),
    ("observation_window", object(), TypeError),
    ("scoring_threshold", None, TypeError),
    ("lookback_win", 2**63, ValueError),
    ("target_columns", [2**63], ValueError),
], ids=["lookback-list", "window-object", "threshold-none", "lookback-huge", "target-huge"])
def test_collections_name_settings_they_cannot_take(table, make, name, value, error):
    with pytest.raises(error, match=name):
        make(**{"lookback_win": 5, name: value}).fit(table)


def test_other_estimator_values_get_the_default_models():
    # A job hands every family its window estimator unless told otherwise.
    default = Window.ISOLATION_FOREST.value
    relationship = get_relationshipad_anomaly_estimator(anomaly_estimator=default)
    assert type(relationship.steps[-1][1]).__name__ == "SparseGaussianRelations"
    reconstruction = get_reconstructad_anomaly_estimator(anomaly_estimator=default)
    assert isinstance(reconstruction.steps[-1][1], NMT_anomaly)


# ---------------------------------------------------------------------------------------------


def relationship_pipeline(lookback):
    return get_relationshipad_anomaly_estimator(
        feature_columns=["a", "b"], anomaly_estimator=Relationship.GMM_L1.value,
        lookback_win=lookback, target_columns=[0], time_column=0,
        scoring_method=Scoring.IID.value, observation_window=10, scoring_threshold=10)


@pytest.mark.parametrize("lookback", [1, 10])
def test_relationship_pipeline_finds_the_spikes(table, lookback):
    pipeline = relationship_pipeline(lookback)
    assert pipeline.feature_columns == ["a", "b"]
    positions = [0, 1]
    pipeline.steps[0][1].feature_columns = positions
    pipeline.feature_columns = positions
    labels, scores, _ = run(pipeline, table, lookback, method=Scoring.IID.value, threshold=5)
    assert scores.shape == (600 - lookback + 1, 1)
    assert_spikes_top(scores, labels, 600)


def test_relationship_pipeline_needs_positions_and_two_values(table):
    with pytest.raises(ValueError, match="positions"):
        relationship_pipeline(1).fit(table)
    single = relationship_pipeline(1)
    single.feature_columns = [0]
    with pytest.raises(ValueError, match="at least two values"):
        single.fit(table[:, :1])


# ---------------------------------------------------------------------------------------------


def reconstruction_pipeline(estimator, lookback, **kw):
    return get_reconstructad_anomaly_estimator(
        feature_columns=[0, 1], anomaly_estimator=estimator, lookback_win=lookback,
        target_columns=[0], time_column=0, scoring_method="chisquare", observation_window=10,
        scoring_threshold=10, store_lookback_history=True, **kw)


@pytest.mark.parametrize("estimator", [m.value for m in Reconstruct])
def test_reconstruction_pipelines_find_the_spikes(table, estimator):
    pipeline = reconstruction_pipeline(estimator, 10)
    assert len(pipeline.steps) >= 2
    if isinstance(pipeline.steps[-1][1], NMT_anomaly):
        positions = [0, 1]
        pipeline.steps[0][1].feature_columns = positions
        pipeline.feature_columns = positions
    labels, scores, thresholds = run(pipeline, table, 10)
    assert scores.shape == (591, 1)
    assert_spikes_top(scores, labels, 600)
    # The runner shows the second step as text once scoring is done.
    pipeline.steps[1] = (pipeline.steps[1][0], pipeline.steps[1][1].__str__())
    assert isinstance(pipeline.steps[1][1], str)


def test_only_the_dnn_pipeline_ends_in_the_encoder_decoder():
    assert isinstance(reconstruction_pipeline(Reconstruct.DNN_AE.value, 10).steps[-1][1],
                      NMT_anomaly)
    assert isinstance(reconstruction_pipeline(Reconstruct.CNN.value, 10).steps[-1][1],
                      ConvAutoencoder)


@pytest.mark.parametrize("lookback, columns", [(None, [0, 1]), (1, [0])],
                         ids=["no-lookback", "one-value-windows"])
def test_cnn_rejects_windows_it_cannot_encode(table, lookback, columns):
    pipeline = get_reconstructad_anomaly_estimator(
        feature_columns=columns, anomaly_estimator="cnn", lookback_win=lookback,
        target_columns=[0])
    with pytest.raises(ValueError, match="cannot be read as windows"):
        pipeline.fit(table[:, columns])


@pytest.mark.parametrize("lookback", [2, 3, 4])
def test_cnn_adapts_its_kernel_to_short_lookbacks(table, lookback):
    # Windows shorter than the kernel (5 rows) are encoded by runs as long as the window.
    pipeline = reconstruction_pipeline(Reconstruct.CNN.value, lookback)
    labels, scores, _ = run(pipeline, table, lookback)
    assert pipeline.model_.steps[-1][1].filters_.shape[1] == min(5, lookback) * 2
    assert_spikes_top(scores, labels, 600)


def test_reconstruction_errors_follow_the_targets(table):
    pipeline = get_reconstructad_anomaly_estimator(feature_columns=[0, 1],
                                                   anomaly_estimator="cnn", lookback_win=8,
                                                   target_columns=[0, 1])
    scores, thresholds = pipeline.fit(table).anomaly_score(table[:40], prediction_type="sliding")
    assert scores.shape == thresholds.shape == (40, 2)


def test_encoder_decoder_reconstructs_normal_windows():
    rng = np.random.default_rng(1)
    t = np.arange(400)
    windows = np.lib.stride_tricks.sliding_window_view(np.sin(t / 5), 12)
    model = NMT_anomaly(max_iter=300).fit(windows)
    rebuilt = model.predict(windows)
    assert rebuilt.shape == windows.shape
    assert np.mean((rebuilt - windows) ** 2) < 0.05 * np.var(windows)
    odd = windows[:5] + rng.normal(0, 1.0, windows[:5].shape)
    assert model.score_samples(odd).mean() < model.score_samples(windows[:5]).mean()
    again = pickle.loads(pickle.dumps(model))
    np.testing.assert_allclose(again.predict(windows[:3]), rebuilt[:3])
    assert clone(model).get_params()["max_iter"] == 300


def test_encoder_decoder_trains_further_on_windows_it_has_not_seen():
    # The model kept after calibration learns the held-out windows from its weights, with the
    # standardisation of its fit: windows of a new amplitude come back closer (0.68 -> 0.40 in
    # mean squared standardised error), those it learned first stay well reproduced.
    t = np.arange(3000)
    windows = np.lib.stride_tricks.sliding_window_view(
        np.sin(t / 5) * np.where(t < 2400, 1.0, 1.8), 12)
    model = NMT_anomaly().fit(windows[:2380])
    new, seen = windows[2420:], windows[:2380]
    before = -model.score_samples(new).mean()
    params = model.network_.get_params()
    model._train_further(windows, 10)
    assert -model.score_samples(new).mean() < 0.7 * before
    assert -model.score_samples(seen).mean() < 0.05
    assert model.network_.get_params() == params


def test_collection_pipelines_pickle_after_fitting(table):
    pipeline = window_pipeline("nearest_neighbor", 4)
    pipeline.fit(table)
    again = pickle.loads(pickle.dumps(pipeline))
    np.testing.assert_allclose(again.anomaly_score(table[:50], prediction_type="sliding")[0],
                               pipeline.anomaly_score(table[:50], prediction_type="sliding")[0])



class RecordingForest(BaseEstimator):
    """A small isolation forest that notes how many windows each of its fits learns from."""

    fitted_on = []

    def fit(self, X, y=None):
        RecordingForest.fitted_on.append(len(X))
        self.forest_ = IsolationForest(random_state=0).fit(X)
        return self

    def score_samples(self, X):
        return self.forest_.score_samples(X)


@pytest.mark.parametrize("family", ["window", "relationship"])
def test_long_series_fit_the_detector_once_and_still_find_spikes(family, monkeypatch):
    # Calibrating on out-of-fold scores fitted a clone per fold and then the final detector: six
    # fits made long jobs 3 to 7 times slower than a single fit, and held five copies of the
    # windows.  A long series has windows to spare: one fold is held out of the single fit.
    rows, spikes = 12_000, (3_000, 7_500, 11_000)
    rng = np.random.default_rng(1)
    t = np.arange(rows)
    X = np.column_stack([np.sin(2 * np.pi * t / 40), np.cos(2 * np.pi * t / 40)])
    X = X + 0.05 * rng.standard_normal(X.shape)
    X[list(spikes), 0] += 2.0
    if family == "window":
        pipeline = window_pipeline("isolation_forest", 5)
        pipeline.steps = pipeline.steps[:-1] + [("forest", RecordingForest())]
    else:
        pipeline = get_relationshipad_anomaly_estimator(feature_columns=[0, 1], lookback_win=5,
                                                        target_columns=[0], time_column=None)
    monkeypatch.setattr(RecordingForest, "fitted_on", [])
    labels, scores, _ = run(pipeline, X, 5)
    if family == "window":
        (fitted,) = RecordingForest.fitted_on
        assert 0.6 * (rows - 4) <= fitted < rows - 4
    offset = rows - len(scores)
    assert set(np.argsort(-scores[:, 0])[:len(spikes)] + offset) == set(spikes)
    if family == "window":
        assert all(labels[s - offset, 0] == -1 for s in spikes)
        assert np.mean(labels == -1) <= 0.01


def test_costly_models_learn_from_bounded_samples():
    from sklearn.covariance import MinCovDet

    from tessil_ts_libs.deps.brenk.time_series.utils.relationshipad_pipeline_collection import (
        SparseGaussianRelations,
    )
    from tessil_ts_libs.deps.brenk.time_series.utils.windowad_pipeline_collection import (
        NearestWindowDistance, RowSample,
    )

    X = np.random.default_rng(5).standard_normal((300, 10))
    sampled = RowSample(estimator=MinCovDet(random_state=0), max_rows=120).fit(X)
    assert len(sampled.estimator_.support_) == 120
    assert sampled.score_samples(X).shape == (300,)
    nearest = NearestWindowDistance(max_reference=50).fit(X)
    assert nearest.index_.n_samples_fit_ == 50
    relations = SparseGaussianRelations(max_features=4).fit(X)
    assert relations.precision_.shape == (4, 4)
    far = X[:2].copy()
    far[0, -1] = 25.0  # among the modelled (last) values
    far[1, 0] = 25.0   # outside them
    distances = relations.mahalanobis(far)
    assert distances[0] > 50 > distances[1]
    with pytest.raises(ValueError, match="10 columns"):
        relations.mahalanobis(X[:, :4])


# ---------------------------------------------------------------------------------------------
# Window and relationship jobs on real series

# Monthly mean air temperatures at Nottingham (degrees Fahrenheit), 1920-1939: a clean
# seasonal series without anomalies.
NOTTINGHAM = [
    40.6, 40.8, 44.4, 46.7, 54.1, 58.5, 57.7, 56.4, 54.3, 50.5, 42.9, 39.8,
    44.2, 39.8, 45.1, 47.0, 54.1, 58.7, 66.3, 59.9, 57.0, 54.2, 39.7, 42.8,
    37.5, 38.7, 39.5, 42.1, 55.7, 57.8, 56.8, 54.3, 54.3, 47.1, 41.8, 41.7,
    41.8, 40.1, 42.9, 45.8, 49.2, 52.7, 64.2, 59.6, 54.4, 49.2, 36.3, 37.6,
    39.3, 37.5, 38.3, 45.5, 53.2, 57.7, 60.8, 58.2, 56.4, 49.8, 44.4, 43.6,
    40.0, 40.5, 40.8, 45.1, 53.8, 59.4, 63.5, 61.0, 53.0, 50.0, 38.1, 36.3,
    39.2, 43.4, 43.4, 48.9, 50.6, 56.8, 62.5, 62.0, 57.5, 46.7, 41.6, 39.8,
    39.4, 38.5, 45.3, 47.1, 51.7, 55.0, 60.4, 60.5, 54.7, 50.3, 42.3, 35.2,
    40.8, 41.1, 42.8, 47.3, 50.9, 56.4, 62.2, 60.5, 55.4, 50.2, 43.0, 37.3,
    34.8, 31.3, 41.0, 43.9, 53.1, 56.9, 62.5, 60.3, 59.8, 49.2, 42.9, 41.9,
    41.6, 37.1, 41.2, 46.9, 51.2, 60.4, 60.1, 61.6, 57.0, 50.9, 43.0, 38.8,
    37.1, 38.4, 38.4, 46.5, 53.5, 58.4, 60.6, 58.2, 53.8, 46.6, 45.5, 40.6,
    42.4, 38.4, 40.3, 44.6, 50.9, 57.0, 62.1, 63.5, 56.3, 47.3, 43.6, 41.8,
    36.2, 39.3, 44.5, 48.7, 54.2, 60.8, 65.5, 64.9, 60.1, 50.2, 42.1, 35.8,
    39.4, 38.2, 40.4, 46.9, 53.4, 59.6, 66.5, 60.4, 59.2, 51.2, 42.8, 45.8,
    40.0, 42.6, 43.5, 47.1, 50.0, 60.5, 64.6, 64.0, 56.8, 48.6, 44.2, 36.4,
    37.3, 35.0, 44.0, 43.9, 52.7, 58.6, 60.0, 61.1, 58.1, 49.6, 41.6, 41.3,
    40.8, 41.0, 38.4, 47.4, 54.1, 58.6, 61.4, 61.8, 56.3, 50.9, 41.4, 37.1,
    42.1, 41.2, 47.3, 46.6, 52.4, 59.0, 59.6, 60.4, 57.0, 50.7, 47.8, 39.2,
    39.4, 40.9, 42.4, 47.8, 52.4, 58.0, 60.7, 61.8, 58.2, 46.7, 46.6, 37.8,
]


def monthly_table(values, start):
    return pd.DataFrame({
        "Time": pd.date_range(start, periods=len(values), freq="MS").strftime("%Y-%m-%d %H:%M:%S"),
        "value": np.asarray(values, dtype=float)})


@pytest.fixture(scope="module")
def nottingham():
    return monthly_table(NOTTINGHAM, "1920-01-01")


@pytest.fixture(scope="module")
def co2():
    import statsmodels.api as sm
    weekly = sm.datasets.co2.load_pandas().data["co2"]
    return monthly_table(weekly.resample("MS").mean().ffill().to_numpy(), "1958-03-01")


MODES = {
    # 30% of the rows scored one by one after training on the rest, as a stream would be.
    "stream": dict(execution_mode=sor.AnomalyExecutionModeType.STREAM, train_test_split_ratio=0.3,
                   prediction_type=sor.AnomalyScoringPredictionType.SLIDING),
    "batch": dict(execution_mode=sor.AnomalyExecutionModeType.BATCH,
                  prediction_type=sor.AnomalyScoringPredictionType.BATCH),
}


def job(table, family=sor.AnomalyAlgorithmType.WINDOWAD, mode="stream", **settings):
    """A job at default settings; returns the scores and labels of the scored rows."""
    out = sor.series_outlier_runner(table, feature_columns=["value"], target_columns=["value"],
                                    time_column="Time", algorithm_type=family,
                                    **{**MODES[mode], **settings})
    assert "error" not in out, out.get("error")
    scores = np.array([e["value"]["anomaly_score"][0] for e in out["result"]])
    labels = np.array([e["value"].get("anomaly_label", [1])[0] for e in out["result"]])
    return scores, labels


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("estimator", [Window.ISOLATION_FOREST, Window.ELLIPTIC_ENVELOPE],
                         ids=lambda e: e.name)
@pytest.mark.parametrize("series", ["nottingham", "co2"])
def test_window_jobs_rank_the_rows_of_clean_series_without_flooding(request, series, estimator,
                                                                     mode):
    # The detector used to be calibrated on its own training windows (or on minima over a few
    # held-out ones), and the windows of a trending series leave the training levels: clean
    # series had up to every scored row labelled, or one score for every row.
    scores, labels = job(request.getfixturevalue(series), mode=mode, anomaly_estimator=estimator)
    assert np.all(np.isfinite(scores))
    assert len(np.unique(scores)) >= 0.99 * len(scores)
    assert np.mean(labels == -1) <= 0.02


def test_window_job_labels_a_spike_among_the_streamed_rows():
    values = np.array(NOTTINGHAM)
    values[200] += 25.0  # about three standard deviations of the series
    scores, labels = job(monthly_table(values, "1920-01-01"), lookback_win=12)
    spike = 200 - (240 - len(scores))
    assert np.argmax(scores) == spike
    assert labels[spike] == -1 and np.sum(labels == -1) <= 3


@pytest.mark.parametrize("scale", [1e150, 1e200, 1e300])
@pytest.mark.parametrize("family, settings", [
    (sor.AnomalyAlgorithmType.WINDOWAD, {}),
    (sor.AnomalyAlgorithmType.RELATIONSHIPAD, {"scoring_method": Scoring.IID}),
], ids=["window", "relationship"])
def test_huge_values_still_give_varied_scores(nottingham, family, settings, scale):
    # The detectors cast to float32 and the covariances squared the values: every score came
    # out 0.0 (or one value) without a word.
    table = nottingham.assign(value=nottingham["value"] * scale)
    scores, _ = job(table, family, mode="batch", lookback_win=12, **settings)
    assert np.all(np.isfinite(scores))
    assert len(np.unique(scores)) >= 0.9 * len(scores)


def test_trending_window_levels_beyond_the_training_range_are_left_to_the_shapes():
    from tessil_ts_libs.deps.brenk.time_series.utils.windowad_pipeline_collection import (
        ShapeAndLevel,
    )

    rising = np.arange(40.0).reshape(-1, 4, 1)  # ten windows of four rows, each 4 higher
    step = ShapeAndLevel().fit(rising)
    # Held at the top of the range, every window of a trending stream looked like the most
    # extreme training window; at the median level they differ by their shapes alone.
    middle = np.median(rising.mean(axis=1))
    for beyond in (rising + 400.0, rising - 400.0):
        shaped = step.transform(beyond)
        assert shaped.shape == (10, 5, 1)
        np.testing.assert_allclose(shaped[:, 0], step.transform(np.full((1, 4, 1), middle))[:, 0]
                                   .repeat(10, 0))
        np.testing.assert_allclose(shaped[:, 1:], step.transform(rising)[:, 1:])
    np.testing.assert_array_less(step.transform(rising[:1])[:, 0], step.transform(rising[-1:])[:, 0])


def test_untrending_window_levels_are_held_in_the_training_range():
    from tessil_ts_libs.deps.brenk.time_series.utils.windowad_pipeline_collection import (
        ShapeAndLevel,
    )

    # Levels that swing without a trend: one beyond their range is news, held at its edge.
    swinging = (np.arange(40.0) % 4 + 10.0 * (np.arange(40) // 4 % 2)).reshape(-1, 4, 1)
    step = ShapeAndLevel().fit(swinging)
    top = swinging[1:2]
    np.testing.assert_allclose(step.transform(top + 400.0), step.transform(top))


def test_window_job_labels_spikes_on_a_short_series_with_a_level_shift():
    # A fifth of the windows of this 100-row series hold a planted row: their scores widened the
    # calibration until the spikes, with a window's whole score on every row it holds, sat just
    # below the cut (z 3.1 and 3.0 against 3.16) and nothing was labelled.
    import statsmodels.api as sm

    values = sm.datasets.nile.load_pandas().data["volume"].to_numpy().astype(float)
    spread = values.std()
    spikes, shift = [60, 82], np.arange(40, 46)
    values[spikes] -= 5 * spread
    values[shift] += 3 * spread
    _, labels = job(monthly_table(values, "1871-01-01"), mode="batch", lookback_win=5)
    labelled = np.flatnonzero(labels == -1) + len(values) - len(labels)
    assert set(spikes) <= set(labelled)
    assert set(labelled) <= set(spikes) | set(shift)


def test_window_job_leaves_clean_rows_that_share_windows_with_spikes(co2):
    # Spikes of a fifth of the range a few weeks apart, at the command line's default look-back
    # (over two years here): every window holding a clean row between them held a spike too,
    # and 7% of the clean streamed rows took the spikes' scores.
    values = co2["value"].to_numpy().copy()
    spikes = [419, 434, 462, 499]
    values[spikes] += np.ptp(values) / 5 * np.array([-1.0, 1.0, -1.0, -1.0])
    _, labels = job(monthly_table(values, "1958-03-01"), train_test_split_ratio=0.7)
    labelled = np.flatnonzero(labels == -1) + len(values) - len(labels)
    assert set(spikes) <= set(labelled)
    assert len(set(labelled) - set(spikes)) <= 0.05 * (len(labels) - len(spikes))


@pytest.mark.parametrize("spikes, signs", [
    ([404, 437, 470, 503], [1.0, -1.0, -1.0, 1.0]),
    ([410, 446, 478, 517], [-1.0, 1.0, 1.0, -1.0]),
])
def test_window_job_labels_spikes_that_are_one_of_many_values_of_their_windows(co2, spikes, signs):
    # At the automatic look-back (over two years of months) a spike is one of 27 values of each
    # window that holds it.  The isolation forest splits on one value at a time, so it picked
    # the spike's too seldom: streamed at 0.3, none of these spikes of a fifth of the range
    # was labelled.
    values = co2["value"].to_numpy().copy()
    values[spikes] += np.ptp(values) / 5 * np.array(signs)
    _, labels = job(monthly_table(values, "1958-03-01"))
    labelled = np.flatnonzero(labels == -1) + len(values) - len(labels)
    assert len(set(spikes) & set(labelled)) >= 3
    assert len(set(labelled) - set(spikes)) <= 0.05 * (len(labels) - len(spikes))


@pytest.mark.parametrize("start, sign", [(179, 1.0), (300, 1.0), (420, 1.0), (300, -1.0)])
def test_window_pipeline_labels_a_level_shift_filling_half_its_windows(co2, start, sign):
    # A window holding the whole six-row block of a year's window is half shifted.  Its rows
    # were blamed by their distance from the upper median, a shifted value for a shift up: the
    # clean half took the window's score, and none of the shifted rows was labelled.
    values = co2["value"].to_numpy().copy()
    shift = np.arange(start, start + 6)
    values[shift] += sign * 3 * values.std()
    pipeline = get_windowad_anomaly_estimator(lookback_win=12)
    labels, _, _ = run(pipeline, values[:, None], 12)
    labelled = set(np.flatnonzero(labels[:, 0] == -1) + len(values) - len(labels))
    assert set(shift) <= labelled
    assert len(labelled - set(shift)) <= 2


def test_shape_outline_sets_a_spike_apart_in_every_window_that_holds_it():
    from tessil_ts_libs.deps.brenk.time_series.utils.windowad_pipeline_collection import (
        ShapeAndLevel,
        ShapeOutline,
    )

    rows = np.arange(400.0)
    values = np.sin(2 * np.pi * rows / 12) + 0.01 * rows
    values[300] += 4.0
    windows = np.lib.stride_tricks.sliding_window_view(values, 12)[:, :, None]
    shaped = ShapeAndLevel().fit(windows[:250]).transform(windows)
    outline = ShapeOutline(n_components=3).fit(shaped[:250])
    out = outline.transform(shaped)
    # The level, three components and the distance from them.
    assert out.shape == (len(windows), 5)
    np.testing.assert_allclose(out[:, 0], shaped[:, 0, 0])
    holding = np.arange(300 - 11, 301)
    others = np.setdiff1d(np.arange(len(windows)), holding)
    assert out[holding, -1].min() > 3 * out[others, -1].max()
    # Windows of one row have no shape: their levels alone.
    single = ShapeOutline().fit(shaped[:, :1])
    np.testing.assert_allclose(single.transform(shaped[:5, :1]), shaped[:5, 0])
    with pytest.raises(ValueError, match="12 rows"):
        outline.transform(shaped[:, :12])


def test_window_job_labels_spikes_into_the_cycles_of_a_batch(sunspots):
    # A year's window holds most of a sunspot cycle, whose values span far more than the
    # spikes stand out by: those of five standard deviations down, scored 1.2 and 2.1 against
    # a cut of 10, were left unlabelled.
    values = sunspots.copy()
    spikes = [115, 190]
    values[spikes] -= 5 * np.std(sunspots)
    _, labels = job(monthly_table(values, "1700-01-01"), mode="batch", lookback_win=12)
    assert set(np.flatnonzero(labels == -1) + len(values) - len(labels)) == set(spikes)


@pytest.mark.parametrize("split", [0.7, 0.5])
def test_window_jobs_trained_on_the_start_of_a_trending_series_do_not_flood(co2, split):
    # Trained on CO2's first years, the later windows all lay above the training levels and 16%
    # of the streamed rows were labelled at the command line's default split.
    _, labels = job(co2, lookback_win=13, train_test_split_ratio=split)
    assert np.mean(labels == -1) <= 0.05


@pytest.mark.parametrize("mode", MODES)
def test_reconstruction_jobs_do_not_flood_a_trending_series(co2, mode):
    # The model reproduced windows at the levels it was trained on: the streamed windows of a
    # rising series lie above them, and 61% of CO2's streamed rows were labelled.
    scores, labels = job(co2, sor.AnomalyAlgorithmType.RECONSTRUCTAD, mode=mode, lookback_win=12)
    assert np.all(np.isfinite(scores))
    assert np.mean(labels == -1) <= 0.05


def test_reconstruction_job_labels_a_spike_on_a_trending_series(co2):
    table = co2.copy()
    row = len(table) - 60
    table.loc[row, "value"] += 7.0  # about six times the month-to-month spread
    scores, labels = job(table, sor.AnomalyAlgorithmType.RECONSTRUCTAD, lookback_win=12)
    spike = row - (len(table) - len(scores))
    assert labels[spike] == -1 and np.mean(labels == -1) <= 0.05


@pytest.fixture(scope="module")
def nile():
    import statsmodels.api as sm
    return sm.datasets.nile.load_pandas().data["volume"].to_numpy().astype(float)


@pytest.fixture(scope="module")
def sunspots():
    import statsmodels.api as sm
    return sm.datasets.sunspots.load_pandas().data["SUNACTIVITY"].to_numpy().astype(float)


@pytest.mark.parametrize("year", [1956, 1957, 1958, 1959])
def test_reconstruction_job_labels_a_spike_into_a_record_peak(sunspots, year):
    # The record cycle of the 1950s peaks far above every cycle up to 1915, the rows a stream
    # job trains on.  Fitted on so few windows in a single step a pass, the network brought the
    # peaks back far too low: the clean rows there scored z of about 8, and a spike of five
    # standard deviations down into the 1957 peak, z -2.8, was left unlabelled.
    values = sunspots.copy()
    row = year - 1700
    values[row] -= 5.0 * np.std(sunspots)
    table = pd.DataFrame({
        "Time": pd.date_range("1700-01-01", periods=len(values), freq="YS").strftime(
            "%Y-%m-%d %H:%M:%S"),
        "value": values})
    scores, labels = job(table, sor.AnomalyAlgorithmType.RECONSTRUCTAD, lookback_win=12)
    assert labels[row - (len(values) - len(scores))] == -1


def level_shift_ranked_above(nile, start, sign):
    """Share of (shifted, clean) row pairs in which the shifted row scores higher, for six rows
    of the Nile series from `start` moved by three standard deviations, scored in batch mode."""
    values = nile.copy()
    shifted = np.arange(start, start + 6)
    values[shifted] += sign * 3.0 * np.std(nile)
    scores, _ = job(monthly_table(values, "1871-01-01"), sor.AnomalyAlgorithmType.RECONSTRUCTAD,
                    mode="batch", lookback_win=5)
    inside = np.isin(np.arange(len(values) - len(scores), len(values)), shifted)
    return np.mean(scores[inside][:, None] > scores[~inside][None, :])


@pytest.mark.parametrize("start", [30, 55])
@pytest.mark.parametrize("sign", [1.0, -1.0], ids=["up", "down"])
def test_reconstruction_job_scores_a_level_shift_longer_than_its_windows(nile, start, sign):
    # Windows taken relative to their own level hid every row of a shift but its first and
    # last: the windows inside it looked normal (scores 0.02-0.23 against a clean median of 0.6).
    assert level_shift_ranked_above(nile, start, sign) >= 0.9


@pytest.mark.parametrize("sign", [1.0, -1.0], ids=["up", "down"])
def test_reconstruction_job_scores_a_level_shift_on_a_series_whose_level_fell(nile, sign):
    # The Nile's level falls by about a fifth at row 28.  Measured in the spread of the window
    # levels, which that fall widens to 1.4 times the rows' spread within their windows, the
    # shift up at row 40 looked smaller than it is: the rows of the higher early years outranked
    # it (0.79 of the pairs ranked above).
    assert level_shift_ranked_above(nile, 40, sign) >= 0.85


@pytest.mark.parametrize("start", [80, 85, 88])
def test_reconstruction_job_scores_a_level_shift_in_the_last_training_rows(nile, start):
    # The last fifth of the rows calibrates the scores, held out of the model's fit; the model
    # kept held the levels there within those before them, so a shift up in the Nile's last
    # years scored like its ordinary rows (0.84-0.94 of the pairs ranked above).
    assert level_shift_ranked_above(nile, start, 1.0) >= 0.95


def test_reconstruction_scores_of_a_wide_slow_swing_do_not_follow_its_phase():
    # Levels measured in the rows' spread within their windows reached 16 units on this swing:
    # cut at the network's training limit, every window near a crest came back too low, and the
    # crests scored 1.4 against 0.0 in between.
    t = np.arange(3000.0)
    swing = np.sin(2 * np.pi * t / 300) + 0.05 * np.random.default_rng(0).standard_normal(len(t))
    pipeline = get_reconstructad_anomaly_estimator(lookback_win=10, target_columns=[0])
    pipeline.lookback_win = 10
    scores = np.ravel(pipeline.fit(swing[:, None]).anomaly_score(
        None, return_threshold=False, prediction_type="batch"))
    phase = np.abs(np.sin(2 * np.pi * t[len(t) - len(scores):] / 300))
    crests, between = np.median(scores[phase > 0.95]), np.median(scores[phase < 0.3])
    assert 0.5 <= crests / between <= 2.0


def test_reconstruction_windows_above_the_training_levels_keep_their_shape():
    t = np.arange(400.0)
    rising = (0.05 * t + np.sin(2 * np.pi * t / 12))[:, None]
    pipeline = get_reconstructad_anomaly_estimator(lookback_win=12, target_columns=[0],
                                                   time_column=0)
    pipeline.lookback_win = 12
    pipeline.fit(rising)
    top = np.lib.stride_tricks.sliding_window_view(rising[-40:, 0], 12)[:, :, None]
    # However far above every training level, the windows are reproduced alike, by their shape.
    near, far = (pipeline._residuals(top + offset, None) for offset in (50.0, 1e6))
    np.testing.assert_allclose(far, near)


@pytest.mark.parametrize("spikes, shift", [
    ({150: 5.0, 230: -5.0, 300: 5.0, 380: 5.0, 420: -5.0}, None),
    ({150: 5.0, 300: -5.0, 420: 5.0}, 250),
], ids=["five spikes", "three spikes and a level shift"])
def test_reconstruction_job_labels_large_anomalies_on_a_trending_series(co2, spikes, shift):
    # The network spent itself on the anomalies' windows and let every window's level fall back
    # to the middle: in batch mode about half of CO2's other rows were labelled.
    values = co2["value"].to_numpy().copy()
    sd = np.std(values)
    planted = list(spikes)
    values[planted] += sd * np.array(list(spikes.values()))
    if shift is not None:
        planted += list(range(shift, shift + 6))
        values[shift:shift + 6] += 3.0 * sd
    scores, labels = job(co2.assign(value=values), sor.AnomalyAlgorithmType.RECONSTRUCTAD,
                         mode="batch", lookback_win=12)
    at = np.array(planted) - (len(values) - len(scores))
    assert np.all(labels[at] == -1)
    assert np.mean(np.delete(labels, at) == -1) <= 0.05
