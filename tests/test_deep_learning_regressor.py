import numpy as np
import pytest

pytest.importorskip("tensorflow")
regressor = pytest.importorskip("tessil_ts_libs.deps.brenk.deep_learning.regressor")

SEQUENCE = ["SimpleLSTMRegressor", "DeepLSTMRegressor", "SimpleCNNRegressor",
            "DeepCNNRegressor", "WaveNetRegressor", "SeriesNetRegressor"]
DENSE = ["DNNRegressor", "DeepDNNRegressor"]


def windows(rows=96, length=8):
    t = np.arange(rows + length, dtype=float)
    series = 20 + 5 * np.sin(2 * np.pi * t / 12)
    X = np.stack([series[i:i + length] for i in range(rows)])[:, :, None]
    return X, series[length:length + rows]


@pytest.mark.parametrize("name", DENSE + SEQUENCE)
def test_networks_learn_a_seasonal_step(name):
    X, y = windows()
    model = getattr(regressor, name)(verbose=0)
    if name in DENSE:
        X = X[:, :, 0]
    pred = model.fit(X[:80], y[:80]).predict(X[80:])
    assert pred.shape == (16,)
    # Far better than the mean (a mean absolute error of about 3.2 here).
    assert np.mean(np.abs(pred - y[80:])) < 1.5


def test_shapes_targets_and_errors():
    X, y = windows(40)
    model = regressor.SimpleCNNRegressor().fit(X[:, :, 0], np.column_stack([y, -y]))
    assert model.input_shape_ == (8, 1)
    assert model.predict(X[:3, :, 0]).shape == (3, 2)
    with pytest.raises(ValueError, match="do not fit a network built for"):
        model.predict(np.ones((3, 5)))
    with pytest.raises(ValueError, match="finite"):
        regressor.DNNRegressor().fit(np.full((4, 2), np.nan), np.ones(4))
    with pytest.raises(ValueError, match="need a target y"):
        regressor.DNNRegressor().fit(np.ones((4, 2)))


@pytest.mark.parametrize("name", ["SimpleCNNRegressor", "DeepCNNRegressor"])
def test_fitted_scales_of_another_size_are_refused(name):
    """Scales that broadcast the samples to no values at all would reach the network's native
    kernels as a zero-width input, which aborts the process."""
    X, y = windows(40)
    model = getattr(regressor, name)().fit(X[:, :, 0], y)
    model.x_mean_ = np.empty(0)
    with pytest.raises(ValueError, match="x_mean_ and x_scale_ do not match"):
        model.predict(X[:3, :, 0])
