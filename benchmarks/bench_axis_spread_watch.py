"""AnomalyAxisSpreadWatch scoring against the same T-squared computation in scikit-learn/numpy."""
import numpy as np
from sklearn.decomposition import PCA
from sklearn.preprocessing import StandardScaler

from tessil_ts_libs.deps.brenk.anomaly_detection.algorithms.axis_spread_watch import (
    AnomalyAxisSpreadWatch,
)


def run(report):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(100_000, 20)) @ rng.normal(size=(20, 20))
    model = AnomalyAxisSpreadWatch().fit(X)

    scaler = StandardScaler().fit(X)
    Z = scaler.transform(X)
    full = PCA().fit(Z)
    k = int(np.searchsorted(np.cumsum(full.explained_variance_ratio_), 0.9) + 1)
    pca = PCA(n_components=k).fit(Z)

    def peer():
        proj = pca.transform(scaler.transform(X))
        return np.sum(np.square(proj) / pca.explained_variance_, axis=1)

    np.testing.assert_allclose(model.anomaly_score(X), peer(), rtol=1e-9)
    report.compare("AnomalyAxisSpreadWatch.anomaly_score 1e5x20", lambda: model.anomaly_score(X),
                   peer, "sklearn+numpy")
    report.compare("AnomalyAxisSpreadWatch.predict 1e5x20", lambda: model.predict(X),
                   lambda: np.where(peer() >= model.ucl, -1.0, 1.0), "sklearn+numpy")
