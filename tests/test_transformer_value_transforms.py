import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone

import tessil_ts_libs.deps.brenk.preprocessing.transformer as vt

# name -> the transform of a column with training values `train` applied to `x`
EXPECTED = {
    "Log": lambda train, x: np.log(x),
    "Sqrt": lambda train, x: np.sqrt(x),
    "Anscombe": lambda train, x: 2 * np.sqrt(x + 3 / 8),
    "Reciprocal": lambda train, x: 1 / x,
    "MeanDivision": lambda train, x: x / train.mean(),
    "MeanSubtraction": lambda train, x: x - train.mean(),
    "MeanDivisionLog": lambda train, x: np.log(x / train.mean() + 1 - train.min() / train.mean()),
    "MeanSubtractionLog": lambda train, x: np.log(x - train.min() + 1),
    "TSMinMaxScaler": lambda train, x: (x - train.min()) / np.ptp(train),
    "MinMaxXYScaler": lambda train, x: (x - train.min()) / np.ptp(train),
    "Fisher": lambda train, x: np.arctanh(np.clip(2 * (x - train.min()) / np.ptp(train) - 1,
                                                  -0.999, 0.999)),
}


@pytest.mark.parametrize("name", sorted(EXPECTED))
def test_values_per_channel_of_windows(name):
    rng = np.random.RandomState(0)
    # Channel 0 within the domain of every curve (>= 1), channel 1 ten times larger.
    windows = rng.uniform(1, 3, size=(6, 4, 2)) * [1, 10]
    model = getattr(vt, name)().fit(windows)
    out = model.transform(windows)
    assert out.shape == windows.shape and out.dtype == np.float64
    for c in range(2):
        train = windows[:, :, c].ravel()
        np.testing.assert_allclose(out[:, :, c].ravel(), EXPECTED[name](train, train),
                                   rtol=1e-10, err_msg=name)
    assert clone(model).get_params() == {}


@pytest.mark.parametrize("name", ["Log", "Sqrt", "Anscombe", "Reciprocal", "MeanDivisionLog",
                                  "MeanSubtractionLog", "Fisher"])
def test_values_outside_the_domain_give_finite_results(name):
    train = np.array([[-5.0], [0.0], [2.0], [7.0]])
    model = getattr(vt, name)().fit(train)
    out = model.transform(np.array([[-50.0], [-5.0], [0.0], [70.0], [np.nan]]))
    assert np.all(np.isfinite(out[:4])) and np.isnan(out[4, 0])
    assert np.all(np.diff(out[1:4, 0]) * np.sign(out[2, 0] - out[1, 0]) >= 0)


def test_tables_series_and_frames_keep_their_shape():
    table = pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [10.0, 20.0, 40.0]})
    out = vt.MeanSubtraction().fit(table).transform(table)
    np.testing.assert_allclose(out, table.values - table.values.mean(axis=0))
    series = np.array([2.0, 4.0, 8.0])
    np.testing.assert_allclose(vt.MeanDivision().fit_transform(series), series / series.mean())
    # A column with mean zero keeps its values; a flat column scales by 1.
    np.testing.assert_allclose(vt.MeanDivision().fit_transform(np.array([-1.0, 1.0])), [-1, 1])
    np.testing.assert_allclose(vt.TSMinMaxScaler().fit_transform(np.full((3, 1), 5.0)), 0.0)


@pytest.mark.parametrize("fit, X, message", [
    (np.ones((4, 2)), np.ones((4, 3)), "fitted on 2 columns"),
    (None, np.ones((4, 2)), "not fitted"),
    (np.ones((2, 2, 2, 2)), None, "got 4 dimensions"),
    (np.ones((0, 2)), None, "no values"),
])
def test_errors(fit, X, message):
    model = vt.Log()
    with pytest.raises(Exception, match=message):
        if fit is not None:
            model.fit(fit)
        if X is not None:
            model.transform(X)
