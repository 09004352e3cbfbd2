import numpy as np
import pytest
from sklearn.exceptions import NotFittedError

from tessil_ts_libs.anomaly_detection.estimators.orlend_ts.relationship_ad._graph_lasso_ad import (
    GraphLassoAD,
)
from tessil_ts_libs.anomaly_detection.estimators.orlend_ts.window_ad._base import (
    Base,
    ExtendedBase,
)
from tessil_ts_libs.anomaly_detection.estimators.utils.prediction_types import PredictionTypes
from tessil_ts_libs.deps.brenk.anomaly_detection.algorithms.anomaly_ensembler import (
    AnomalyEnsembler,
)
from tessil_ts_libs.deps.brenk.anomaly_detection.algorithms.anomaly_pca import AnomalyPCA
from tessil_ts_libs.deps.brenk.anomaly_detection.algorithms.extended_lof import (
    ExtendedLocalOutlierFactor,
)
from tessil_ts_libs.deps.brenk.anomaly_detection.algorithms.ggm_quic import GraphQUIC
from tessil_ts_libs.deps.brenk.anomaly_detection.algorithms.nearest_neighbor import (
    NearestNeighborAnomalyModel,
)
from tessil_ts_libs.deps.brenk.anomaly_detection.gaussian_graphical_anomaly_model import (
    GaussianGraphicalModel,
)
from tessil_ts_libs.deps.brenk.preprocessing.ts_transformer import Flatten


@pytest.fixture(scope="module")
def planted():
    rng = np.random.default_rng(5)
    base = rng.normal(size=(400, 2))
    X = np.c_[base, base[:, 0] + 0.1 * rng.normal(size=400), rng.normal(size=400)]
    test = X.copy()
    test[10, :] += 6                      # far from everything
    test[200, 2] = test[200, 0] - 4       # breaks the relation between columns 0 and 2
    return X, test


@pytest.mark.parametrize("make, rows", [
    (lambda: NearestNeighborAnomalyModel(), [10]),
    (lambda: AnomalyEnsembler(), [10]),
    (lambda: GaussianGraphicalModel(), [10, 200]),
    (lambda: AnomalyPCA(n_components=3, random_state=0), [200]),
])
def test_detectors_score_planted_rows_highest(planted, make, rows):
    X, test = planted
    model = make().fit(X)
    for method in ("anomaly_score", "decision_function"):
        scores = getattr(model, method)(test)
        assert scores.shape == (400,)
        assert set(np.argsort(scores)[-len(rows):]) == set(rows)
    if not isinstance(model, GaussianGraphicalModel):
        labels = model.predict(test)
        assert (labels[rows] == -1).all() and (labels == -1).mean() < 0.1


def test_local_outlier_factor_scores_new_rows(planted):
    X, test = planted
    lof = ExtendedLocalOutlierFactor(n_neighbors=10).fit(X)
    s = lof.fit_predict_score(test)
    assert np.argmin(s) == 10 and s.max() < 0
    assert lof.predict(test)[10] == -1
    assert ExtendedLocalOutlierFactor(n_neighbors=50).fit(X[:5]).lof_.n_neighbors == 4


def test_graph_quic_is_a_sparse_precision(planted):
    X, _ = planted
    fitted = GraphQUIC(alpha=0.1).fit(X)
    assert fitted.precision_.shape == (4, 4)
    np.testing.assert_allclose(fitted.precision_, fitted.precision_.T, atol=1e-8)
    assert abs(fitted.precision_[0, 3]) < abs(fitted.precision_[0, 2])
    one = GraphQUIC().fit(X[:, :1])
    np.testing.assert_allclose(one.precision_[0, 0] * X[:, 0].var(ddof=1), 1, rtol=1e-4)


@pytest.mark.parametrize("make, message", [
    (lambda: AnomalyPCA(anomaly_score_option="t2"), "anomaly_score_option"),
    (lambda: GaussianGraphicalModel(sliding_window_size=3), "sliding_window_size"),
    (lambda: NearestNeighborAnomalyModel(n_neighbors=0), "n_neighbors"),
])
def test_bad_settings(planted, make, message):
    with pytest.raises(ValueError, match=message):
        make().fit(planted[0])


@pytest.mark.parametrize("cls", [NearestNeighborAnomalyModel, AnomalyEnsembler, AnomalyPCA,
                                 GaussianGraphicalModel, ExtendedLocalOutlierFactor])
def test_scoring_before_fit(planted, cls):
    method = "fit_predict_score" if cls is ExtendedLocalOutlierFactor else "decision_function"
    with pytest.raises(NotFittedError):
        getattr(cls(), method)(planted[0])


def window_series():
    rng = np.random.default_rng(1)
    X = rng.normal(size=(700, 2))
    test = X[500:].copy()
    test[100, 1] += 8
    return X[:500], test


def steps():
    from tessil_ts_libs.deps.brenk.anomaly_detection.broad_outlier_model import (
        BroadOutlierModel,
    )
    return [("Flatten", Flatten()),
            ("nn", BroadOutlierModel(NearestNeighborAnomalyModel(), "fit", "anomaly_score", 1))]


@pytest.mark.parametrize("method, threshold", [("otsu_label", 10), ("otsu_global_label", 10),
                                               ("chisquare", 10), ("qscore", 3)])
def test_window_base_scoring_methods(method, threshold):
    train, test = window_series()
    model = Base(steps=steps(), lookback_win=8, scoring_method=method, scoring_threshold=threshold)
    model.fit(train)
    scores, thresholds = model.anomaly_score(test, prediction_type="sliding")
    labels = model.predict(test, prediction_type="sliding")
    assert scores.shape == labels.shape == (200, 1)
    assert labels[100, 0] == -1 and (labels == -1).sum() <= 10
    np.testing.assert_array_equal(labels, np.where(scores > thresholds, -1.0, 1.0))


def test_window_base_settings():
    model = ExtendedBase(steps=steps(), lookback_win=5, foo=1)
    assert model.kwargs == {"foo": 1} and model.aggregate_ad_labels is True
    assert model.set_anomaly_scoring_params(scoring_method="otsu_global_label") is model
    assert model.scoring_method == "otsu_global_label"
    model.set_anomaly_scoring_params(scoring_method="iid")
    assert model.scoring_method == "iid"
    with pytest.raises(ValueError):
        model.set_anomaly_scoring_params(scoring_method="nonsense")
    with pytest.raises(ValueError, match="steps"):
        Base().fit(np.zeros((30, 1)))
    assert GraphLassoAD().lookback_win is None


def test_extended_base_aggregates_labels_over_columns():
    rng = np.random.default_rng(2)
    X = rng.normal(size=(300, 2))
    model = ExtendedBase(steps=steps(), lookback_win=1, target_columns=[0, 1])
    model._residuals = lambda W, Y: np.c_[W[:, 0, 0], W[:, 0, 1]]  # per-column raw scores
    model.fit(X)
    test = rng.normal(size=(20, 2))
    test[3, 1] = 30
    labels = model.predict(test, prediction_type="sliding")
    assert labels.shape == (20, 1) and labels[3, 0] == -1
    model.aggregate_ad_labels = False
    assert model.predict(test, prediction_type="sliding").shape == (20, 2)


def test_prediction_types():
    assert [m.value for m in PredictionTypes] == ["training", "batch", "sliding", "recent"]
