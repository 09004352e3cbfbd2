"""Forecaster-based anomaly helpers against the same steps written as per-point Python loops.

- Labels and interval scores for 1e5 points: per point, the score of the observed value against
  its prediction interval and the label of `score > 3` (target: at least 20x), with the intervals
  given as Python pairs and as the rows of a numpy table.
- Majority vote over 1e5 labels, the element-wise mean of three score lists of 1e5 points, the
  fill of 1e4 anomalies in a column of 1e5 values and the conversion of 1e5 time texts.
- `generate_ad_models` and one-step scoring of 1e4 points, wall time and peak memory printed.
"""
import datetime
import resource
import time
import tracemalloc

import numpy as np
from scipy.special import ndtri

from tessil_ts_libs.deps.quelt.sklearn_wrappers.utils.outlier_aids import KestrinOutlierAids as K

N = 100_000
THRESHOLD = 3.0


class PythonAids:
    """The helpers as plain Python, one point at a time."""

    ANOMALY, NON_ANOMALY, UNKNOWN_ANOMALY, MAX_ANOMALY_SCORE = -1, 1, 0, 10**10

    @classmethod
    def get_anomaly_label(cls, flag):
        return cls.ANOMALY if flag else cls.NON_ANOMALY

    @classmethod
    def compute_PI_multiplier(cls, conf_interval=0.95):
        return ndtri((1 + conf_interval) / 2)

    @classmethod
    def compute_score_from_interval(cls, prediction_interval, ground_truth, conf_interval=0.95):
        if any(np.isinf(prediction_interval)):
            return 0
        if not isinstance(prediction_interval, np.ndarray):
            prediction_interval = np.asarray(prediction_interval)
        if len(prediction_interval) != 2:
            raise ValueError("length", prediction_interval)
        mean = prediction_interval.mean()
        if np.isnan(mean):
            mean = 0
        diff = np.abs(prediction_interval[-1] - mean)
        sigma = diff / cls.compute_PI_multiplier(conf_interval)
        score = 0
        if sigma == 0 and np.abs(mean - ground_truth) != 0:
            score = cls.MAX_ANOMALY_SCORE
        elif sigma == 0 and np.abs(mean - ground_truth) == 0:
            pass
        elif np.isnan(sigma):
            pass
        else:
            score = np.abs(ground_truth - mean) / sigma
        return score

    @classmethod
    def majority_vote(cls, labels):
        anomaly = normal = unknown = best = 0
        final = cls.ANOMALY
        for lbl in labels:
            if lbl == cls.ANOMALY:
                anomaly += 1
                if best <= anomaly:
                    best, final = anomaly, cls.ANOMALY
            elif lbl == cls.NON_ANOMALY:
                normal += 1
                if best < normal:
                    best, final = normal, cls.NON_ANOMALY
            elif lbl == cls.UNKNOWN_ANOMALY:
                unknown += 1
                if best < unknown:
                    best, final = unknown, cls.UNKNOWN_ANOMALY
            else:
                raise ValueError("Unknown label label=", lbl, " in the input array")
        return [final]

    @classmethod
    def average_listoflists(cls, rows):
        return [sum(col) / len(col) for col in zip(*rows)]

    @classmethod
    def get_anomaly_fill_val(cls, vals, labels):
        total, count = 0, 0
        for t in range(len(labels)):
            if labels[t] != cls.ANOMALY:
                total += vals[t]
                count += 1
        return total / count

    @classmethod
    def fill_column(cls, vals, labels):
        vals = vals.copy()
        for t in range(len(labels)):
            if labels[t] == cls.ANOMALY:
                vals[t] = cls.get_anomaly_fill_val(vals, labels)
        return vals

    @classmethod
    def get_unixtimestamp(cls, value):
        try:
            return int(value)
        except Exception:
            return int(datetime.datetime.strptime(value, "%Y-%m-%d %H:%M:%S").timestamp())


def score_and_label(aids, intervals, observed):
    score = aids.compute_score_from_interval
    label = aids.get_anomaly_label
    return [label(score(intervals[i], observed[i]) > THRESHOLD) for i in range(len(observed))]


def bench_scores(report):
    rng = np.random.default_rng(0)
    centre = rng.normal(size=N)
    half = rng.uniform(0.5, 2.0, N)
    table = np.column_stack([centre - half, centre + half])
    observed = centre + rng.normal(size=N)
    observed[rng.choice(N, 100, replace=False)] += 20.0
    pairs, values = table.tolist(), observed.tolist()
    assert score_and_label(K, pairs, values) == score_and_label(PythonAids, pairs, values)
    report.compare("labels + interval scores, 1e5 points (Python pairs)",
                   lambda: score_and_label(K, pairs, values),
                   lambda: score_and_label(PythonAids, pairs, values),
                   "per-point Python loop", repeat=3, target=20)
    report.compare("labels + interval scores, 1e5 points (rows of a table)",
                   lambda: score_and_label(K, table, observed),
                   lambda: score_and_label(PythonAids, table, observed),
                   "per-point Python loop", repeat=3)
    report.note("each table row is a new numpy view in both loops, which costs as much as our "
                "whole score")


def bench_votes_and_fills(report):
    rng = np.random.default_rng(1)
    labels = rng.choice([-1, 0, 1], p=[0.3, 0.3, 0.4], size=N)
    assert K.majority_vote(labels) == PythonAids.majority_vote(labels)
    report.compare("majority vote, 1e5 labels (array)", lambda: K.majority_vote(labels),
                   lambda: PythonAids.majority_vote(labels), "per-point Python loop")
    label_list = labels.tolist()
    report.compare("majority vote, 1e5 labels (list)", lambda: K.majority_vote(label_list),
                   lambda: PythonAids.majority_vote(label_list), "per-point Python loop")

    scores = [rng.random(N) for _ in range(3)]
    report.compare("average of 3 score arrays, 1e5 points",
                   lambda: K.average_listoflists(scores),
                   lambda: PythonAids.average_listoflists(scores), "per-point Python loop")
    score_lists = [s.tolist() for s in scores]
    report.compare("average of 3 score lists, 1e5 points",
                   lambda: K.average_listoflists(score_lists),
                   lambda: PythonAids.average_listoflists(score_lists), "per-point Python loop")

    values = rng.normal(size=N)
    flags = np.ones(N)
    flags[rng.choice(N, 20, replace=False)] = -1

    class Detector:
        target_column_indices = [0]
        update_with_anomaly = False

    def ours():
        out = []
        K.populate_data(Detector(), values[:, None], -1, out, flags[:, None])
        return out[0]

    np.testing.assert_allclose(ours(), PythonAids.fill_column(values, flags), rtol=1e-12)
    report.compare("fill 20 anomalies in 1e5 values", ours,
                   lambda: PythonAids.fill_column(values, flags), "per-anomaly Python loop",
                   repeat=3)

    start = np.datetime64("2021-01-01T00:00:00")
    texts = np.char.replace((start + np.arange(N).astype("timedelta64[s]")).astype(str), "T", " ")
    convert = K.get_vectorize_unixts()
    python_convert = np.vectorize(PythonAids.get_unixtimestamp)
    np.testing.assert_array_equal(convert(texts[:1000]), python_convert(texts[:1000]))
    report.compare("time stamps of 1e5 texts", lambda: convert(texts),
                   lambda: python_convert(texts), "np.vectorize per element", repeat=1)


class FlowDetector:
    def __init__(self, algorithm, stamps):
        self.algorithm = self.model_name = algorithm
        self.algorithm_type = "additive"
        self.all_args = {"algorithm": algorithm}
        self._totalsamples = len(stamps)
        self._timestamps = list(stamps)
        self.model, self.scalers = [], []
        self.target_column_indices = -1
        self.update_with_anomaly = False


def bench_flow(report):
    n, train = 10_000, 5_000
    rng = np.random.default_rng(2)
    steps = np.arange(n)
    X = np.column_stack([
        steps * 60.0,
        10 + 3 * np.sin(2 * np.pi * steps / 24) + rng.normal(0, 0.3, n),
        5 + 2 * np.cos(2 * np.pi * steps / 168) + rng.normal(0, 0.3, n),
    ])
    planted = rng.choice(np.arange(train, n), 20, replace=False)
    X[planted, 1] += 4.0
    for algorithm in ["hw", "arima"]:
        tracemalloc.start()
        begin = time.perf_counter()
        d = FlowDetector(algorithm, X[:train, 0])
        vals = []
        K.generate_ad_models(d, X[:train], 0, vals)
        built = time.perf_counter()
        labels = []
        for j, model in enumerate(d.model):
            model.fit(X[:train, 0], vals[j])
            intervals = model.one_step_intervals(X[train:, 0], X[train:, j + 1])
            labels.append(score_and_label(K, intervals.tolist(), X[train:, j + 1].tolist()))
        done = time.perf_counter()
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        found = set((np.flatnonzero(np.array(labels[0]) == -1) + train).tolist())
        report.note(
            f"flow '{algorithm}' on 1e4 points (2 targets, 5e3 to train, 5e3 scored): "
            f"generate_ad_models {1e3 * (built - begin):.1f} ms, fit + scoring "
            f"{1e3 * (done - built):.1f} ms, peak traced memory {peak / 2**20:.1f} MiB, "
            f"planted anomalies found {len(found & set(planted.tolist()))}/{len(planted)}, "
            f"other points flagged {len(found - set(planted.tolist()))}")
    report.note(f"process peak resident memory {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB")


def run(report):
    bench_scores(report)
    bench_votes_and_fills(report)
    bench_flow(report)
