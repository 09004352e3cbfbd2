"""Feature construction against the pandas code a user would write instead.

- Per-asset simple statistics (7 statistics x 10 variables, 1e6 rows, 100 assets): the drivers'
  process pool against one `groupby(...).rolling(...).agg(...)` in the calling process.  The
  pool's gain depends on the processor count (it uses all processors but one).
- Pairwise rolling correlation of 10 variables over 2e5 rows of one asset: the worker's native
  co-moments against pandas' stacked pairwise `rolling(...).corr()` cut row by row with
  `triu_indices`; peak memory of both is printed (tracemalloc).
- Lag windows of 1e5 x 10 with window 30 against `shift` / `concat`.
- Interpolation of 1e6 rows at 1000 points against the per-row walk in Python lists.
"""
import copy
import math
import os
import tracemalloc

import numpy as np
import pandas as pd

from tessil_ts_libs.deps.brenk.trait_builder.timeseries import span_stat_features_pooled as ssf
from tessil_ts_libs.deps.brenk.trait_builder.timeseries.trait_gapfill import TraitGapfill
from tessil_ts_libs.sklearn.short_span_shapers import SmallDataWindowTransformer

SIMPLE = ["mean", "max", "min", "median", "std", "sum", "count"]


def sensor_table(rows, variables, assets, seed=0):
    rng = np.random.default_rng(seed)
    per = rows // assets
    frame = pd.DataFrame(rng.normal(size=(per * assets, variables)),
                         columns=[f"v{i}" for i in range(variables)])
    frame.insert(0, "date", np.tile(np.arange(per, dtype="int64"), assets))
    frame.insert(0, "asset", np.repeat(np.arange(assets), per))
    return frame


def quiet(fn):
    """Runs fn with the drivers' prints sent to /dev/null."""
    def run():
        with open(os.devnull, "w") as sink:
            saved = os.dup(1)
            os.dup2(sink.fileno(), 1)
            try:
                return fn()
            finally:
                os.dup2(saved, 1)
                os.close(saved)
    return run


def pairwise_peer(rows, window):
    """Stacked pairwise rolling correlation, cut row by row into the upper triangle."""
    stacked = rows.rolling(window).corr()
    n_col = rows.shape[1]
    iu = np.triu_indices(n_col, k=1)
    final = []
    for r in range(len(rows)):
        final.append(stacked.iloc[r * n_col:(r + 1) * n_col, :].to_numpy()[iu])
    return pd.DataFrame(final, index=rows.index)


def peak_mb(fn):
    tracemalloc.start()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1] / 2**20
    finally:
        tracemalloc.stop()


def interpolation_peer(X, features, time_id, points, delta):
    """The per-row walk: Python lists, numpy interp, then the late-boundary rule."""
    result = []
    for f in features:
        values = list(X[f])
        times = list(X[time_id])
        sample_t, sample_v = [], []
        for t, v in zip(times, values):
            if math.isnan(t) or math.isnan(v):
                continue
            sample_t.append(t)
            sample_v.append(v)
        at = copy.copy(points)
        row = list(np.interp(at, sample_t, sample_v))
        last = np.nanmax(sample_t)
        for i in range(len(at)):
            if last + delta < at[i]:
                row[i] = np.nan
        result.append(row)
    out = pd.DataFrame(result)
    out.index = features
    out.columns = at
    return out


def run(report):
    # Simple statistics per asset.
    table = sensor_table(1_000_000, 10, 100)
    variables = [f"v{i}" for i in range(10)]
    ours = quiet(lambda: ssf.simple_summary_statistics(table, 30, variables, "asset", "date",
                                                       aggregation_type="record"))
    peer = (lambda: table.set_index("date").groupby("asset")[variables].rolling(30)
            .agg(SIMPLE))
    report.note(f"pool of {max(os.cpu_count() - 1, 1)} worker processes")
    report.compare("simple statistics 1e6 rows x 10 vars x 100 assets", ours, peer,
                   "pandas groupby.rolling", repeat=1)

    # Pairwise correlation of one asset.
    one = sensor_table(200_000, 10, 1, seed=1)
    task = (one, "asset", "date", "record", 50, None, "correlation")
    rows = one.drop(columns="asset").set_index("date")
    got = ssf.single_asset_bivariate_summary(task).iloc[:, 1:-1].to_numpy()
    want = pairwise_peer(rows.iloc[:2000], 50).to_numpy()
    report.note(f"max |difference| over the first 2000 rows: "
                f"{np.nanmax(np.abs(got[:2000] - want)):.2e}")
    report.note(f"peak memory: ours {peak_mb(lambda: ssf.single_asset_bivariate_summary(task)):.0f}"
                f" MB, pandas stacked form {peak_mb(lambda: pairwise_peer(rows, 50)):.0f} MB")
    report.compare("pairwise rolling corr 10 vars x 2e5 rows w=50",
                   lambda: ssf.single_asset_bivariate_summary(task),
                   lambda: pairwise_peer(rows, 50), "pandas corr + row loop", repeat=1,
                   target=10)

    # Lag windows.
    X = np.random.default_rng(2).normal(size=(100_000, 10))
    model = SmallDataWindowTransformer(lookback_window=30)
    frame_peer = (lambda: pd.concat([pd.DataFrame(X).shift(k) for k in range(29, 0, -1)]
                                    + [pd.DataFrame(X)], axis=1).to_numpy())
    report.compare("lag windows 1e5 x 10, w=30", lambda: model.transform(X), frame_peer,
                   "pandas shift + concat", target=5)

    # Interpolation.
    rng = np.random.default_rng(3)
    n = 1_000_000
    frame = pd.DataFrame({"t": np.arange(n, dtype=float), "a": rng.normal(size=n),
                          "b": rng.normal(size=n)})
    frame.loc[rng.random(n) < 0.02, "b"] = np.nan
    points = list(rng.uniform(0, n, size=1000))
    sampler = TraitGapfill(["a", "b"], "t", points)
    report.compare("interpolation 1e6 rows, 2 features, 1000 points",
                   lambda: sampler.transform(frame),
                   lambda: interpolation_peer(frame, ["a", "b"], "t", points, 0.05),
                   "per-row walk", repeat=2, target=10)
