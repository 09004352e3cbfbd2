import inspect

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.metrics import get_scorer

import tessil_ts_libs.deps.brenk.time_series.models.stepdiff_blend as sb
from catalogue_helpers import one_library_thread, step_names  # noqa: F401
from tessil_ts_libs.deps.brenk.preprocessing.ts_transformer import DifferenceFlatten
from tessil_ts_libs.deps.brenk.regression.auto_ensemble_regressor import EnsembleRegressor
from tessil_ts_libs.deps.brenk.time_series.models.stepdiff_blend import StepdiffBlend
from tessil_ts_libs.deps.brenk.time_series.pipeline import Forecaster
from tessil_ts_libs.deps.brenk.utils.fitgraph_catalog import (get_flat_dag,
                                                              get_multi_output_flat_dag)

ENSEMBLE_KEYS = ["stages", "total_execution_time", "execution_time_per_pipeline",
                 "execution_platform", "n_leaders_for_ensemble",
                 "n_estimators_for_pred_interval", "max_samples_for_pred_interval",
                 "ensemble_type"]


def ensemble_of(model):
    name, ensemble = model.steps[1]
    assert name == "AutoEnsemble" and isinstance(ensemble, EnsembleRegressor)
    return ensemble


@pytest.fixture
def calls(monkeypatch):
    """Records the catalogue function called by each construction and its arguments."""
    seen = []

    def spy(function):
        def wrapped(*args, **kwargs):
            seen.append((function.__name__, args, kwargs))
            return function(*args, **kwargs)
        return wrapped

    monkeypatch.setattr(sb, "get_flat_dag", spy(get_flat_dag))
    monkeypatch.setattr(sb, "get_multi_output_flat_dag", spy(get_multi_output_flat_dag))
    return seen


@pytest.mark.parametrize("targets, pred_win, n_jobs, expected", [
    ([0], 1, -1, ("get_flat_dag", (), {})),
    ([0], 3, -1, ("get_multi_output_flat_dag", (), {"n_jobs": -1})),
    ([0, 1], 1, -1, ("get_multi_output_flat_dag", (), {"n_jobs": -1})),
    ([0, 1], None, 4, ("get_multi_output_flat_dag", (), {"n_jobs": 4})),
    ([], 1, 4, ("get_flat_dag", (), {})),
    ([0], 1, 4, ("get_flat_dag", (), {})),
    # A missing horizon is one step ahead, as the forecaster reads it.
    ([0], None, -1, ("get_flat_dag", (), {})),
    # Horizons compare with 1 by value, as the interpreter compares them.
    ([0], np.int64(3), -1, ("get_multi_output_flat_dag", (), {"n_jobs": -1})),
    ([0], 3.0, -1, ("get_multi_output_flat_dag", (), {"n_jobs": -1})),
    ([0], np.float64(2.5), -1, ("get_multi_output_flat_dag", (), {"n_jobs": -1})),
    ([0], np.int64(1), -1, ("get_flat_dag", (), {})),
    ([0], np.float64(1.0), -1, ("get_flat_dag", (), {})),
])
def test_catalogue_choice(calls, targets, pred_win, n_jobs, expected):
    model = StepdiffBlend(target_columns=targets, pred_win=pred_win, n_jobs=n_jobs)
    assert calls == [expected]
    stages = ensemble_of(model).stages
    reference = get_flat_dag() if expected[0] == "get_flat_dag" else get_multi_output_flat_dag()
    assert step_names(stages) == step_names(reference)
    if expected[0] != "get_flat_dag":
        assert all(est.n_jobs == n_jobs for _, est in stages[-1])


def test_constructor_stores_parameters_and_builds_the_two_steps():
    kwargs = dict(feature_columns=[0, 1], target_columns=[1], time_column=2, id_column=3,
                  lookback_win=5, pred_win=1, store_lookback_history=True, scoring="r2",
                  total_execution_time=7, execution_time_per_pipeline=3,
                  execution_platform="spark_node_random_search", n_leaders_for_ensemble=2,
                  n_estimators_for_pred_interval=10, max_samples_for_pred_interval=0.5,
                  ensemble_type="voting", init_time_optimization=False, cv=4, n_jobs=2)
    model = StepdiffBlend(**kwargs)
    assert isinstance(model, Forecaster)
    assert list(inspect.signature(StepdiffBlend.__init__).parameters)[1:] == list(kwargs)
    assert model.get_params() == kwargs
    assert [name for name, _ in model.steps] == ["flatten", "AutoEnsemble"]
    assert isinstance(model.steps[0][1], DifferenceFlatten)
    ensemble = ensemble_of(model).get_params()
    assert list(ensemble) == sorted(ENSEMBLE_KEYS)
    for key in ENSEMBLE_KEYS[1:]:
        assert ensemble[key] == kwargs[key]


def test_defaults_and_shared_scorer():
    params = inspect.signature(StepdiffBlend.__init__).parameters
    defaults = {name: p.default for name, p in params.items() if name != "self"}
    assert defaults["total_execution_time"] == 2 and type(defaults["total_execution_time"]) is int
    assert type(defaults["max_samples_for_pred_interval"]) is float
    assert (defaults["execution_platform"], defaults["ensemble_type"], defaults["n_jobs"]) == (
        "single_node", "voting", -1)
    a, b = StepdiffBlend(target_columns=[0]), StepdiffBlend(target_columns=[0])
    assert a.scoring is b.scoring is sb.neg_mean_absolute_error_scorer
    assert repr(a.scoring) == repr(get_scorer("neg_mean_absolute_error"))
    # Instances share no step or catalogue estimator.
    objects = [[id(e) for _, e in a.steps], [id(e) for _, e in b.steps]]
    for model in (a, b):
        objects.append([id(e) for stage in ensemble_of(model).stages for _, e in stage])
    assert not set(objects[0]) & set(objects[1]) and not set(objects[2]) & set(objects[3])


def test_missing_target_columns_is_a_clear_type_error():
    model = StepdiffBlend.__new__(StepdiffBlend)
    with pytest.raises(TypeError, match="target_columns"):
        model.__init__()
    assert not hasattr(model, "feature_columns")  # nothing stored


def test_uncomparable_horizon_is_a_type_error_naming_it():
    with pytest.raises(TypeError, match=r"pred_win must be a number of steps ahead; got \[3\]"):
        StepdiffBlend(target_columns=[0], pred_win=[3])


@pytest.mark.parametrize("settings, error, message", [
    ({"lookback_win": [5]}, TypeError, r"lookback_win must be a number, got \[5\]"),
    ({"lookback_win": object()}, TypeError, "lookback_win must be a number"),
    ({"lookback_win": 2**63}, ValueError, "lookback_win is longer than any table"),
    ({"target_columns": [0, 1], "pred_win": [3]}, TypeError, r"pred_win must be a number"),
    ({"target_columns": [0, 1], "pred_win": 2**62}, ValueError, "pred_win is longer than"),
    ({"target_columns": [2**63]}, ValueError,
     "target_columns position 9223372036854775808 is outside"),
    ({"feature_columns": [2**63]}, ValueError,
     "feature_columns position 9223372036854775808 is outside"),
])
def test_bad_settings_name_the_parameter_when_fitting(settings, error, message):
    model = StepdiffBlend(**{"target_columns": [0], "pred_win": 1, "lookback_win": 4,
                             **settings})
    with pytest.raises(error, match=message):
        model.fit(seasonal_table(60))


def test_clone_builds_fresh_steps():
    model = StepdiffBlend(target_columns=[0], cv=3, init_time_optimization=False)
    twin = clone(model)
    mine, theirs = twin.get_params(), model.get_params()
    assert repr(mine.pop("scoring")) == repr(theirs.pop("scoring"))
    assert mine == theirs
    assert twin.steps[1][1] is not model.steps[1][1]


def seasonal_table(rows, period=24, seed=0):
    t = np.arange(rows)
    rng = np.random.RandomState(seed)
    level = 5 + np.sin(2 * np.pi * t / period) + 0.5 * np.sin(2 * np.pi * t / (period / 2))
    return np.column_stack([level + 0.05 * rng.randn(rows), np.cos(2 * np.pi * t / period)])


@pytest.mark.parametrize("targets, pred_win", [([0], 1), ([0, 1], 1), ([0], 3)])
def test_fits_and_forecasts_better_than_the_seasonal_naive_forecast(targets, pred_win):
    table = seasonal_table(400)
    model = StepdiffBlend(feature_columns=[0, 1], target_columns=targets, lookback_win=24,
                          pred_win=pred_win, store_lookback_history=True,
                          total_execution_time=1, execution_time_per_pipeline=1)
    forecasts = model.fit(table[:320]).predict(table[320:])
    truth = table[320:, targets]
    count = len(forecasts)
    assert forecasts.shape == (80, len(targets))
    error = np.mean(np.abs(forecasts - truth[len(truth) - count:]))
    naive = np.mean(np.abs(table[320 - 24:400 - 24, targets] - truth))
    assert error < naive


@pytest.mark.parametrize("first, relative", [(DifferenceFlatten(), True), (None, False)])
def test_forecaster_with_a_differencing_step_forecasts_changes(first, relative):
    from sklearn.linear_model import LinearRegression

    from tessil_ts_libs.deps.brenk.preprocessing.ts_transformer import Flatten

    # A level far outside the training range: only forecasts of changes can follow it.
    t = np.arange(300, dtype=float)
    table = (3.0 * t + np.sin(t / 3)).reshape(-1, 1)
    steps = [("flatten", first if first is not None else Flatten()),
             ("linear", LinearRegression())]
    model = Forecaster(steps=steps, lookback_win=6, store_lookback_history=True)
    forecasts = model.fit(table[:200]).predict(table[200:])[:, 0]
    assert model.relative_to_last_row_ is relative
    if relative:
        np.testing.assert_allclose(forecasts, table[200:, 0], atol=1e-6)


@pytest.fixture(scope="module")
def co2_monthly():
    from statsmodels.datasets import co2

    weekly = co2.load_pandas().data["co2"]
    return weekly.resample("MS").mean().interpolate().to_numpy().reshape(-1, 1)


def test_default_lookback_is_estimated_from_the_training_rows(co2_monthly):
    # Without lookback_win the windows span about one yearly cycle, not one row (which leaves
    # step differences nothing to work on).
    split = 420
    model = StepdiffBlend(target_columns=[0], store_lookback_history=True,
                          total_execution_time=1)
    forecasts = model.fit(co2_monthly[:split]).predict(co2_monthly[split:])[:, 0]
    assert model.lookback_win is None
    assert 12 <= model.lookback_ <= 14
    truth = co2_monthly[split:, 0]
    assert forecasts.shape == truth.shape
    error = np.mean(np.abs(forecasts - truth))
    last_value = np.mean(np.abs(co2_monthly[split - 1:-1, 0] - truth))
    assert error < 0.5 * last_value


@pytest.mark.parametrize("lookback_win, expected", [(6, 6), (None, 2)])
def test_forecaster_lookback_given_or_estimated(lookback_win, expected):
    from sklearn.linear_model import LinearRegression

    # Nine rows are too few to estimate from: the look-back falls back on two rows.
    table = np.sin(np.arange(9.0)).reshape(-1, 1)
    steps = [("flatten", DifferenceFlatten()), ("linear", LinearRegression())]
    model = Forecaster(steps=steps, lookback_win=lookback_win).fit(table)
    assert model.lookback_ == expected
    assert model.predict(table).shape == (9 - expected, 1)
