"""Quality of the anomaly jobs on real series, side by side with PyOD detectors.

statsmodels' bundled series (co2, sunspots, nile, elnino; no download) get seeded spikes of 5
standard deviations and one level shift of 3 standard deviations over 6 rows.  Each job family
runs at its default settings (batch mode, every row scored) with a fixed look-back window, and
each PyOD detector scores the same sliding windows (the window of `lookback` rows ending at a
row, standardised).  Printed per series: ROC AUC of the scores against the injected rows, and
for the families that label, the precision of their labels (labels on any injected row count
as right) and their recall of the spikes; then the mean AUC of each family and detector, and
the wall times.  Targets: each family's mean AUC at least the best PyOD detector's; label
precision and recall of at least 0.8 for the prediction and window families.

Then each job family at its defaults (only the look-back fixed as above) runs on the same series
without injected anomalies, in batch mode (every row trained on and scored) and in stream mode
(the last 30% of the rows scored one by one, prediction type SLIDING, after training on the
rest): printed per family, the mean and the largest share of scored rows labelled anomalous.
Relationship jobs score by IID, whose results carry no labels: their rows with a score above the
job's threshold (10) are counted.  Target: at most a few percent on every series.
"""
import time
import warnings

import numpy as np
import pandas as pd

from tessil_ts_libs.deps.brenk.time_series import series_outlier_runner as sor

FMT = "%Y-%m-%d %H:%M:%S"
SERIES = {"co2": 12, "sunspots": 12, "nile": 5, "elnino": 12}
FAMILIES = {
    "prediction": dict(algorithm_type=sor.AnomalyAlgorithmType.PREDAD,
                       dag_type=sor.TSPDAGType.STATS),
    "window": dict(algorithm_type=sor.AnomalyAlgorithmType.WINDOWAD),
    "relationship": dict(algorithm_type=sor.AnomalyAlgorithmType.RELATIONSHIPAD,
                         scoring_method=sor.AnomalyScoringAlgorithmType.IID),
    "reconstruction": dict(algorithm_type=sor.AnomalyAlgorithmType.RECONSTRUCTAD),
}
LABELLED = ("prediction", "window")
# Every family at its defaults, for the clean series.
CLEAN_FAMILIES = {
    "PREDAD": dict(algorithm_type=sor.AnomalyAlgorithmType.PREDAD),
    "DEEPAD": dict(algorithm_type=sor.AnomalyAlgorithmType.DEEPAD),
    "WINDOWAD": dict(algorithm_type=sor.AnomalyAlgorithmType.WINDOWAD),
    "RELATIONSHIPAD": dict(algorithm_type=sor.AnomalyAlgorithmType.RELATIONSHIPAD,
                           scoring_method=sor.AnomalyScoringAlgorithmType.IID),
    "RECONSTRUCTAD": dict(algorithm_type=sor.AnomalyAlgorithmType.RECONSTRUCTAD),
}
MODES = {
    "batch": dict(execution_mode=sor.AnomalyExecutionModeType.BATCH,
                  prediction_type=sor.AnomalyScoringPredictionType.BATCH),
    "stream": dict(execution_mode=sor.AnomalyExecutionModeType.STREAM,
                   train_test_split_ratio=0.3,
                   prediction_type=sor.AnomalyScoringPredictionType.SLIDING),
}
IID_THRESHOLD = 10


def load(name):
    import statsmodels.api as sm
    if name == "co2":
        return sm.datasets.co2.load_pandas().data["co2"].resample("MS").mean().ffill().to_numpy()
    if name == "sunspots":
        return sm.datasets.sunspots.load_pandas().data["SUNACTIVITY"].to_numpy()
    if name == "nile":
        return sm.datasets.nile.load_pandas().data["volume"].to_numpy()
    return sm.datasets.elnino.load_pandas().data.drop(columns="YEAR").to_numpy().ravel()


def injected(name, seed=0):
    """The series with spikes and a level shift, the spike rows and every injected row."""
    y = load(name).astype(float)
    n = len(y)
    rng = np.random.default_rng(seed)
    sd = np.std(y)
    spikes = np.sort(rng.choice(np.arange(n // 4, n - 10), size=max(2, n // 100), replace=False))
    y[spikes] += 5 * sd * rng.choice([-1.0, 1.0], size=len(spikes))
    start = int(rng.integers(n // 4, n - 10))
    while np.any(np.abs(spikes - start) < 10):
        start = int(rng.integers(n // 4, n - 10))
    shift = np.arange(start, start + 6)
    y[shift] += 3 * sd
    return y, set(spikes.tolist()), set(spikes.tolist()) | set(shift.tolist())


def auc(rows, scores, anomalous):
    from sklearn.metrics import roc_auc_score
    truth = np.array([r in anomalous for r in rows])
    return roc_auc_score(truth, np.nan_to_num(np.asarray(scores, dtype=float), nan=0.0))


def hourly_table(y):
    return pd.DataFrame({"Time": pd.date_range("2000-01-01", periods=len(y), freq="h")
                         .strftime(FMT), "value": y})


def run_family(y, lookback, settings):
    table = hourly_table(y)
    row_of = {t: i for i, t in enumerate(table["Time"])}
    start = time.perf_counter()
    out = sor.series_outlier_runner_wrapper(
        table, execution_mode=sor.AnomalyExecutionModeType.BATCH, feature_columns=["value"],
        target_columns=["value"], time_column="Time", lookback_win=lookback,
        prediction_type=sor.AnomalyScoringPredictionType.BATCH, n_jobs=1, **settings)
    seconds = time.perf_counter() - start
    if "error" in out:
        return None, out["error"], seconds
    rows = [row_of[e["timestamp"]] for e in out["result"]]
    scores = [e["value"]["anomaly_score"][0] for e in out["result"]]
    labels = {row_of[e["timestamp"]] for e in out["result"]
              if e["value"].get("anomaly_label") == [-1]}
    return (rows, scores, labels), None, seconds


def labelled_share(y, lookback, settings, mode):
    """The share of scored rows that a job labels anomalous, or the job's error text."""
    out = sor.series_outlier_runner_wrapper(
        hourly_table(y), feature_columns=["value"], target_columns=["value"], time_column="Time",
        lookback_win=lookback, n_jobs=1, **MODES[mode], **settings)
    if "error" in out:
        return out["error"]
    values = [e["value"] for e in out["result"]]
    if "anomaly_label" in values[0]:
        flagged = [v["anomaly_label"] == [-1] for v in values]
    else:
        flagged = [v["anomaly_score"][0] > IID_THRESHOLD for v in values]
    return float(np.mean(flagged))


def report_clean_series(report):
    """Shares of rows labelled on the series as they are, per family and mode."""
    clean = {name: load(name).astype(float) for name in SERIES}
    report.note("share of rows labelled on clean series (mean / largest over "
                + ", ".join(SERIES) + "):")
    for family, settings in CLEAN_FAMILIES.items():
        cells = []
        for mode in MODES:
            shares, failures = [], []
            for name, lookback in SERIES.items():
                share = labelled_share(clean[name], lookback, settings, mode)
                (failures if isinstance(share, str) else shares).append(
                    f"{name}: {share[:60]}" if isinstance(share, str) else share)
            text = f"{mode} {np.mean(shares):.1%} / {np.max(shares):.1%}" if shares else mode
            if failures:
                text += " (failed: " + "; ".join(failures) + ")"
            cells.append(text)
        report.note(f"  {family:<15} " + "; ".join(cells))


def pyod_detectors():
    from pyod.models.ecod import ECOD
    from pyod.models.hbos import HBOS
    from pyod.models.iforest import IForest
    from pyod.models.knn import KNN
    from pyod.models.lof import LOF
    return {"IForest": lambda: IForest(random_state=0), "KNN": KNN, "LOF": LOF, "ECOD": ECOD,
            "HBOS": HBOS}


def run_pyod(make, y, lookback):
    windows = np.lib.stride_tricks.sliding_window_view(y, lookback)
    windows = (windows - windows.mean(axis=0)) / (windows.std(axis=0) + 1e-12)
    start = time.perf_counter()
    model = make().fit(windows)
    scores = model.decision_scores_
    return list(range(lookback - 1, len(y))), scores, time.perf_counter() - start


def run(report):
    warnings.filterwarnings("ignore")
    try:
        detectors = pyod_detectors()
        load("nile")
    except ImportError as e:
        report.note(f"skipped: {e} (install the bench extra)")
        return
    aucs, times = {}, {}
    for name, lookback in SERIES.items():
        y, spikes, anomalous = injected(name)
        parts = []
        for family, settings in FAMILIES.items():
            result, error, seconds = run_family(y, lookback, settings)
            times.setdefault(family, []).append(seconds)
            if error is not None:
                parts.append(f"{family}: failed ({error[:60]})")
                continue
            rows, scores, labels = result
            a = auc(rows, scores, anomalous)
            aucs.setdefault(family, []).append(a)
            text = f"{family} AUC {a:.3f}"
            if family in LABELLED:
                precision = len(labels & anomalous) / len(labels) if labels else 0.0
                recall = len(labels & spikes) / len(spikes)
                text += f" P {precision:.2f} R {recall:.2f}"
            parts.append(text)
        for detector, make in detectors.items():
            rows, scores, seconds = run_pyod(make, y, lookback)
            times.setdefault(detector, []).append(seconds)
            aucs.setdefault(detector, []).append(auc(rows, scores, anomalous))
        best = max(detectors, key=lambda d: aucs[d][-1])
        report.note(f"{name} ({len(y)} rows, {len(spikes)} spikes, look-back {lookback}): "
                    + "; ".join(parts) + f"; best PyOD {best} AUC {aucs[best][-1]:.3f}")
    best_peer = max(detectors, key=lambda d: np.mean(aucs[d]))
    peer_mean = np.mean(aucs[best_peer])
    for family in FAMILIES:
        if family not in aucs:
            continue
        mean = np.mean(aucs[family])
        verdict = "met" if mean >= peer_mean else "MISSED"
        report.note(f"mean AUC {family:<14} {mean:.3f} vs best PyOD ({best_peer}) "
                    f"{peer_mean:.3f}: {verdict}; wall {np.sum(times[family]):.2f} s")
    report.note("mean AUC PyOD: " + ", ".join(f"{d} {np.mean(aucs[d]):.3f} "
                                              f"({np.sum(times[d]):.2f} s)" for d in detectors))
    report_clean_series(report)
