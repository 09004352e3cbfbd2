"""Quality of the anomaly jobs on real series, side by side with PyOD detectors.

Each family runs through the job wrapper in three modes: batch (every row trained on and scored),
and stream (prediction type SLIDING) at the command line's default split and at 0.3, the split
being the share of rows scored one by one after training on the rest.  The command line's
defaults are read from its own parser, so every build is measured against what it ships.

1. Planted cases.  statsmodels' bundled series (co2, sunspots, nile, elnino; no download) get
   seeded spikes of 5 standard deviations and one level shift of 3 standard deviations over 6
   rows, all among the scored rows and a look-back apart.  Each family runs at its defaults with
   a fixed look-back; each PyOD detector scores the same standardised sliding windows, fitted on
   the training rows.  Printed per mode, series and family: ROC AUC of the scores against every
   planted row, against the spikes alone and against the shifted rows alone (the other kind left
   out); precision and recall of the labels for the spikes and for the shift (precision among
   the labels the other kind does not explain; a shift counts as found when any of its rows is
   labelled); the labels' precision (a label on any planted row is right) and spike recall; and
   the job's wall time.  Each case is planted with three seeds: the AUCs are their means, the
   precision and recall pool their labels.  Targets: each family's mean AUC at least the best
   PyOD detector's; in batch mode, label precision and recall of at least 0.8 for the prediction
   and window families on every series.

2. Clean series.  The same series untouched: the share of scored rows each family labels, per
   mode.  Target: at most 5% on every series for DEEPAD and WINDOWAD.

3. The command line as a new user runs it: a CSV of a clean public monthly series (monthly CO2,
   airline passengers) and every option at its default but the mode, the prediction type, the
   columns and, where named, the split and the algorithm.  Per algorithm (DEEPAD, WINDOWAD) and
   mode: the share labelled on the clean series, and with four spikes of a fifth of the series'
   range planted in its last quarter (three seeds, pooled), the spikes found and the share of
   the other rows labelled.
   Targets: at most 5% labelled on the clean series; at least three spikes in four found and at
   most 5% of the other rows labelled.  Beside them, the best cut: the most spikes that any one
   threshold on the job's scores would label while labelling at most 5% of the other rows, and
   the same for the PyOD detectors on windows of a year of rows.  A label rule can meet the
   spike target only where the best cut does; below it, the scores themselves do not rank the
   spikes above the clean rows.

Jobs run one at a time with n_jobs=1, which sets only their parallelism.  Relationship jobs
score by IID, whose results carry no labels: their rows with a score above the job's threshold
count as labelled.  Run with ``python benchmarks/run.py anomaly_quality`` or directly (``--aucs
FILE`` also writes the families' mean AUCs per mode, which benchmarks/compare_builds.py
compares between two builds).
"""
import contextlib
import io
import pathlib
import sys
import tempfile
import time
import warnings
from dataclasses import dataclass

import numpy as np
import pandas as pd

from tessil_ts_libs.deps.brenk.time_series import series_outlier_runner as sor

FMT = "%Y-%m-%d %H:%M:%S"
SERIES = {"co2": 12, "sunspots": 12, "nile": 5, "elnino": 12}
FAMILIES = {
    "prediction": dict(algorithm_type=sor.AnomalyAlgorithmType.PREDAD,
                       dag_type=sor.TSPDAGType.STATS),
    "deepad": dict(algorithm_type=sor.AnomalyAlgorithmType.DEEPAD),
    "window": dict(algorithm_type=sor.AnomalyAlgorithmType.WINDOWAD),
    "relationship": dict(algorithm_type=sor.AnomalyAlgorithmType.RELATIONSHIPAD,
                         scoring_method=sor.AnomalyScoringAlgorithmType.IID),
    "reconstruction": dict(algorithm_type=sor.AnomalyAlgorithmType.RECONSTRUCTAD),
}
LABEL_TARGET_FAMILIES = ("prediction", "window")
QUIET_TARGET_FAMILIES = ("deepad", "window")
CLI_ALGORITHMS = ("DEEPAD", "WINDOWAD")
LABEL_TARGET = 0.8
QUIET_TARGET = 0.05
SPIKES_FOUND_TARGET = 0.75
SHIFT_ROWS = 6
CLI_PEER_LOOKBACK = 12
SEEDS = (0, 1, 2)
AUC_KEYS = ("auc", "auc_spikes", "auc_shift")
IID_THRESHOLD = 10


# ---- series and planted anomalies ----------------------------------------------------------

def load(name):
    import statsmodels.api as sm
    if name == "co2":
        return sm.datasets.co2.load_pandas().data["co2"].resample("MS").mean().ffill().to_numpy()
    if name == "sunspots":
        return sm.datasets.sunspots.load_pandas().data["SUNACTIVITY"].to_numpy()
    if name == "nile":
        return sm.datasets.nile.load_pandas().data["volume"].to_numpy()
    return sm.datasets.elnino.load_pandas().data.drop(columns="YEAR").to_numpy().ravel()


def public_monthly_series():
    """Clean public monthly series: Mauna Loa CO2 and the airline passengers (the tests'
    fixtures, which hold the passengers' published values)."""
    tests = pathlib.Path(__file__).resolve().parent.parent / "tests"
    sys.path.insert(0, str(tests))
    try:
        import monthly_series as monthly
    finally:
        sys.path.remove(str(tests))
    return {"co2": monthly.co2(), "airline": monthly.airline()}


def spread(low, high, count, width, margin, rng):
    """`count` start rows in [low, high), one in each of as many equal parts, each event of
    `width` rows ending at least `margin` rows before the next part."""
    part = (high - low) // count
    room = max(1, part - width - margin)
    return [low + i * part + int(rng.integers(0, room)) for i in range(count)]


def first_scored(n, split):
    """The first row a job scores: every row in batch mode, the last `split` share in stream."""
    return 0 if split is None else n - int(round(n * split))


def planted(y, lookback, split, seed=0):
    """The series with spikes and a level shift spread over its scored rows (a look-back apart
    where the series is long enough), with the spike rows and the shifted rows."""
    y = np.asarray(y, dtype=float).copy()
    n = len(y)
    low = max(first_scored(n, split), n // 4) + lookback
    rng = np.random.default_rng(seed)
    events = max(2, (n - low) // 100) + 1
    starts = spread(low, n, events, SHIFT_ROWS, lookback, rng)
    shift_at = int(rng.integers(0, events))
    shift = np.arange(starts[shift_at], starts[shift_at] + SHIFT_ROWS)
    spikes = np.array(starts[:shift_at] + starts[shift_at + 1:])
    sd = np.std(y)
    y[spikes] += 5 * sd * rng.choice([-1.0, 1.0], size=len(spikes))
    y[shift] += 3 * sd
    return y, spikes, shift


def spiked_last_quarter(y, seed=0, count=4):
    """The series with `count` spikes of a fifth of its range in its last quarter."""
    y = np.asarray(y, dtype=float).copy()
    n = len(y)
    rng = np.random.default_rng(seed)
    spikes = np.array(spread(n - n // 4, n, count, 1, 2, rng))
    y[spikes] += np.ptp(y) / 5 * rng.choice([-1.0, 1.0], size=count)
    return y, spikes


# ---- running jobs --------------------------------------------------------------------------

@dataclass
class Outcome:
    rows: np.ndarray = None
    scores: np.ndarray = None
    flagged: np.ndarray = None
    seconds: float = 0.0
    error: str = None

    def labelled(self):
        return self.rows[self.flagged]


def outcome_of(out, times, seconds):
    """The scored rows (found by their time stamps, which a job may print in its own format),
    their scores and which of them the job labels anomalous."""
    if "error" in out:
        return Outcome(seconds=seconds, error=str(out["error"]))
    values = [e["value"] for e in out["result"]]
    if values and "anomaly_label" in values[0]:
        flagged = [v["anomaly_label"] == [-1] for v in values]
    else:
        flagged = [v["anomaly_score"][0] > IID_THRESHOLD for v in values]
    stamps = pd.to_datetime([e["timestamp"] for e in out["result"]], format="mixed")
    return Outcome(rows=pd.DatetimeIndex(pd.to_datetime(times)).get_indexer(stamps),
                   scores=np.nan_to_num(np.array([v["anomaly_score"][0] for v in values],
                                                 dtype=float), nan=0.0),
                   flagged=np.array(flagged, dtype=bool), seconds=seconds)


def timed_outcome(call, times):
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        out = call()
    return outcome_of(out, times, time.perf_counter() - start)


def time_stamps(n, freq):
    return pd.date_range("2000-01-01", periods=n, freq=freq).strftime(FMT)


def mode_settings(split):
    if split is None:
        return dict(execution_mode=sor.AnomalyExecutionModeType.BATCH,
                    prediction_type=sor.AnomalyScoringPredictionType.BATCH)
    return dict(execution_mode=sor.AnomalyExecutionModeType.STREAM, train_test_split_ratio=split,
                prediction_type=sor.AnomalyScoringPredictionType.SLIDING)


def family_job(y, lookback, settings, split):
    """A job of one family through the wrapper, every setting but the mode at its default."""
    times = time_stamps(len(y), "h")
    table = pd.DataFrame({"Time": times, "value": y})
    return timed_outcome(lambda: sor.series_outlier_runner_wrapper(
        table, feature_columns=["value"], target_columns=["value"], time_column="Time",
        lookback_win=lookback, n_jobs=1, **mode_settings(split), **settings), times)


def command_line_arguments(options):
    """The keyword arguments the command line passes to the job for `options`."""
    captured = {}
    saved_runner, saved_argv = sor.series_outlier_runner, sys.argv
    sor.series_outlier_runner = lambda **kw: captured.update(kw) or {}
    sys.argv = ["series-outlier-runner"] + options
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            sor.main()
    finally:
        sor.series_outlier_runner, sys.argv = saved_runner, saved_argv
    return captured


def default_split():
    return command_line_arguments([])["train_test_split_ratio"]


def command_line_job(y, options, folder):
    """A job as the command line runs it on a CSV of `y` (monthly time stamps, column "value")."""
    times = time_stamps(len(y), "MS")
    path = pathlib.Path(folder) / "series.csv"
    pd.DataFrame({"Time": times, "value": y}).to_csv(path, index=False)
    arguments = command_line_arguments(
        ["-df", str(path), "-fc", "value", "-tc", "value"] + options)
    return timed_outcome(lambda: sor.series_outlier_runner(**arguments, n_jobs=1), times)


def mode_options(split):
    """The options that choose the mode, the split named only where it is not the default."""
    if split is None:
        return ["-em", "BATCH", "-pt", "BATCH"]
    named = [] if split == default_split() else ["-sp", str(split)]
    return ["-em", "STREAM", "-pt", "SLIDING"] + named


# ---- PyOD peers ----------------------------------------------------------------------------

def pyod_detectors():
    from pyod.models.ecod import ECOD
    from pyod.models.hbos import HBOS
    from pyod.models.iforest import IForest
    from pyod.models.knn import KNN
    from pyod.models.lof import LOF
    return {"IForest": lambda: IForest(random_state=0), "KNN": KNN, "LOF": LOF, "ECOD": ECOD,
            "HBOS": HBOS}


def warm_up(detectors):
    """Fits each detector once, so that compiling its kernels is not counted in its time."""
    sample = np.random.default_rng(0).standard_normal((64, 4))
    for make in detectors.values():
        make().fit(sample)


def pyod_outcome(make, y, lookback, split):
    """Scores of the windows ending at the scored rows, the detector fitted on the windows that
    end before them (all of them in batch mode), standardised by the fitted windows."""
    windows = np.lib.stride_tricks.sliding_window_view(y, lookback)
    ends = np.arange(lookback - 1, len(y))
    first = first_scored(len(y), split)
    fitted = windows if split is None else windows[ends < first]
    mean, sd = fitted.mean(axis=0), fitted.std(axis=0) + 1e-12
    start = time.perf_counter()
    model = make().fit((fitted - mean) / sd)
    scored = ends >= first
    scores = model.decision_function((windows[scored] - mean) / sd)
    return Outcome(rows=ends[scored], scores=scores, flagged=np.zeros(scored.sum(), dtype=bool),
                   seconds=time.perf_counter() - start)


# ---- measures ------------------------------------------------------------------------------

def auc(outcome, positive, left_out=()):
    """ROC AUC of the scores against the rows in `positive`, the rows in `left_out` ignored."""
    from sklearn.metrics import roc_auc_score
    keep = ~np.isin(outcome.rows, left_out)
    truth = np.isin(outcome.rows[keep], positive)
    return roc_auc_score(truth, outcome.scores[keep]) if 0 < truth.sum() < len(truth) else np.nan


def share(part, whole):
    return part / whole if whole else np.nan


def planted_counts(outcome, spikes, shift):
    """What one job on one planted case scored and labelled."""
    labelled = outcome.labelled()
    return {
        "auc": auc(outcome, np.concatenate([spikes, shift])),
        "auc_spikes": auc(outcome, spikes, shift), "auc_shift": auc(outcome, shift, spikes),
        "labelled": len(labelled), "on_spikes": np.isin(labelled, spikes).sum(),
        "on_shift": np.isin(labelled, shift).sum(), "spikes": len(spikes),
        "shifts_found": int(np.isin(labelled, shift).any()), "shifts": 1,
    }


def pooled_measures(counts):
    """Mean AUCs over the cases; precision and recall of their labels pooled."""
    total = {key: sum(c[key] for c in counts) for key in counts[0]}
    mean_auc = {key: np.nanmean([c[key] for c in counts]) for key in AUC_KEYS}
    labelled, on_spikes, on_shift = total["labelled"], total["on_spikes"], total["on_shift"]
    return dict(mean_auc,
                spike_p=share(on_spikes, labelled - on_shift),
                spike_r=share(on_spikes, total["spikes"]),
                shift_p=share(on_shift, labelled - on_spikes),
                shift_r=share(total["shifts_found"], total["shifts"]),
                p=share(on_spikes + on_shift, labelled) if labelled else 0.0,
                r=share(on_spikes, total["spikes"]))


def verdict(met):
    return "met" if met else "MISSED"


def number(value, digits=2):
    return "  -  " if np.isnan(value) else f"{value:.{digits}f}"


def mode_name(split):
    return "batch" if split is None else f"stream {split:g}"


# ---- 1. planted cases ----------------------------------------------------------------------

def family_on_cases(cases, lookback, settings, split):
    """The family's pooled measures on the planted cases (or its first failure), and the wall
    time of its jobs."""
    outcomes = [family_job(y, lookback, settings, split) for y, _, _ in cases]
    seconds = sum(o.seconds for o in outcomes)
    failed = [o.error for o in outcomes if o.error is not None]
    if failed:
        return failed[0], seconds
    return pooled_measures([planted_counts(o, spikes, shift)
                            for o, (_, spikes, shift) in zip(outcomes, cases)]), seconds


def peer_on_cases(make, cases, lookback, split):
    """A PyOD detector's mean AUC on the planted cases, and the time of its fits and scores."""
    outcomes = [pyod_outcome(make, y, lookback, split) for y, _, _ in cases]
    aucs = [auc(o, np.concatenate([spikes, shift]))
            for o, (_, spikes, shift) in zip(outcomes, cases)]
    return np.nanmean(aucs), sum(o.seconds for o in outcomes)


def report_planted_mode(report, split, detectors):
    report.note(f"-- planted cases, {mode_name(split)} (seeds {', '.join(map(str, SEEDS))}): "
                f"AUC all / spikes / shift | spikes P R | shift P R | labels P R | wall")
    found, peers, walls = {}, {}, {}
    for name, lookback in SERIES.items():
        cases = [planted(load(name), lookback, split, seed) for seed in SEEDS]
        for family, settings in FAMILIES.items():
            m, seconds = family_on_cases(cases, lookback, settings, split)
            walls[family] = walls.get(family, 0.0) + seconds
            if isinstance(m, str):
                report.note(f"  {name:<9} {family:<15} failed: {m[:80]}")
                continue
            found.setdefault(family, []).append(m)
            report.note(f"  {name:<9} {family:<15} {planted_line(m, family, split)} "
                        f"| {seconds:6.2f} s")
        for detector, make in detectors.items():
            mean_auc, seconds = peer_on_cases(make, cases, lookback, split)
            peers.setdefault(detector, []).append(mean_auc)
            walls[detector] = walls.get(detector, 0.0) + seconds
        best = max(detectors, key=lambda d: peers[d][-1])
        report.note(f"  {name:<9} best PyOD {best} AUC {peers[best][-1]:.3f}")
    return report_planted_means(report, split, found, peers, walls)


def has_label_target(family, split):
    """Label precision and recall are held to their target on the batch cases, where every row
    is scored by a model that saw the whole series; stream figures are printed beside them."""
    return family in LABEL_TARGET_FAMILIES and split is None


def planted_line(m, family, split):
    text = (f"{number(m['auc'], 3)} / {number(m['auc_spikes'])} / {number(m['auc_shift'])} "
            f"| {number(m['spike_p'])} {number(m['spike_r'])} "
            f"| {number(m['shift_p'])} {number(m['shift_r'])} "
            f"| {number(m['p'])} {number(m['r'])}")
    if has_label_target(family, split):
        text += f" {verdict(min(m['p'], m['r']) >= LABEL_TARGET)}"
    return text


def report_planted_means(report, split, found, peers, walls):
    """Prints each family's means against the PyOD detectors' and returns its mean AUCs."""
    best_peer = max(peers, key=lambda d: np.nanmean(peers[d]))
    peer_mean = np.nanmean(peers[best_peer])
    aucs = {}
    for family, measures in found.items():
        mean = {key: np.nanmean([m[key] for m in measures]) for key in measures[0]}
        aucs[family] = {key: float(mean[key]) for key in AUC_KEYS}
        text = (f"mean {mode_name(split):<10} {family:<15} AUC {mean['auc']:.3f} vs best PyOD "
                f"({best_peer}) {peer_mean:.3f}: {verdict(mean['auc'] >= peer_mean)}; "
                f"spikes AUC {number(mean['auc_spikes'], 3)} P {number(mean['spike_p'])} "
                f"R {number(mean['spike_r'])}; shift AUC {number(mean['auc_shift'], 3)} "
                f"P {number(mean['shift_p'])} R {number(mean['shift_r'])}")
        if has_label_target(family, split):
            every = all(min(m["p"], m["r"]) >= LABEL_TARGET for m in measures)
            every = every and len(measures) == len(SERIES)
            text += f"; labels P, R >= {LABEL_TARGET} on every series: {verdict(every)}"
        report.note(text + f"; wall {walls[family]:.2f} s")
    report.note(f"mean {mode_name(split):<10} PyOD AUC: " + ", ".join(
        f"{d} {np.nanmean(peers[d]):.3f} ({walls[d]:.2f} s)" for d in peers))
    return aucs


# ---- 2. clean series -----------------------------------------------------------------------

def report_clean_series(report, splits):
    report.note("-- share of scored rows labelled on the clean series (mean / largest over "
                + ", ".join(SERIES) + "; wall time of the jobs):")
    clean = {name: load(name).astype(float) for name in SERIES}
    for family, settings in FAMILIES.items():
        cells = []
        for split in splits:
            outcomes = {name: family_job(clean[name], lookback, settings, split)
                        for name, lookback in SERIES.items()}
            cells.append(clean_cell(split, outcomes, family in QUIET_TARGET_FAMILIES))
        report.note(f"  {family:<15} " + "; ".join(cells))


def clean_cell(split, outcomes, with_target):
    shares = [o.flagged.mean() for o in outcomes.values() if o.error is None]
    wall = sum(o.seconds for o in outcomes.values())
    text = mode_name(split)
    if shares:
        text += f" {np.mean(shares):.1%} / {np.max(shares):.1%}"
        if with_target:
            met = len(shares) == len(outcomes) and max(shares) <= QUIET_TARGET
            text += f" {verdict(met)}"
    failed = [f"{name}: {o.error[:60]}" for name, o in outcomes.items() if o.error is not None]
    if failed:
        text += " (failed: " + "; ".join(failed) + ")"
    return text + f" ({wall:.1f} s)"


# ---- 3. the command line -------------------------------------------------------------------

def report_command_line(report, splits, detectors):
    report.note(f"-- the command line at its defaults on clean monthly series: share labelled "
                f"clean | spiked (seeds {', '.join(map(str, SEEDS))}): spikes found, share of "
                f"the other rows labelled | best cut: job, best PyOD | wall")
    with tempfile.TemporaryDirectory() as folder:
        for name, y in public_monthly_series().items():
            cases = [spiked_last_quarter(y, seed) for seed in SEEDS]
            peer_cuts = {split: peers_best_cut(detectors, cases, split) for split in splits}
            for algorithm in CLI_ALGORITHMS:
                for split in splits:
                    options = mode_options(split) + ["-al", algorithm]
                    clean = command_line_job(y, options, folder)
                    spiked = [(command_line_job(case, options, folder), spikes)
                              for case, spikes in cases]
                    report.note(f"  {name:<8} {algorithm:<9} {mode_name(split):<10} "
                                + command_line_line(clean, spiked, peer_cuts[split]))


def best_cut(outcome, spikes):
    """The most spikes one threshold on the scores labels while labelling at most
    QUIET_TARGET of the other scored rows."""
    is_spike = np.isin(outcome.rows, spikes)
    others = np.sort(outcome.scores[~is_spike])[::-1]
    allowed = int(QUIET_TARGET * len(others))
    bar = others[allowed] if allowed < len(others) else -np.inf
    return int((outcome.scores[is_spike] > bar).sum())


def peers_best_cut(detectors, cases, split):
    """The PyOD detector whose scores allow the best cut over the spiked cases, and that cut
    pooled over them."""
    cuts = {name: sum(best_cut(pyod_outcome(make, case, CLI_PEER_LOOKBACK, split), spikes)
                      for case, spikes in cases)
            for name, make in detectors.items()}
    best = max(cuts, key=cuts.get)
    return best, cuts[best]


def command_line_line(clean, spiked, peer_cut):
    """The clean share; over the spiked cases the spikes found, the other rows labelled and
    the best cuts of the job's and the PyOD detectors' scores."""
    outcomes = [clean] + [outcome for outcome, _ in spiked]
    failed = [o.error for o in outcomes if o.error is not None]
    if failed:
        return f"failed: {failed[0][:80]}"
    quiet = clean.flagged.mean()
    found = sum(np.isin(spikes, o.labelled()).sum() for o, spikes in spiked)
    total = sum(len(spikes) for _, spikes in spiked)
    others = share(sum(len(o.labelled()) - np.isin(o.labelled(), spikes).sum()
                       for o, spikes in spiked),
                   sum(len(o.rows) - np.isin(spikes, o.rows).sum() for o, spikes in spiked))
    cut = sum(best_cut(o, spikes) for o, spikes in spiked)
    peer, peer_found = peer_cut
    seconds = sum(o.seconds for o in outcomes)
    return (f"{quiet:6.1%} {verdict(quiet <= QUIET_TARGET):<6} | {found:2d}/{total} "
            f"{verdict(found >= SPIKES_FOUND_TARGET * total):<6} {others:6.1%} "
            f"{verdict(others <= QUIET_TARGET):<6} | {cut:2d}/{total}, {peer} "
            f"{peer_found:2d}/{total} | {seconds:6.2f} s")


def run(report):
    """Prints every section; returns the families' mean AUCs on the planted cases per mode."""
    warnings.filterwarnings("ignore")
    try:
        detectors = pyod_detectors()
        load("nile")
        warm_up(detectors)
    except ImportError as e:
        report.note(f"skipped: {e} (install the bench extra)")
        return {}
    splits = (None, default_split(), 0.3)
    start = time.perf_counter()
    aucs = {mode_name(split): report_planted_mode(report, split, detectors) for split in splits}
    report_clean_series(report, splits)
    report_command_line(report, splits, detectors)
    report.note(f"total {time.perf_counter() - start:.0f} s")
    return aucs


def main(arguments):
    import argparse
    import json

    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
    from harness import Report

    parser = argparse.ArgumentParser(description="Quality of the anomaly jobs.")
    parser.add_argument("--aucs", help="a file to write the families' mean AUCs to (JSON)")
    options = parser.parse_args(arguments)
    aucs = run(Report())
    if options.aucs:
        pathlib.Path(options.aucs).write_text(json.dumps(aucs, indent=1))


if __name__ == "__main__":
    main(sys.argv[1:])
