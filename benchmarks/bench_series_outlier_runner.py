"""A whole anomaly-detection job on 50,000 rows and 10 feature columns through the job wrapper:
wall time and resident memory of each family (each job in a fresh process: the resident size
after loading the table and the peak during the job), the prediction-based job again while
three more jobs run at once, and the time the wrapper spends in its own steps (checks,
sampling regularisation, split, result assembly) apart from the pipelines.

Each job's time is also printed as a ratio to scikit-learn's IsolationForest fitted and scored on
the same standardised look-back windows (10 rows of the 10 feature columns, 100 features),
measured in the same run, so that the figure survives a loaded machine.

``python benchmarks/bench_series_outlier_runner.py --job NAME`` runs one job (a name of JOBS, or
``reference`` for the IsolationForest) in this process and prints what it measured as one JSON
line; benchmarks/compare_builds.py uses it to time two builds side by side."""
import json
import multiprocessing
import sys
import time

import numpy as np
import pandas as pd

from tessil_ts_libs.deps.brenk.time_series import series_outlier_runner as sor

ROWS = 50_000
FEATURES = [f"f{j}" for j in range(10)]
SPIKES = (12_000, 27_500, 41_000)


def spike_rows(rows):
    """The planted spikes' rows in a table of `rows` rows (at the same fractions of it)."""
    return [s * rows // ROWS for s in SPIKES]


def make_table(rows=ROWS, holes=()):
    rng = np.random.default_rng(0)
    i = np.arange(rows, dtype=float)
    data = {"Time": pd.date_range("2024-01-01", periods=rows, freq="1min").strftime(
        "%Y-%m-%d %H:%M:%S")}
    for j, name in enumerate(FEATURES):
        data[name] = np.sin(i / (20.0 + 7 * j)) + 0.05 * rng.standard_normal(rows)
    table = pd.DataFrame(data)
    for row in spike_rows(rows):
        table.loc[row, "f0"] += 6.0
    if holes:
        table = table.drop(index=list(holes)).reset_index(drop=True)
    return table


JOB = dict(feature_columns=FEATURES, target_columns=["f0"], time_column="Time",
           execution_mode=sor.AnomalyExecutionModeType.BATCH,
           prediction_type=sor.AnomalyScoringPredictionType.BATCH)
LOOKBACK = 10
# The timed jobs, each family at its defaults but for the look-back: (description, settings,
# rows).  The prediction-based job also runs on 1,000 rows, where the search's fixed costs
# weigh more than its fits.
JOBS = {
    "window": ("window-based job (isolation forest)",
               dict(algorithm_type=sor.AnomalyAlgorithmType.WINDOWAD), ROWS),
    # Relationship jobs score with the IID method only.
    "relationship": ("relationship-based job",
                     dict(algorithm_type=sor.AnomalyAlgorithmType.RELATIONSHIPAD,
                          scoring_method=sor.AnomalyScoringAlgorithmType.IID), ROWS),
    "reconstruction": ("reconstruction-based job (DNN_AE)",
                       dict(algorithm_type=sor.AnomalyAlgorithmType.RECONSTRUCTAD), ROWS),
    "deepad": ("DeepAD job (default catalogue)",
               dict(algorithm_type=sor.AnomalyAlgorithmType.DEEPAD), ROWS),
    "predad": ("prediction-based job (search over the default catalogue, budget 60 s)",
               dict(algorithm_type=sor.AnomalyAlgorithmType.PREDAD, total_execution_time=60),
               ROWS),
    "predad-1k": ("prediction-based job on 1,000 rows (default catalogue and budget)",
                  dict(algorithm_type=sor.AnomalyAlgorithmType.PREDAD), 1_000),
}


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - start


def family_result(n):
    return {"timestamps": np.array([str(i) for i in range(n)]), "model_summary": "[]",
            "run_time": 0.0, "anomaly_score": np.linspace(0.0, 1.0, n),
            "anomaly_threshold": np.full(n, 0.5), "predictions": np.ones(n),
            "lookback_win": 10, "num_pipelines_explored": 1, "num_pipelines_finished": 1}


def wrapper_steps(report, table):
    """The wrapper with its family runner replaced, so that only its own steps are timed."""
    saved = sor.run_timeseries_deepad
    try:
        sor.run_timeseries_deepad = lambda **kw: {"error": "stopped"}
        _, checks = timed(lambda: sor.series_outlier_runner_wrapper(table, lookback_win=10, **JOB))
        resample_table = make_table(holes=range(100, 5000, 50))
        _, resampled = timed(
            lambda: sor.series_outlier_runner_wrapper(resample_table, lookback_win=10, **JOB))
        ready = family_result(ROWS)
        sor.run_timeseries_deepad = lambda **kw: ready
        out, with_result = timed(
            lambda: sor.series_outlier_runner_wrapper(table, lookback_win=10, **JOB))
    finally:
        sor.run_timeseries_deepad = saved
    assert len(out["result"]) == ROWS
    report.note(f"wrapper's own steps, 50,000 x 10: checks + regularity test + split "
                f"{checks * 1e3:.0f} ms; with resampling ({len(resample_table)} rows, 1% gaps) "
                f"{resampled * 1e3:.0f} ms; result assembly of 50,000 entries "
                f"{(with_result - checks) * 1e3:.0f} ms")


def spike_ranks(result, table, lookback):
    """For each planted spike, the best rank (0 = highest score) among the rows whose look-back
    window holds it."""
    row_of = {t: i for i, t in enumerate(table["Time"])}
    rows = np.array([row_of[e["timestamp"]] for e in result["result"]])
    scores = np.array([e["value"]["anomaly_score"][0] for e in result["result"]])
    rank = np.empty(len(scores), dtype=int)
    rank[np.argsort(-scores, kind="stable")] = np.arange(len(scores))
    return [int(rank[(rows >= s) & (rows <= s + lookback)].min())
            for s in spike_rows(len(table))]


def measure_job(name):
    """Runs the job `name` in this process: its wall time, resident sizes and spike ranks."""
    from harness import resident_memory

    _, settings, rows = JOBS[name]
    table = make_table(rows)
    loaded, _ = resident_memory()
    kwargs = dict(JOB, lookback_win=LOOKBACK, **settings)
    out, seconds = timed(lambda: sor.series_outlier_runner_wrapper(table, **kwargs))
    _, peak = resident_memory()
    if "error" in out:
        return {"error": out["error"]}
    return {"seconds": seconds, "loaded": loaded, "peak": peak, "rows": len(out["result"]),
            "ranks": spike_ranks(out, table, LOOKBACK),
            "pipelines": [out.get("num_pipelines_finished"), out.get("num_pipelines_explored")]}


def reference_windows(table):
    """The look-back windows of the feature columns, flattened and standardised."""
    values = table[FEATURES].to_numpy(dtype=float)
    windows = np.lib.stride_tricks.sliding_window_view(values, LOOKBACK, axis=0)
    flat = windows.reshape(len(windows), -1)
    return (flat - flat.mean(axis=0)) / (flat.std(axis=0) + 1e-12)


def measure_reference(repeat=3):
    """Best wall time of scikit-learn's IsolationForest fitted and scored on the job's windows."""
    from sklearn.ensemble import IsolationForest

    windows = reference_windows(make_table())
    best = min(timed(lambda: IsolationForest(random_state=0).fit(windows).score_samples(windows))[1]
               for _ in range(repeat))
    return {"seconds": best}


def job_in_fresh_process(name, answer):
    """Runs one job in this (spawned) process and sends back what it measured."""
    answer.put(measure_job(name))


def measured_job(name):
    context = multiprocessing.get_context("spawn")
    answer = context.Queue()
    worker = context.Process(target=job_in_fresh_process, args=(name, answer))
    worker.start()
    found = answer.get()
    worker.join()
    return found


def describe(found, reference):
    if "error" in found:
        return f"job failed: {found['error']}"
    return (f"wall {found['seconds']:.2f} s (x{found['seconds'] / reference:.1f} the "
            f"IsolationForest reference), resident {found['loaded']:.0f} MiB after loading, "
            f"peak {found['peak']:.0f} MiB (job adds {found['peak'] - found['loaded']:.0f} MiB), "
            f"{found['rows']} scored rows, pipelines finished / explored "
            f"{found['pipelines'][0]} / {found['pipelines'][1]}; best rank of each planted "
            f"spike's rows among all scores: {found['ranks']}")


def real_job(report, name, reference):
    found = measured_job(name)
    report.note(f"{JOBS[name][0]}, look-back {LOOKBACK}: {describe(found, reference)}")
    return found


def busy_job(report, name, reference, others=3):
    """The same job while `others` more run beside it."""
    context = multiprocessing.get_context("spawn")
    answers = [context.Queue() for _ in range(others)]  # kept alive until each job has read it
    jobs = [context.Process(target=job_in_fresh_process, args=(name, answer))
            for answer in answers]
    for job in jobs:
        job.start()
    try:
        found = measured_job(name)
    finally:
        for answer, job in zip(answers, jobs):
            answer.get()
            job.join()
    report.note(f"{JOBS[name][0]}, look-back {LOOKBACK}, {others + 1} jobs at once: "
                f"{describe(found, reference)}")
    return found


def run(report):
    table = make_table()
    wrapper_steps(report, table)
    reference = measure_reference()["seconds"]
    report.note(f"reference: IsolationForest fitted and scored on the {ROWS - LOOKBACK + 1} "
                f"standardised windows of {LOOKBACK} rows x {len(FEATURES)} columns: "
                f"{reference:.2f} s")
    found = {name: real_job(report, name, reference) for name in JOBS}
    busy = busy_job(report, "predad", reference)
    if "seconds" in found["predad"] and "seconds" in busy:
        report.note(f"busy / quiet wall time: x{busy['seconds'] / found['predad']['seconds']:.2f} "
                    f"(target: at most 2)")
    _, seconds = timed(lambda: [sor.intelligent_lookback_window(
        table[["f0"] + FEATURES].to_numpy(), feature_columns=list(range(1, 11)),
        target_columns=[0], approach=a, max_lookback=50)
        for a in ("aic", "bic", "t-stat", "cv", "model-cv", "multi-stat")])
    report.note(f"automatic look-back (six estimates, 50,000 rows): {seconds:.2f} s")


def main(arguments):
    import argparse
    import warnings

    parser = argparse.ArgumentParser(description="Runs one timed job and prints it as JSON.")
    parser.add_argument("--job", required=True, choices=sorted(JOBS) + ["reference"])
    name = parser.parse_args(arguments).job
    warnings.filterwarnings("ignore")
    found = measure_reference() if name == "reference" else measure_job(name)
    print(json.dumps(found), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
