"""A whole anomaly-detection job on 50,000 rows and 10 feature columns through the job wrapper:
wall time and resident memory of each family (each job in a fresh process: the resident size
after loading the table and the peak during the job), the prediction-based job again while
three more jobs run at once, and the time the wrapper spends in its own steps (checks,
sampling regularisation, split, result assembly) apart from the pipelines."""
import multiprocessing
import time

import numpy as np
import pandas as pd

from tessil_ts_libs.deps.brenk.time_series import series_outlier_runner as sor

ROWS = 50_000
FEATURES = [f"f{j}" for j in range(10)]
SPIKES = (12_000, 27_500, 41_000)


def make_table(rows=ROWS, holes=()):
    rng = np.random.default_rng(0)
    i = np.arange(rows, dtype=float)
    data = {"Time": pd.date_range("2024-01-01", periods=rows, freq="1min").strftime(
        "%Y-%m-%d %H:%M:%S")}
    for j, name in enumerate(FEATURES):
        data[name] = np.sin(i / (20.0 + 7 * j)) + 0.05 * rng.standard_normal(rows)
    table = pd.DataFrame(data)
    for row in SPIKES:
        table.loc[row, "f0"] += 6.0
    if holes:
        table = table.drop(index=list(holes)).reset_index(drop=True)
    return table


JOB = dict(feature_columns=FEATURES, target_columns=["f0"], time_column="Time",
           execution_mode=sor.AnomalyExecutionModeType.BATCH,
           prediction_type=sor.AnomalyScoringPredictionType.BATCH)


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
    return [int(rank[(rows >= s) & (rows <= s + lookback)].min()) for s in SPIKES]


def job_in_fresh_process(algorithm, extra, answer):
    """Runs one job in this (spawned) process and sends back what it measured."""
    from harness import resident_memory

    table = make_table()
    loaded, _ = resident_memory()
    kwargs = dict(JOB, algorithm_type=algorithm, lookback_win=10, **extra)
    out, seconds = timed(lambda: sor.series_outlier_runner_wrapper(table, **kwargs))
    _, peak = resident_memory()
    if "error" in out:
        answer.put({"error": out["error"]})
    else:
        answer.put({"seconds": seconds, "loaded": loaded, "peak": peak,
                    "rows": len(out["result"]), "ranks": spike_ranks(out, table, 10)})


def measured_job(algorithm, extra):
    context = multiprocessing.get_context("spawn")
    answer = context.Queue()
    worker = context.Process(target=job_in_fresh_process, args=(algorithm, extra, answer))
    worker.start()
    found = answer.get()
    worker.join()
    return found


def describe(found):
    if "error" in found:
        return f"job failed: {found['error']}"
    return (f"wall {found['seconds']:.2f} s, resident {found['loaded']:.0f} MiB after loading, "
            f"peak {found['peak']:.0f} MiB (job adds {found['peak'] - found['loaded']:.0f} MiB), "
            f"{found['rows']} scored rows; best rank of each planted spike's rows among all "
            f"scores: {found['ranks']}")


def real_job(report, algorithm, label, **extra):
    found = measured_job(algorithm, extra)
    report.note(f"{label}: {describe(found)}")
    return found


def busy_job(report, algorithm, label, others=3, **extra):
    """The same job while `others` more run beside it."""
    context = multiprocessing.get_context("spawn")
    answers = [context.Queue() for _ in range(others)]  # kept alive until each job has read it
    jobs = [context.Process(target=job_in_fresh_process, args=(algorithm, extra, answer))
            for answer in answers]
    for job in jobs:
        job.start()
    try:
        found = measured_job(algorithm, extra)
    finally:
        for answer, job in zip(answers, jobs):
            answer.get()
            job.join()
    report.note(f"{label}, {others + 1} jobs at once: {describe(found)}")
    return found


def run(report):
    table = make_table()
    wrapper_steps(report, table)
    predad = "prediction-based job (search over the default catalogue, look-back 10)"
    quiet = real_job(report, sor.AnomalyAlgorithmType.PREDAD, predad, total_execution_time=60)
    busy = busy_job(report, sor.AnomalyAlgorithmType.PREDAD, predad, total_execution_time=60)
    if "seconds" in quiet and "seconds" in busy:
        report.note(f"busy / quiet wall time: x{busy['seconds'] / quiet['seconds']:.2f} "
                    f"(target: at most 2)")
    for algorithm, label, extra in [
            (sor.AnomalyAlgorithmType.WINDOWAD, "window-based job (isolation forest)", {}),
            # Relationship jobs score with the IID method only.
            (sor.AnomalyAlgorithmType.RELATIONSHIPAD, "relationship-based job",
             {"scoring_method": sor.AnomalyScoringAlgorithmType.IID}),
            (sor.AnomalyAlgorithmType.RECONSTRUCTAD, "reconstruction-based job (DNN_AE)", {})]:
        real_job(report, algorithm, label + ", look-back 10", **extra)
    _, seconds = timed(lambda: [sor.intelligent_lookback_window(
        table[["f0"] + FEATURES].to_numpy(), feature_columns=list(range(1, 11)),
        target_columns=[0], approach=a, max_lookback=50)
        for a in ("aic", "bic", "t-stat", "cv", "model-cv", "multi-stat")])
    report.note(f"automatic look-back (six estimates, 50,000 rows): {seconds:.2f} s")
