import numpy as np
import pytest
from scipy import stats

import tessil_ts_libs.deps.brenk.preprocessing.ts_transformer as tt


@pytest.fixture
def windows():
    return np.random.RandomState(0).randn(5, 7, 2)


def per_channel(windows, fn):
    """fn of every (window, channel) series, channel by channel per row."""
    return np.stack([np.concatenate([np.atleast_1d(fn(w[:, c])) for c in range(w.shape[1])])
                     for w in windows])


def haar(x):
    levels, x = [], list(x)
    while len(x) > 1:
        pairs = len(x) // 2
        approx = [(x[2 * i] + x[2 * i + 1]) / np.sqrt(2) for i in range(pairs)]
        levels.append([(x[2 * i] - x[2 * i + 1]) / np.sqrt(2) for i in range(pairs)])
        x = approx + ([x[-1]] if len(x) % 2 else [])
    out = x + [v for level in reversed(levels) for v in level]
    return np.array(out + [0.0] * (7 - len(out)))


def standardise(x):
    return (x - x.mean(axis=0)) / x.std(axis=0)


REFERENCES = {
    "NormalizedFlatten": lambda w: standardise(w).reshape(-1),
    "DifferenceNormalizedFlatten": lambda w: standardise(np.diff(w, axis=0)).reshape(-1),
    "LocalizedFlatten": lambda w: (w - w[-1]).reshape(-1),
    "WaveletFeatures": lambda w: per_channel([w], haar)[0],
    "FFTFeatures": lambda w: per_channel([w], lambda s: np.abs(np.fft.rfft(s)) / len(s))[0],
    "SummaryStatistics": lambda w: per_channel(
        [w], lambda s: [s.mean(), s.std(), s.min(), s.max()])[0],
    "AdvancedSummaryStatistics": lambda w: per_channel(
        [w], lambda s: [s.mean(), s.std(), s.min(), s.max(), np.median(s),
                        np.percentile(s, 25), np.percentile(s, 75), s[-1]])[0],
    "HigherOrderStatistics": lambda w: per_channel(
        [w], lambda s: [stats.skew(s), stats.kurtosis(s)])[0],
}


@pytest.mark.parametrize("name", sorted(REFERENCES))
def test_window_features_match_their_definitions(windows, name):
    out = getattr(tt, name)().fit_transform(windows)
    expected = np.stack([REFERENCES[name](w) for w in windows])
    np.testing.assert_allclose(out, expected, atol=1e-10)


def test_wavelets_keep_the_energy_and_flat_windows_stay_finite(windows):
    out = tt.WaveletFeatures().fit_transform(windows)
    np.testing.assert_allclose((out ** 2).sum(axis=1), (windows ** 2).sum(axis=(1, 2)))
    flat = np.ones((2, 5, 1))
    for name in ("NormalizedFlatten", "HigherOrderStatistics", "DifferenceNormalizedFlatten"):
        assert np.all(np.isfinite(getattr(tt, name)().fit_transform(flat)))


def test_tables_are_cut_into_windows_and_tensors_kept():
    table = np.arange(20.0).reshape(10, 2)
    tensor = tt.TimeTensorTransformer(lookback_win=4, feature_columns=[1]).fit_transform(table)
    assert tensor.shape == (7, 4, 1)
    np.testing.assert_array_equal(tensor[0, :, 0], [1, 3, 5, 7])
    out = tt.SummaryStatistics(lookback_win=3).fit_transform(table)
    np.testing.assert_allclose(out[0], [2, np.std([0, 2, 4]), 0, 4, 3, np.std([1, 3, 5]), 1, 5])
    with pytest.raises(ValueError, match="at least 2 rows"):
        tt.DifferenceNormalizedFlatten().fit_transform(np.ones((3, 1, 2)))
