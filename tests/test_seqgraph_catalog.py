import inspect

import numpy as np
import pytest
from sklearn.ensemble import GradientBoostingRegressor, RandomForestRegressor
from sklearn.linear_model import HuberRegressor, LinearRegression
from sklearn.multioutput import MultiOutputRegressor
from sklearn.pipeline import Pipeline
from sklearn.svm import LinearSVR
from sklearn.tree import DecisionTreeRegressor

import tessil_ts_libs.deps.brenk.utils.seqgraph_catalog as sg
from catalogue_helpers import (estimators, one_library_thread, run,  # noqa: F401
                               shares_nothing, step_names)
from tessil_ts_libs.deps.brenk.preprocessing.transformer import TSMinMaxScaler
from tessil_ts_libs.deps.brenk.time_series.models.mean import MeanModel
from tessil_ts_libs.deps.brenk.time_series.pipeline import Forecaster
from tessil_ts_libs.deps.brenk.utils.no_op import NoOp

VALUES = ["Log", "Reciprocal", "Anscombe", "Sqrt", "Fisher", "MeanDivision", "MeanSubtraction",
          "MeanDivisionLog", "MeanSubtractionLog"]
WINDOWS = ["Flatten", "WaveletFeatures", "FFTFeatures", "SummaryStatistics",
           "AdvancedSummaryStatistics", "HigherOrderStatistics"]
FLATTENERS = ["Flatten", "NormalizedFlatten", "DifferenceFlatten", "DifferenceNormalizedFlatten",
              "LocalizedFlatten"]
EXTENDED = ["LinearRegression", "DecisionTreeRegressor", "MLPRegressor", "LinearSVR",
            "HuberRegressor", "RandomForestRegressor", "GradientBoostingRegressor"]
BENCH_VALUES = ["SkipTransformer", "Log", "Reciprocal", "Sqrt", "MeanDivision", "MeanSubtraction",
                "MeanDivisionLog"]
BENCH_MODELS = ["LinearRegression", "LinearSVR", "HuberRegressor", "RandomForestRegressor"]
DL_VALUES = ["Log", "Reciprocal", "Sqrt", "Fisher", "MeanDivision", "MeanDivisionLog",
             "MeanSubtractionLog", "MinMaxScaler"]
TS_NETS = ["SimpleLSTMRegressor", "DeepLSTMRegressor", "SimpleCNNRegressor", "DeepCNNRegressor",
           "WaveNetRegressor", "SeriesNetRegressor"]

NETS = ["DNNRegressor", "DeepDNNRegressor"] if sg.tf_installed else []
OPTIONAL = (["xgboost"] if sg.xgboost_installed else []) + (
    ["lightGBM"] if sg.lgbm_installed else [])
EXPECTED = {
    "get_ML_forcaster_dag": [VALUES, WINDOWS, ["LinearRegression", "DecisionTreeRegressor"]],
    "get_extended_ML_forcaster_dag": [["SkipTransformer"] + VALUES, FLATTENERS,
                                      EXTENDED + OPTIONAL],
    "get_benchmarked_ML_forcaster_dag": [BENCH_VALUES, FLATTENERS, BENCH_MODELS],
    "get_fast_ML_forecaster_dag": [FLATTENERS, EXTENDED[:5] + ["GradientBoostingRegressor"]],
    "get_DL_forcaster_dag": [DL_VALUES, WINDOWS, ["MinMaxXYScaler"], NETS],
    "get_timeseries_DL_forcaster_dag": [["MinMaxScaler", "NoOp"], ["TimeTensorTransformer"],
                                        TS_NETS if sg.tf_installed else []],
    "get_stats_forcaster_dag": [["ARIMAModel", "SARIMAModel", "T2RForecaster"]],
    "get_debugging_dag": [["ZeroModel"]],
}
CONSTANTS = [
    ("ML_FORECAST_DAG", "get_ML_forcaster_dag", {}),
    ("DL_FORECAST_DAG", "get_DL_forcaster_dag", {}),
    ("TS_DL_FORECAST_DAG", "get_timeseries_DL_forcaster_dag", {}),
    ("STATS_FORECAST_DAG", "get_stats_forcaster_dag", {}),
    ("STATS_FORECAST_DAG_Multi_Output_DAG", "get_stats_forcaster_dag", {"multi_output": True}),
    ("Extended_ML_Forecast_DAG", "get_extended_ML_forcaster_dag", {}),
    ("FAST_ML_Forecast_DAG", "get_fast_ML_forecaster_dag", {}),
    ("BENCHMARK_ML_Forecaster_DAG", "get_benchmarked_ML_forcaster_dag", {}),
    ("BENCHMARK_ML_Forecaster_Multi_Output_DAG", "get_benchmarked_ML_forcaster_dag",
     {"multi_output": True}),
    ("DEBUG_DAG", "get_debugging_dag", {}),
]


def classes(stage):
    return [type(est) for _, est in stage]


@pytest.mark.parametrize("function", sorted(EXPECTED))
def test_step_names_and_fresh_objects(function):
    catalogue = getattr(sg, function)()
    assert step_names(catalogue) == EXPECTED[function]
    assert shares_nothing(catalogue, getattr(sg, function)())
    # A step is named after its class, but for the documented exceptions.
    renamed = {"SkipTransformer": NoOp, "MinMaxScaler": TSMinMaxScaler}
    for stage in catalogue:
        for name, est in stage:
            if name in renamed:
                assert type(est) is renamed[name]
            elif name not in ("xgboost", "lightGBM"):
                assert type(est).__name__ == name


@pytest.mark.parametrize("constant, function, kwargs", CONSTANTS)
def test_constants_match_their_functions_but_share_nothing(constant, function, kwargs):
    value, fresh = getattr(sg, constant), getattr(sg, function)(**kwargs)
    assert step_names(value) == step_names(fresh)
    assert [classes(s) for s in value] == [classes(s) for s in fresh]
    assert shares_nothing(value, fresh)


@pytest.mark.parametrize("flag, multi", [(True, True), (1, True), (0, False), (None, False),
                                         ("yes", True)])
def test_multi_output_forms(flag, multi):
    bench = sg.get_benchmarked_ML_forcaster_dag(flag)
    single = sg.get_benchmarked_ML_forcaster_dag()
    assert step_names(bench) == step_names(single)
    inner = [type(est.estimator) if multi else type(est) for _, est in bench[2]]
    assert inner == [LinearRegression, LinearSVR, HuberRegressor, RandomForestRegressor]
    assert all(isinstance(est, MultiOutputRegressor) == multi for _, est in bench[2])
    stats = sg.get_stats_forcaster_dag(multi_output=flag)
    assert step_names(stats) == ([["MeanModel", "LayeredSignalPredictor", "ZeroModel"]]
                                 if multi else [["ARIMAModel", "SARIMAModel", "T2RForecaster"]])
    if multi:
        assert type(stats[0][0][1]) is MeanModel


def test_seeds():
    for function in ("get_ML_forcaster_dag", "get_extended_ML_forcaster_dag",
                     "get_fast_ML_forecaster_dag"):
        for name, est in getattr(sg, function)()[-1]:
            seed = est.get_params().get("random_state", "none")
            if name == "xgboost":
                assert seed is None
            elif isinstance(est, (DecisionTreeRegressor, RandomForestRegressor,
                                  GradientBoostingRegressor, LinearSVR)) or name == "lightGBM":
                assert seed == 42
    for multi in (False, True):
        seeds = [e.random_state for e in estimators(sg.get_benchmarked_ML_forcaster_dag(multi))
                 if isinstance(e, (LinearSVR, RandomForestRegressor))]
        assert seeds == [0, 0]
    assert sg.RANDOM_STATE == 42


@pytest.mark.parametrize("call", [
    lambda: sg.get_ML_forcaster_dag(1), lambda: sg.get_fast_ML_forecaster_dag(multi_output=True),
    lambda: sg.get_benchmarked_ML_forcaster_dag(False, 1),
    lambda: sg.get_stats_forcaster_dag(False, 1), lambda: sg.get_debugging_dag(1),
    lambda: sg.get_DL_forcaster_dag(x=1),
])
def test_arguments_outside_the_signature_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_docstrings():
    head = "\n    This Dag is used for a) Timeseries Prediction Pipeline (Regression)\n"
    assert sg.get_ML_forcaster_dag.__doc__ == head + "    as non-timeseries models\n    "
    assert sg.get_stats_forcaster_dag.__doc__ == head + "    as timeseries models\n    "
    assert sg.get_fast_ML_forecaster_dag.__doc__ == (
        "\n    This Dag is used for Timeseries Prediction Pipeline (Regression)\n"
        "    as non-timeseries models.\n    ")
    assert sg.get_benchmarked_ML_forcaster_dag.__doc__ == (
        head + "    as non-timeseries models\n\n    Parameters\n    ----------\n"
        "    multi_output : boolean\n        True if more than 1 target columns are present, "
        "otherwise False. Default is set to False.\n    ")
    assert str(inspect.signature(sg.get_stats_forcaster_dag)) == "(multi_output=False)"


PROBE = '''
    import tessil_ts_libs.deps.brenk.utils.seqgraph_catalog as sg
    dl, ts = sg.get_DL_forcaster_dag(), sg.get_timeseries_DL_forcaster_dag()
    result = {
        "flags": [sg.xgboost_installed, sg.lgbm_installed, sg.tf_installed],
        "bound": [hasattr(sg, n) for n in ("XGBRegressor", "lgb", "tf", "DNNRegressor")],
        "models": [n for n, _ in sg.get_extended_ML_forcaster_dag()[2]],
        "sizes": [[len(s) for s in dl], [len(s) for s in ts], [len(s) for s in sg.DL_FORECAST_DAG]],
        "nets": [[n, e.input_dimension, e.output_dimension, e.verbose]
                 for n, e in dl[3] + ts[2]],
        "lgbm_seed": [e.random_state for n, e in sg.get_extended_ML_forcaster_dag()[2]
                      if n == "lightGBM"],
    }
'''


def absent(library):
    return f"LOG|ERROR|tessil_ts_libs.deps.brenk.utils.seqgraph_catalog|ImportError in " \
           f"seqgraph_catalog : {library} is not installed |None"


@pytest.mark.parametrize("hide, fake, flags, models", [
    (["xgboost", "tensorflow"], ["lightgbm"], [False, True, False], EXTENDED + ["lightGBM"]),
    ([], ["lightgbm", "tensorflow"], [True, True, True], EXTENDED + ["xgboost", "lightGBM"]),
    (["xgboost", "lightgbm", "tensorflow"], [], [False, False, False], EXTENDED),
    (["lightgbm", "tensorflow"], ["xgboost"], [True, False, False], EXTENDED + ["xgboost"]),
])
def test_optional_library_probes(hide, fake, flags, models):
    result, error, logs = run(PROBE, hide=hide, fake=fake)
    assert not error
    assert result["flags"] == flags
    assert result["bound"] == [flags[0], flags[1], flags[2], flags[2]]
    assert result["models"] == models
    nets = 2 if flags[2] else 0
    assert result["sizes"] == [[8, 6, 1, nets], [2, 1, 3 * nets], [8, 6, 1, nets]]
    if flags[2]:
        assert result["nets"] == [[n, [1], 1, 0] for n in ("DNNRegressor", "DeepDNNRegressor")] + [
            [n, [1, 1], 1, 0] for n in TS_NETS]
    assert result["lgbm_seed"] == ([42] if flags[1] else [])
    errors = [line for line in logs if "seqgraph_catalog" in line and "|ERROR|" in line]
    assert errors == [absent(lib) for lib in ("xgboost", "lightgbm", "tensorflow") if lib in hide]


def test_a_library_that_fails_to_load_is_reported_and_left_out():
    result, error, logs = run(PROBE, hide=["tensorflow"], broken=["lightgbm"])
    assert not error
    assert result["flags"][1:] == [False, False]
    errors = [line for line in logs if "seqgraph_catalog" in line and "|ERROR|" in line]
    assert len(errors) == 2
    assert "lightgbm failed to load" in errors[0] and "cannot load lightgbm" in errors[0]
    assert errors[1] == absent("tensorflow")


def seasonal_table(rows, trend=0.01):
    t = np.arange(rows, dtype=float)
    return np.column_stack([5 + np.sin(2 * np.pi * t / 12) + trend * t,
                            2 + np.cos(2 * np.pi * t / 12)])


@pytest.mark.parametrize("function, kwargs, targets", [
    ("get_ML_forcaster_dag", {}, [0]),
    ("get_extended_ML_forcaster_dag", {}, [0]),
    ("get_benchmarked_ML_forcaster_dag", {}, [0]),
    ("get_benchmarked_ML_forcaster_dag", {"multi_output": True}, [0, 1]),
    ("get_fast_ML_forecaster_dag", {}, [0]),
])
def test_every_step_fits_in_a_window_pipeline(function, kwargs, targets):
    table = seasonal_table(150)
    catalogue = getattr(sg, function)(**kwargs)
    for i in range(max(len(stage) for stage in catalogue)):
        steps = [stage[i % len(stage)] for stage in catalogue]
        model = Forecaster(steps=steps, feature_columns=[0, 1], target_columns=targets,
                           lookback_win=12, pred_win=1, store_lookback_history=True)
        forecasts = model.fit(table[:120]).predict(table[120:])
        assert forecasts.shape == (30, len(targets))
        assert np.all(np.isfinite(forecasts)), [name for name, _ in steps]


@pytest.mark.parametrize("multi", [False, True])
def test_statistical_and_debugging_models_fit_and_forecast(multi):
    table = seasonal_table(150)
    stage = sg.get_stats_forcaster_dag(multi)[0] + sg.get_debugging_dag()[0]
    for name, est in stage:
        forecast = np.asarray(Pipeline([(name, est)]).fit(table).predict(None))
        assert forecast.ndim == 2 and np.all(np.isfinite(forecast)), name
        if name in ("ARIMAModel", "SARIMAModel"):
            # The series continues its season and trend.
            np.testing.assert_allclose(forecast[0, 0], seasonal_table(151)[150, 0], atol=0.05)
        if name == "ZeroModel":
            assert not forecast.any()


@pytest.mark.skipif(not sg.tf_installed, reason="the network regressors need tensorflow")
def test_network_pipelines_fit_and_forecast():
    table = seasonal_table(110, trend=0.0)  # no level outside the training range
    for catalogue in (sg.get_DL_forcaster_dag(), sg.get_timeseries_DL_forcaster_dag()):
        steps = [stage[0] for stage in catalogue]
        model = Forecaster(steps=steps, feature_columns=[0, 1], target_columns=[0],
                           lookback_win=12, pred_win=1, store_lookback_history=True)
        forecasts = model.fit(table[:90]).predict(table[90:])
        assert forecasts.shape == (20, 1)
        # Well inside the swing of the series (a standard deviation of about 0.7).
        assert np.mean(np.abs(forecasts[:, 0] - table[90:, 0])) < 0.35
