"""Pipeline catalogues and the step-difference blend.

- Import time of each catalogue module in a fresh interpreter, with the optional libraries as
  installed and with them hidden: the whole import (libraries included) and the module's own
  share (its libraries imported first).  Importing builds every catalogue constant.
- StepdiffBlend fit and predict on 1e4 rows with a 10-second search budget: wall times, and the
  mean absolute error of its one-step forecasts against the seasonal-naive forecast (the value
  one season earlier).
- StepdiffBlend fit time against its time budget (2 s and 10 s): the fit is to end within 1.2x
  the budget.
"""
import subprocess
import sys
import time

import numpy as np

SEASON = 24

CATALOGUES = [
    ("fitgraph_catalog", "tessil_ts_libs.deps.brenk.utils.fitgraph_catalog",
     ["sklearn.ensemble", "sklearn.linear_model", "xgboost"]),
    ("seqgraph_catalog", "tessil_ts_libs.deps.brenk.utils.seqgraph_catalog",
     ["sklearn.ensemble", "sklearn.linear_model", "sklearn.svm", "sklearn.neural_network",
      "xgboost", "tensorflow", "lightgbm"]),
]


def child_import_seconds(module, preload, hide):
    code = (
        "import sys, time\n"
        f"for name in {hide!r}: sys.modules[name] = None\n"
        f"for name in {preload!r}:\n"
        "    try: __import__(name)\n"
        "    except ImportError: pass\n"
        "import logging; logging.disable(logging.CRITICAL)\n"
        "start = time.perf_counter()\n"
        f"import {module}\n"
        "print(time.perf_counter() - start)\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          check=True)
    return float(done.stdout.strip().splitlines()[-1])


def bench_imports(report):
    for label, module, libraries in CATALOGUES:
        cases = [("optional libraries as installed", [])]
        cases.append(("lightgbm, tensorflow hidden" if label == "fitgraph_catalog"
                      else "xgboost, lightgbm, tensorflow hidden",
                      ["lightgbm", "tensorflow"] if label == "fitgraph_catalog"
                      else ["xgboost", "lightgbm", "tensorflow"]))
        for case, hide in cases:
            whole = min(child_import_seconds(module, [], hide) for _ in range(3))
            own = min(child_import_seconds(module, libraries, hide) for _ in range(3))
            report.note(f"import {label:<17} {case:<38} whole {whole * 1e3:8.1f} ms   "
                        f"module's own {own * 1e3:8.1f} ms")


def seasonal_table(rows, seed=0):
    t = np.arange(rows)
    rng = np.random.default_rng(seed)
    level = (50 + 10 * np.sin(2 * np.pi * t / SEASON) + 4 * np.sin(2 * np.pi * t / (SEASON / 3))
             + 0.0005 * t)
    series = level + rng.normal(scale=1.0, size=rows)
    return np.column_stack([series, np.cos(2 * np.pi * t / SEASON)])


def bench_stepdiff_blend(report):
    from tessil_ts_libs.deps.brenk.time_series.models.stepdiff_blend import StepdiffBlend

    table = seasonal_table(10_000)
    split = 8_000
    model = StepdiffBlend(feature_columns=[0, 1], target_columns=[0], lookback_win=2 * SEASON,
                          pred_win=1, store_lookback_history=True, total_execution_time=10,
                          execution_time_per_pipeline=5)
    start = time.perf_counter()
    model.fit(table[:split])
    fit_seconds = time.perf_counter() - start
    start = time.perf_counter()
    forecasts = model.predict(table[split:])[:, 0]
    predict_seconds = time.perf_counter() - start
    truth = table[split:, 0]
    naive = table[split - SEASON:len(table) - SEASON, 0]
    ours, theirs = np.mean(np.abs(forecasts - truth)), np.mean(np.abs(naive - truth))
    ensemble = model.model_.steps[-1][1]
    report.note(f"StepdiffBlend 1e4 rows (8000 fit, 2000 forecast), budget 10 s: "
                f"fit {fit_seconds:6.2f} s, predict {predict_seconds * 1e3:7.1f} ms, "
                f"{ensemble.n_pipelines_finished_}/{ensemble.n_pipelines_explored_} pipelines, "
                f"leader {ensemble.leader_names_[0]}")
    report.note(f"StepdiffBlend one-step mean absolute error {ours:.3f}   seasonal naive "
                f"{theirs:.3f}   ratio {ours / theirs:.2f}")


BUDGET_TARGET = 1.2


def bench_stepdiff_budget(report):
    from tessil_ts_libs.deps.brenk.time_series.models.stepdiff_blend import StepdiffBlend

    table = seasonal_table(10_000)[:8_000]
    for budget in (2, 10):
        model = StepdiffBlend(feature_columns=[0, 1], target_columns=[0],
                              lookback_win=2 * SEASON, pred_win=1, total_execution_time=budget,
                              execution_time_per_pipeline=budget / 2)
        start = time.perf_counter()
        model.fit(table)
        seconds = time.perf_counter() - start
        ensemble = model.model_.steps[-1][1]
        skipped = sum(row["status"].startswith("skipped") for row in ensemble.leaderboard_)
        ratio = seconds / budget
        verdict = "met" if ratio <= BUDGET_TARGET else "MISSED"
        report.note(f"StepdiffBlend 8000 rows, budget {budget:2d} s: fit {seconds:6.2f} s "
                    f"= x{ratio:4.2f} the budget (target x{BUDGET_TARGET:g}: {verdict}), "
                    f"{ensemble.n_pipelines_explored_} pipelines tried, {skipped} skipped")


def run(report):
    bench_imports(report)
    bench_stepdiff_blend(report)
    bench_stepdiff_budget(report)
