"""Baseline forecasters against the tools users would otherwise reach for.

- TripleSmoother fit + 100-step forecast against statsmodels' ExponentialSmoothing with the same
  three smoothing factors fixed, against the same recursion as a plain Python loop, and against
  scipy.signal.lfilter running a third-order linear recursion over a series of the same length
  (the cheapest compiled recursion: a floor for any sequential smoother).
- TrailingLevelModel sliding-window means against pandas' rolling mean and against the best
  vectorised form (running sums of values and of NaN counts with np.cumsum).
"""
import warnings

import numpy as np
import pandas as pd
from harness import best_time

from tessil_ts_libs.deps.brenk.time_series.models.trailing_level import TrailingLevelModel
from tessil_ts_libs.deps.brenk.time_series.models.triple_smoother import TripleSmoother

SEASON = 24
# Factors that keep the recursion stable on a million points (larger trend factors diverge).
ALPHA, BETA, GAMMA = 0.3, 0.05, 0.1
HORIZON = 100


def python_loop(series, L=SEASON, alpha=ALPHA, beta=BETA, gamma=GAMMA, n_preds=HORIZON):
    """The smoothing recursion, initial components and forecast as plain Python."""
    x = series.tolist()
    n = len(x)
    trend = 0.0
    for i in range(L):
        trend += (x[i + L] - x[i]) / L
    trend /= L
    seasons = n // L
    averages = [sum(x[j * L:j * L + L]) / L for j in range(seasons)]
    seasonals = [sum(x[j * L + i] - averages[j] for j in range(seasons)) / seasons
                 for i in range(L)]
    smooth = x[0]
    fitted = [x[0]]
    for i in range(1, n):
        value, previous, k = x[i], smooth, i % L
        s = seasonals[k]
        smooth = alpha * (value - s) + (1 - alpha) * (previous + trend)
        trend = beta * (smooth - previous) + (1 - beta) * trend
        seasonals[k] = gamma * (value - smooth) + (1 - gamma) * s
        fitted.append(smooth + trend + seasonals[k])
    for m in range(1, n_preds + 1):
        fitted.append(smooth + m * trend + seasonals[(n - 1 + m) % L])
    return fitted


def seasonal_series(n, seed=0):
    t = np.arange(n)
    rng = np.random.default_rng(seed)
    return 100 + 0.001 * t + 10 * np.sin(2 * np.pi * t / SEASON) + rng.normal(size=n)


def bench_triple_smoother(report):
    from scipy.signal import lfilter
    from statsmodels.tsa.holtwinters import ExponentialSmoothing

    for n, label, repeat in [(1_000, "1e3", 5), (100_000, "1e5", 3), (1_000_000, "1e6", 1)]:
        series = seasonal_series(n)
        model = TripleSmoother(season_len=SEASON, alpha=ALPHA, beta=BETA, gamma=GAMMA)

        def ours():
            return model.fit(series).predict(HORIZON)

        def statsmodels_fit():
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                fitted = ExponentialSmoothing(series, trend="add", seasonal="add",
                                              seasonal_periods=SEASON).fit(
                    smoothing_level=ALPHA, smoothing_trend=BETA, smoothing_seasonal=GAMMA,
                    optimized=False)
                return fitted.forecast(HORIZON)

        forecast = ours()
        assert np.all(np.isfinite(forecast))
        np.testing.assert_allclose(forecast, python_loop(series), rtol=1e-9)
        report.compare(f"TripleSmoother fit+predict({HORIZON}) {label}", ours, statsmodels_fit,
                       "statsmodels ExpSmooth", repeat=repeat,
                       target=5 if n == 100_000 else None,
                       best=lambda: lfilter([ALPHA], [1.0, -(1 - ALPHA), 0.0, 0.0], series),
                       best_name="lfilter order-3 recursion")
        report.compare(f"TripleSmoother fit+predict({HORIZON}) {label}", ours,
                       lambda: python_loop(series), "python loop", repeat=repeat,
                       target=100 if n == 100_000 else None)
        # predictions_ is a list of Python floats: making those objects is a floor that no
        # implementation returning that list goes under.
        values = np.empty(n + HORIZON)
        floor = best_time(values.tolist, repeat)
        report.note(f"floor at {label}: a list of {n + HORIZON} floats takes "
                    f"{floor * 1e3:.3f} ms to build (numpy tolist)")


def bench_trailing_level(report):
    rows, cols, window = 1_000_000, 10, 50
    X = np.random.default_rng(1).normal(size=(rows, cols))
    frame = pd.DataFrame(X)
    model = TrailingLevelModel(lookback_win=window)

    ours = model.predict(X, prediction_type="sliding")
    # Row i of ours is the mean of rows i .. i+49, which pandas reports at row i+49.
    peer = frame.rolling(window).mean().to_numpy()
    np.testing.assert_allclose(ours, peer[window - 1:rows - 1], rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(ours, cumsum_means(X, window), rtol=1e-7, atol=1e-9)
    report.compare("TrailingLevelModel sliding 1e6x10 window 50",
                   lambda: model.predict(X, prediction_type="sliding"),
                   lambda: frame.rolling(window).mean(), "pandas rolling.mean", target=1,
                   best=lambda: cumsum_means(X, window), best_name="np.cumsum running sums")


def cumsum_means(X, window):
    """NaN-ignoring mean of every full trailing window but the last, by running sums."""
    present = ~np.isnan(X)
    sums = np.cumsum(np.where(present, X, 0.0), axis=0)
    counts = np.cumsum(present, axis=0)
    sums = np.vstack([np.zeros((1, X.shape[1])), sums])
    counts = np.vstack([np.zeros((1, X.shape[1])), counts])
    last = X.shape[0] - window  # windows starting at 0 .. last - 1
    with np.errstate(invalid="ignore", divide="ignore"):
        return ((sums[window:window + last] - sums[:last])
                / (counts[window:window + last] - counts[:last]))


def run(report):
    bench_triple_smoother(report)
    bench_trailing_level(report)
