"""The window-, relationship- and reconstruction-based pipeline collections, used the way the
run driver uses them: built, look-back set, fitted, labelled, re-scored and summarised."""
import pickle

import numpy as np
import pytest
from sklearn.base import clone

from tessil_ts_libs.deps.brenk.anomaly_detection.algorithms.NMT_anomaly import NMT_anomaly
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
    assert pipeline.steps[0][0] == "flatten"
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


def test_collection_pipelines_pickle_after_fitting(table):
    pipeline = window_pipeline("nearest_neighbor", 4)
    pipeline.fit(table)
    again = pickle.loads(pickle.dumps(pipeline))
    np.testing.assert_allclose(again.anomaly_score(table[:50], prediction_type="sliding")[0],
                               pipeline.anomaly_score(table[:50], prediction_type="sliding")[0])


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
