"""AnomalyAxisSpreadWatch scoring against the same T-squared computation in scikit-learn/numpy,
and against the best vectorised form: scaler, PCA mean, components and variances folded into one
matrix and one offset at fit, then one BLAS product per call."""
import numpy as np
from harness import best_time
from threadpoolctl import threadpool_limits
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

    root = np.sqrt(pca.explained_variance_)
    W = (pca.components_ / scaler.scale_).T / root
    offset = ((scaler.mean_ / scaler.scale_ + pca.mean_) @ pca.components_.T) / root

    def folded():
        P = X @ W
        P -= offset
        np.square(P, out=P)
        return P.sum(axis=1)

    np.testing.assert_allclose(model.anomaly_score(X), peer(), rtol=1e-12)
    np.testing.assert_allclose(folded(), peer(), rtol=1e-9)
    report.compare("AnomalyAxisSpreadWatch.anomaly_score 1e5x20", lambda: model.anomaly_score(X),
                   peer, "sklearn+numpy", best=folded, best_name="folded matrix + BLAS",
                   best_target=1)
    report.compare("AnomalyAxisSpreadWatch.predict 1e5x20", lambda: model.predict(X),
                   lambda: np.where(peer() >= model.ucl, -1.0, 1.0), "sklearn+numpy",
                   best=lambda: np.where(folded() >= model.ucl, -1.0, 1.0),
                   best_name="folded matrix + BLAS", best_target=1)
    # On a loaded machine BLAS's own threads can slow the folded form down: its time on one.
    with threadpool_limits(1):
        single = best_time(folded)
    report.note(f"folded matrix + BLAS on one BLAS thread: {single * 1e3:.3f} ms; ours scores "
                f"row blocks on up to 4 threads of its own")
