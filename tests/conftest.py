"""Shared fixtures: the estimator classes of every built module, and how to build and fit each.

Classes are found by walking the installed packages, so a new module joins the common contract
(tests/test_common.py) by existing.  A class whose default instance cannot be fitted on a plain
numeric table gets an entry in INSTANCE_FACTORIES or FIT_RECIPES below.
"""
import importlib
import inspect
import pkgutil
import warnings

import numpy as np
import pytest
from sklearn.base import BaseEstimator

# Packages whose modules the contract walks: the library and the outside packages built beside it.
PACKAGES = ("tessil_ts_libs", "mivo", "orlend_ts")


def _walk_modules():
    modules, skipped = [], {}
    for package_name in PACKAGES:
        try:
            package = importlib.import_module(package_name)
        except ImportError:
            continue
        prefix = package_name + "."
        for info in pkgutil.walk_packages(package.__path__, prefix, onerror=lambda name: None):
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    modules.append(importlib.import_module(info.name))
            except ImportError as exc:  # an optional library the module needs is missing
                skipped[info.name] = str(exc)
    return modules, skipped


MODULES, SKIPPED_MODULES = _walk_modules()


def _own_estimator_classes(module):
    for name, value in sorted(vars(module).items()):
        if (inspect.isclass(value) and value.__module__ == module.__name__
                and issubclass(value, BaseEstimator)):
            yield value


ESTIMATOR_CLASSES = sorted(
    {cls for module in MODULES for cls in _own_estimator_classes(module)},
    key=lambda cls: (cls.__module__, cls.__qualname__),
)


def class_id(cls):
    return f"{cls.__module__.rsplit('.', 1)[-1]}.{cls.__qualname__}"


# ------------------------------------------------------------------------------------------------
# Building instances.  Most classes are built with their defaults; these need arguments.

def _forecasting_steps():
    from sklearn.linear_model import Ridge
    from tessil_ts_libs.deps.brenk.preprocessing.ts_transformer import Flatten
    return [("flatten", Flatten()), ("ridge", Ridge(alpha=1.0))]


def _pipeline_kwargs():
    return dict(steps=_forecasting_steps(), lookback_win=5, feature_columns=[0],
                target_columns=[0])


def _deepad_kwargs():
    from tessil_ts_libs.deps.brenk.time_series.pipeline import PredAD
    return dict(steps=[PredAD(**_pipeline_kwargs())])


def _collection_kwargs(module, function):
    def build():
        collection = importlib.import_module(
            "tessil_ts_libs.deps.brenk.time_series.utils." + module)
        made = getattr(collection, function)(lookback_win=5, target_columns=[0])
        return made.get_params(deep=False)
    return build


def _window_base_kwargs():
    from tessil_ts_libs.deps.brenk.anomaly_detection.algorithms.nearest_neighbor import (
        NearestNeighborAnomalyModel,
    )
    from tessil_ts_libs.deps.brenk.anomaly_detection.broad_outlier_model import BroadOutlierModel
    from tessil_ts_libs.deps.brenk.preprocessing.ts_transformer import Flatten
    steps = [("flatten", Flatten()),
             ("nn", BroadOutlierModel(NearestNeighborAnomalyModel(), "fit", "anomaly_score", 1))]
    return dict(steps=steps, lookback_win=5)


def _row_sample_kwargs():
    from sklearn.covariance import MinCovDet
    return dict(estimator=MinCovDet(random_state=0), max_rows=50)


# Keyword arguments (or a function returning them) for classes whose defaults cannot be fitted
# on a plain table: the run driver's pipelines need their steps, windows need a length.
def _blend_forecaster_kwargs():
    from sklearn.linear_model import Ridge
    return dict(feature_columns=[0, 1], target_columns=[0], lookback_win=5, pred_win=1,
                estimator=Ridge(alpha=1.0))


def _stack_kwargs():
    from sklearn.linear_model import LinearRegression
    from sklearn.tree import DecisionTreeRegressor
    return dict(base_models=[LinearRegression(), DecisionTreeRegressor(random_state=0)],
                meta_model=LinearRegression())


def _one_model_kwargs(name):
    def build():
        from sklearn.linear_model import LinearRegression
        return {name: LinearRegression()}
    return build


def _ensemble_kwargs():
    from sklearn.linear_model import LinearRegression
    return dict(stages=[[("linear", LinearRegression())]])


def _blend_kwargs():
    # The search stops at its time budget: a budget a busy machine could spend before the
    # whole catalogue is tried (1 s explored half of it under load) gives two fits of the same
    # rows different leaders.  The catalogue takes under a second on these small tables.
    return dict(target_columns=[0], feature_columns=[0], lookback_win=5, pred_win=1,
                total_execution_time=120, execution_time_per_pipeline=60)


INSTANCE_KWARGS = {
    "StackRegressor": _stack_kwargs,
    "ModelbasedFeatureGenerator": _one_model_kwargs("model"),
    "EnsembleRegressor": _ensemble_kwargs,
    "stepdiff_blend.StepdiffBlend": _blend_kwargs,
    "SturdyPrecisionNet": dict(pho=0.05, lambda_=0.3, maxIteration=40),
    "TripleSmoother": dict(season_len=6),
    "Forecaster": _pipeline_kwargs,
    "PredAD": _pipeline_kwargs,
    "DeepAD": _deepad_kwargs,
    "WindowADPipeline": _collection_kwargs("windowad_pipeline_collection",
                                           "get_windowad_anomaly_estimator"),
    "RelationshipADPipeline": _collection_kwargs("relationshipad_pipeline_collection",
                                                 "get_relationshipad_anomaly_estimator"),
    "ReconstructADPipeline": _collection_kwargs("reconstructad_pipeline_collection",
                                                "get_reconstructad_anomaly_estimator"),
    "ConvAutoencoder": dict(lookback_win=5),
    "DifferenceFlatten": dict(lookback_win=5),
    "DifferenceNormalizedFlatten": dict(lookback_win=5),
    "RowSample": _row_sample_kwargs,
    "brenk_estimators.StepdiffBlend": _blend_forecaster_kwargs,
    "SmallDataWindowExogenousTransformer": dict(lookback_window=3, lookahead_columns=[0]),
    "SmallDataWindowTargetTransformer": dict(prediction_horizon=2),
    "TraitGapfill": dict(feature_column=["a", "b"], time_id="t",
                         interpolation_point=[1.5, 10.0, 40.0]),
    "Base": _window_base_kwargs,
    "ExtendedBase": _window_base_kwargs,
    "GraphLassoAD": _window_base_kwargs,
    "FramedDensity": dict(lookback_win=5),
    "FramedAxes": dict(lookback_win=5),
}

# Bases that only their subclasses complete: they are built and checked, but not fitted.
ABSTRACT_BASES = {"DecompositionImputer", "AnomalyPipeline", "BRENKAutoPipeline"}

# Parameters a constructor normalises before storing them, so the stored value may differ from
# the signature's default (a missing list becomes a fresh empty one, n_jobs is resolved).
NORMALISED_PARAMETERS = {
    "LayeredSignalPredictor": {"n_jobs"},
    "MovingFrameDetector": {"n_jobs"},
    "BinnedSpikeScreen": {"feature_columns", "columns_to_be_ignored"},
    "BellcurveSpikeScreen": {"feature_columns", "columns_to_be_ignored"},
    "TraitGapfill": {"interpolation_point"},
}


def entry_for(table, cls, default=None):
    """The entry of `cls` in a table keyed by class name, or by class_id where two classes of
    different modules share a name."""
    return table.get(class_id(cls), table.get(cls.__name__, default))


def instance_kwargs(cls):
    kwargs = entry_for(INSTANCE_KWARGS, cls, {})
    return kwargs() if callable(kwargs) else dict(kwargs)


def make_instance(cls):
    return cls(**instance_kwargs(cls))


# ------------------------------------------------------------------------------------------------
# Fitting.  A recipe fits the estimator and returns a function giving its outputs, which must be
# the same for a pickled copy of the fitted estimator.

OUTPUT_METHODS = ("predict", "transform", "anomaly_score", "decision_function", "predict_proba")


def small_table(rows=80, cols=3, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(rows)
    X = np.column_stack([np.sin(t / (4 + c)) + 0.1 * rng.normal(size=rows) for c in range(cols)])
    return X


def _outputs_of(est, X):
    def outputs(model):
        found = {}
        for method in OUTPUT_METHODS:
            if hasattr(model, method):
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    try:
                        found[method] = getattr(model, method)(X)
                    except (NotImplementedError, AttributeError, TypeError) as exc:
                        found[method] = type(exc)
        return found
    return outputs


def fit_on_table(est, X=None, y=None):
    X = small_table() if X is None else X
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        est.fit(X) if y is None else est.fit(X, y)
    return _outputs_of(est, X)


def _fit_square_matrix(est):
    X = small_table(cols=4)
    cov = np.cov(X, rowvar=False)
    est.fit(cov)
    return _outputs_of(est, cov)


def _fit_series(est):
    series = np.sin(np.arange(60) / 3.0) + np.arange(60) * 0.01
    est.fit(series)

    def outputs(model):
        return {"predict": list(model.predict(5))}
    return outputs


def _fit_scores(est):
    scores = np.abs(np.random.default_rng(0).normal(size=200))
    est.fit(scores)
    return _outputs_of(est, scores[:50])


def _fit_windows(est):
    # Rows are flattened windows of lookback_win rows of 3 columns.
    return fit_on_table(est, small_table(cols=3 * est.lookback_win))


def _fit_non_negative(est):
    return fit_on_table(est, np.abs(small_table()))


def _fit_time_frame(est):
    import pandas as pd
    X = small_table(cols=2)
    frame = pd.DataFrame({"t": np.arange(len(X), dtype=float), "a": X[:, 0], "b": X[:, 1]})
    est.fit(frame)
    return _outputs_of(est, frame)


def _fit_regression(est):
    X = small_table()
    return fit_on_table(est, X, X[:, 0] + X[:, 1])


NETWORK_REGRESSORS = ("DNNRegressor", "DeepCNNRegressor", "DeepDNNRegressor", "DeepLSTMRegressor",
                      "SeriesNetRegressor", "SimpleCNNRegressor", "SimpleLSTMRegressor",
                      "WaveNetRegressor")

FIT_RECIPES = {
    **{name: _fit_regression for name in NETWORK_REGRESSORS},
    "StackRegressor": _fit_regression,
    "ModelbasedFeatureGenerator": _fit_regression,
    "EnsembleRegressor": _fit_regression,
    "TraitGapfill": _fit_time_frame,
    "NMFImputer": _fit_non_negative,
    "ConvAutoencoder": _fit_windows,
    "SturdyPrecisionNet": _fit_square_matrix,
    "TripleSmoother": _fit_series,
    "VanillaAnomalyScore2Prob": _fit_scores,
    "CalibratedRarityScore2Prob": _fit_scores,
}


def fit_recipe(cls):
    return entry_for(FIT_RECIPES, cls, fit_on_table)


@pytest.fixture(params=ESTIMATOR_CLASSES, ids=class_id)
def estimator_class(request):
    return request.param
