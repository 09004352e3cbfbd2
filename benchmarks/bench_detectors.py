"""Bagout scoring and the score calibrators against the same per-row rules written with numpy, and
against the best vectorised forms of the same results (np.bincount for the out-of-bag sums,
np.searchsorted over the sorted healthy scores and quantiles for the calibrators)."""
import inspect
import warnings

import numpy as np
from harness import best_time
from sklearn.ensemble import _forest

from tessil_ts_libs.deps.brenk.anomaly_detection.algorithms.bagout import Bagout
from tessil_ts_libs.deps.brenk.anomaly_detection.calibrated_rarity_score import (
    CalibratedRarityScore2Prob,
    VanillaAnomalyScore2Prob,
    get_ad_threshold,
)


def _unsampled_rows(member, n):
    fn = _forest._generate_unsampled_indices
    if "sample_weight" in inspect.signature(fn).parameters:
        return fn(member.random_state, n, n, None)
    return fn(member.random_state, n, n)


def numpy_bagout_errors(ensemble, X, y):
    """Out-of-bag error of each row, collected and summed row by row."""
    X = np.array(X, dtype=np.float32)
    n = y.shape[0]
    collected = [[] for _ in range(n)]
    for member in ensemble:
        rows = _unsampled_rows(member, n)
        p = member.predict(X[rows, :], check_input=False)[:, np.newaxis]
        for k, r in enumerate(rows):
            collected[r].append(p[k])
    return np.array([np.sum((np.array(v) - y[r]) ** 2 / len(v)) for r, v in enumerate(collected)])


def bincount_bagout_errors(ensemble, X, y):
    """The same errors with every member's rows and predictions gathered, then two bincounts."""
    X = np.array(X, dtype=np.float32)
    n = y.shape[0]
    rows, errors = [], []
    for member in ensemble:
        r = _unsampled_rows(member, n)
        rows.append(r)
        errors.append((member.predict(X[r, :], check_input=False) - y[r]) ** 2)
    rows, errors = np.concatenate(rows), np.concatenate(errors)
    counts = np.bincount(rows, minlength=n)
    # A row no member left out has an empty sum: 0.
    return np.bincount(rows, errors, n) / np.maximum(counts, 1)


def library_work(ensemble, X, n):
    """What both sides spend in scikit-learn: index draws and member predictions."""
    X = np.array(X, dtype=np.float32)
    for member in ensemble:
        member.predict(X[_unsampled_rows(member, n), :], check_input=False)


def numpy_bagout_scores(model, X):
    d = X.shape[1]
    columns = []
    for i in range(d):
        others = [j for j in range(d) if j != i]
        e = numpy_bagout_errors(model._internal_trained_model[i], X[:, others], X[:, i])
        columns.append(list(model._internal_minmax_scaler_error[i].transform(e.reshape(-1, 1))))
    return np.array(columns).sum(axis=0) / d


def numpy_vanilla(model, scores):
    healthy = model.s_healthy_
    out = []
    for s in list(scores):
        count = np.sum(healthy <= s)
        out.append(count / (healthy.shape[0] + 1) if model.conformal else count / healthy.shape[0])
    return np.array(out)


def searchsorted_vanilla(model, scores):
    healthy = np.sort(model.s_healthy_)
    count = np.searchsorted(healthy, scores, side="right")
    return count / (healthy.shape[0] + 1) if model.conformal else count / healthy.shape[0]


def searchsorted_calibrated(model, scores):
    """Smallest level whose quantile lies below the score (the last level always counts)."""
    quantiles = np.asarray(model.quantile_list_, dtype=float)
    levels = np.asarray(model.alpha_list_, dtype=float)
    order = np.argsort(quantiles, kind="stable")
    running_min = np.minimum.accumulate(levels[order])
    below = np.searchsorted(quantiles[order], scores, side="left")
    best = np.where(below > 0, running_min[np.maximum(below - 1, 0)], np.inf)
    return np.minimum(best, levels[-1])


def numpy_calibrated(model, scores):
    out = []
    for s in list(scores):
        th = np.array(s > np.array(model.quantile_list_))
        th[-1] = 1
        out.append(np.min(np.array(model.alpha_list_)[th == 1]))
    return np.array(out)


def numpy_ad_threshold(train, prob=0.99):
    """The threshold with one numpy quantile per distinct training score."""
    n = train.shape[0]
    levels = np.linspace(0, 1, np.unique(train).shape[0])
    quantiles = [np.quantile(train, min(np.ceil((n + 1) * (1 - a)) / n, 1), method="higher")
                 for a in levels]
    model = CalibratedRarityScore2Prob(outlier_levels=levels)
    model.s_healthy_, model.quantile_list_, model.alpha_list_ = train, quantiles, list(levels)
    train_prob = 1 - model.transform(train)
    if np.any(train_prob > prob):
        return np.min(train[train_prob >= prob])
    return np.max(train)


def run(report):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(50_000, 8))
    X[:, 7] = X[:, :3].sum(axis=1) + 0.1 * rng.normal(size=50_000)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        model = Bagout().fit(X)
    np.testing.assert_allclose(model.anomaly_score(X), numpy_bagout_scores(model, X),
                               rtol=1e-12, atol=1e-15)
    others = list(range(7))
    ours = lambda: model._get_per_sample_bagout_error(7, X[:, others], X[:, 7])  # noqa: E731
    peer = lambda: numpy_bagout_errors(model._internal_trained_model[7],  # noqa: E731
                                       X[:, others], X[:, 7])
    best = lambda: bincount_bagout_errors(model._internal_trained_model[7],  # noqa: E731
                                          X[:, others], X[:, 7])
    np.testing.assert_allclose(ours(), best(), rtol=1e-6)
    report.compare("Bagout out-of-bag errors, one column 5e4x8", ours, peer,
                   "numpy per-row loop", repeat=3, target=10, best=best,
                   best_name="np.bincount")
    # Both sides make the same scikit-learn calls; what is left is the accumulation itself.
    shared = best_time(lambda: library_work(model._internal_trained_model[7], X[:, others],
                                            len(X)), repeat=3)
    t_ours, t_peer = best_time(ours, repeat=3), best_time(peer, repeat=3)
    own, theirs = max(t_ours - shared, 1e-6), t_peer - shared
    report.note(f"of which scikit-learn index draws and member predictions: {shared * 1e3:.1f} "
                f"ms; accumulation alone: ours {own * 1e3:.2f} ms, numpy {theirs * 1e3:.1f} ms "
                f"(x{theirs / own:.0f})")
    report.compare("Bagout.anomaly_score 5e4x8", lambda: model.anomaly_score(X),
                   lambda: numpy_bagout_scores(model, X), "numpy per-row loop", repeat=2,
                   target=10)

    healthy = rng.gamma(2.0, size=10_000)
    scores = rng.gamma(2.0, size=100_000)
    vanilla = VanillaAnomalyScore2Prob().fit(healthy)
    np.testing.assert_array_equal(vanilla.transform(scores), numpy_vanilla(vanilla, scores))
    np.testing.assert_array_equal(vanilla.transform(scores), searchsorted_vanilla(vanilla, scores))
    report.compare("VanillaAnomalyScore2Prob.transform 1e5 (1e4 healthy)",
                   lambda: vanilla.transform(scores), lambda: numpy_vanilla(vanilla, scores),
                   "numpy per-score loop", repeat=2, target=50,
                   best=lambda: searchsorted_vanilla(vanilla, scores),
                   best_name="sort + np.searchsorted", best_target=2)
    presorted = np.sort(healthy)
    report.note(f"np.searchsorted alone, healthy scores sorted beforehand (as ours does at fit): "
                f"{best_time(lambda: np.searchsorted(presorted, scores, side='right')) * 1e3:.3f}"
                f" ms; ours searches on up to 4 threads")
    calibrated = CalibratedRarityScore2Prob().fit(healthy)
    np.testing.assert_array_equal(calibrated.transform(scores),
                                  numpy_calibrated(calibrated, scores))
    np.testing.assert_array_equal(calibrated.transform(scores),
                                  searchsorted_calibrated(calibrated, scores))
    report.compare("CalibratedRarityScore2Prob.transform 1e5 (121 levels)",
                   lambda: calibrated.transform(scores),
                   lambda: numpy_calibrated(calibrated, scores), "numpy per-score loop",
                   repeat=2, target=50, best=lambda: searchsorted_calibrated(calibrated, scores),
                   best_name="np.searchsorted", best_target=2)

    # The threshold: one sort of the training scores against one quantile per distinct score.
    train = rng.gamma(2.0, size=20_000)
    assert get_ad_threshold(train) == numpy_ad_threshold(train)
    report.compare("get_ad_threshold 2e4 distinct scores", lambda: get_ad_threshold(train),
                   lambda: numpy_ad_threshold(train), "numpy quantile per level", repeat=1,
                   target=50)
    large = rng.gamma(2.0, size=200_000)
    report.note(f"get_ad_threshold on 2e5 distinct scores: "
                f"{best_time(lambda: get_ad_threshold(large), repeat=2) * 1e3:.0f} ms")
