"""Spike screens and the robust graphical lasso against the same loops written with numpy/pandas.

The spike-screen peers run the window scheme over each column with one numpy call per window
(np.histogram, or np.nanmean / np.nanstd and math.erfc per value), as a user would write it.
The bell-curve screen is also timed against its best vectorised form: every window of the whole
table at once through sliding_window_view, scipy's vectorised erfc, and the marks scattered back.
The histogram screen has no such form (numpy's "auto" rule picks a bin count per window), so its
peer stays the per-window loop.  The graphical-lasso peer is the ADMM loop written with
numpy.matrix, which is already its vectorised form: both sides use numpy's LAPACK for the two
eigen-decompositions of every pass, with BLAS limited to one thread (threads only add overhead
at 50 x 50, and make timings erratic on a loaded machine).
"""
import math

import numpy as np
import pandas as pd
from threadpoolctl import threadpool_limits

from tessil_ts_libs.deps.brenk.preprocessing.sturdy_precision_net import SturdyPrecisionNet
from tessil_ts_libs.deps.brenk.preprocessing.timeseries.bellcurve_spike_screen import (
    BellcurveSpikeScreen,
)
from tessil_ts_libs.deps.brenk.preprocessing.timeseries.binned_spike_screen import (
    BinnedSpikeScreen,
)

ROWS, COLS, WINDOW = 100_000, 10, 10
EPS = np.finfo(float).eps


def spiky_table():
    rng = np.random.default_rng(0)
    t = np.arange(ROWS)[:, None]
    X = np.sin(t / 50.0 + np.arange(COLS)) + 0.1 * rng.standard_normal((ROWS, COLS))
    X[rng.random(X.shape) < 0.001] += 8.0
    X[rng.random(X.shape) < 0.01] = np.nan
    return pd.DataFrame(X, columns=[f"c{i}" for i in range(COLS)])


def windows(n, w):
    for k in range(w, n, w):
        yield k - w, min(k + w, n)


def histogram_peer(X, threshold, bins="auto"):
    mask = np.zeros(X.shape)
    for i, label in enumerate(X.columns):
        x = X[label].to_numpy()
        for start, end in windows(len(x), WINDOW):
            win = x[start:end]
            positions = np.flatnonzero(~np.isnan(win))
            if positions.size == 0:
                continue
            values = win[positions]
            counts, edges = np.histogram(values, bins=bins)
            left, right = edges[:-1], edges[1:]
            centres = left + (right - left) / 2.0
            width = right[0] - left[0]
            dense = counts / counts.sum() > threshold
            lo = centres[dense] - 0.5 * width
            hi = centres[dense] + 0.5 * width
            # A dense bin as wide as the first one also covers its own edges.
            same = np.abs((right - left)[dense] - width) <= 8 * EPS * np.maximum(
                np.abs(left[dense]), np.abs(right[dense]))
            lo = np.where(same, np.minimum(lo, left[dense]), lo)
            hi = np.where(same, np.maximum(hi, right[dense]), hi)
            covered = ((values[:, None] >= lo) & (values[:, None] <= hi)).any(axis=1)
            mask[start + positions[~covered], i] = 1.0
    return mask


def bellcurve_peer(X, threshold):
    mask = np.zeros(X.shape)
    root2 = math.sqrt(2)
    for i, label in enumerate(X.columns):
        x = X[label].to_numpy()
        for start, end in windows(len(x), WINDOW):
            win = x[start:end]
            mean, std = np.nanmean(win), np.nanstd(win)
            if not std:
                continue
            for p, v in enumerate(win):
                if math.isnan(v):
                    continue
                z = abs(v - mean) / std
                if 0.5 * math.erfc(z / root2) <= threshold:
                    mask[start + p, i] = 1.0
    return mask


def bellcurve_vectorised(X, threshold):
    from numpy.lib.stride_tricks import sliding_window_view
    from scipy.special import erfc

    x = X.to_numpy(dtype=float)
    n, cols = x.shape
    starts = np.arange(0, n - WINDOW, WINDOW)
    span = 2 * WINDOW
    padded = np.full((starts[-1] + span, cols), np.nan)
    padded[:n] = x
    win = sliding_window_view(padded, span, axis=0)[starts]  # (windows, cols, span)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = np.nanmean(win, axis=2, keepdims=True)
        std = np.nanstd(win, axis=2, keepdims=True)
        std[std == 0] = np.nan
        marked = 0.5 * erfc(np.abs(win - mean) / std / math.sqrt(2)) <= threshold
    w_idx, c_idx, p_idx = np.nonzero(marked)
    mask = np.zeros((starts[-1] + span, cols))
    mask[starts[w_idx] + p_idx, c_idx] = 1.0
    return mask[:n]


def glasso_peer(M, pho, lam, passes):
    def soft(data, value):
        data = np.asarray(data)
        factor = 1 - value / np.absolute(data)
        factor.clip(min=0, max=None, out=factor)
        return data * factor

    def rebuild(A, scale, diagonal):
        w, v = np.linalg.eigh(A)
        Q = np.matrix(v)
        return scale * Q * np.matrix(np.diag(diagonal(w))) * Q.T

    U_1, U_2, Z, theta, theta_prev, L = (M * 0.0 for _ in range(6))
    S = M - L
    mu_1 = mu_2 = 0.2
    for iteration in range(1, passes + 1):
        S = np.matrix(soft((M - L) + (1 / mu_2) * U_2, lam * 1.0 / mu_2))
        L = rebuild((M - S) + (1.0 / mu_2) * (U_2 - theta), 1.0, lambda w: np.maximum(w, 0))
        U_2 = U_2 + mu_2 * ((M - L) - S)
        theta = rebuild(mu_1 * (Z - U_1) - L, 1.0 / (2 * mu_1),
                        lambda w: w + np.sqrt(np.square(w) + 4 * mu_1))
        Z = np.matrix(soft(theta + U_1, pho * 1.0 / mu_1))
        U_1 = (U_1 + theta) - Z
        if iteration > 1:
            c1 = (np.linalg.norm(theta - theta_prev, "fro") ** 2
                  / np.linalg.norm(theta_prev, "fro") ** 2)
            c2 = np.linalg.norm((M - L) - S, "fro") ** 2 / np.linalg.norm(M, "fro") ** 2
            if c1 < 0.0 and c2 < 0.0:
                break
        theta_prev = theta.copy()
        mu_1 *= 1.2
        mu_2 *= 1.2
    return L


def run(report):
    import warnings

    warnings.simplefilter("ignore", PendingDeprecationWarning)
    X = spiky_table()

    screen = BinnedSpikeScreen(sliding_window_size=WINDOW, threshold=0.1)
    ours = screen.transform(X)
    np.testing.assert_array_equal(ours, histogram_peer(X, 0.1))
    report.note(f"BinnedSpikeScreen marks {int(ours.sum())} cells")
    report.compare("BinnedSpikeScreen.transform 1e5x10 w=10 bins=auto",
                   lambda: screen.transform(X), lambda: histogram_peer(X, 0.1),
                   "np.histogram per window", repeat=1, target=20)

    bell = BellcurveSpikeScreen(sliding_window_size=WINDOW)
    ours = bell.transform(X)
    np.testing.assert_array_equal(ours, bellcurve_peer(X, 0.01))
    np.testing.assert_array_equal(ours, bellcurve_vectorised(X, 0.01))
    report.note(f"BellcurveSpikeScreen marks {int(ours.sum())} cells")
    report.compare("BellcurveSpikeScreen.transform 1e5x10 w=10",
                   lambda: bell.transform(X), lambda: bellcurve_peer(X, 0.01),
                   "np.nanmean/nanstd+erfc", repeat=1, target=20,
                   best=lambda: bellcurve_vectorised(X, 0.01),
                   best_name="window views + erfc", best_target=2)

    rng = np.random.default_rng(1)
    A = rng.standard_normal((50, 50))
    M = A @ A.T / 50
    M[3, 17] = M[17, 3] = M[3, 17] + 5.0
    net = SturdyPrecisionNet(pho=0.1, lambda_=0.1, maxIteration=1000, epsilon=0.0)
    with threadpool_limits(1, "blas"):
        np.testing.assert_allclose(net.transform(M), glasso_peer(M, 0.1, 0.1, 1000), atol=1e-6)
        report.compare("SturdyPrecisionNet 50x50, 1000 passes", lambda: net.transform(M),
                       lambda: glasso_peer(M, 0.1, 0.1, 1000), "numpy.matrix loop", repeat=3)
