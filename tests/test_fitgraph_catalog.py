import inspect

import numpy as np
import pytest
from sklearn.ensemble import (BaggingRegressor, ExtraTreesRegressor, GradientBoostingRegressor,
                              RandomForestRegressor)
from sklearn.linear_model import LassoLars, LinearRegression, SGDRegressor
from sklearn.multioutput import MultiOutputRegressor, RegressorChain
from sklearn.neighbors import KNeighborsRegressor
from sklearn.pipeline import Pipeline
from sklearn.tree import DecisionTreeRegressor
from xgboost import XGBRegressor

import tessil_ts_libs.deps.brenk.utils.fitgraph_catalog as fg
from catalogue_helpers import (estimators, one_library_thread,  # noqa: F401
                              run, shares_nothing, step_names)
from tessil_ts_libs.deps.brenk.trait_builder.model_based_feature_generator import (
    ModelbasedFeatureGenerator,
)
from tessil_ts_libs.deps.brenk.utils.no_op import NoOp

TINY_LEAD = [
    ["skiptransformation", "polynomialfeatures"],
    ["skipscaling", "standardscaler", "minmaxscaler"],
    ["skipfeaturepreprocessing", "pca"],
    ["SkipModelFeatureGeneration", "lassolarsfeature", "kneighborsregressorfeature",
     "decisiontreeregressorfeature", "gradientboostingregressorfeature",
     "baggingregressorfeature", "randomforestregressorfeature"],
]
FLAT_LEAD = [["skipscaling", "minmaxscaler"]]
TINY_MO = ["molinearregression", "mogradientboostingregressor", "moextratreesregressor",
           "moxgbregressor"]
COMPLETE = ["linearregression", "kneighborsregressor", "extratreesregressor", "ridge", "lasso",
            "elasticnet", "lassolars", "orthogonalmatchingpursuit", "lassolars",
            "decisiontreeregressor", "mlpregressor", "baggingregressor",
            "randomforestregressor", "plsregression", "gaussianprocessregressor", "kernelridge",
            "ransacregressor"]

# function -> (step names of every stage, wrapper of the last stage or None, inner classes)
CATALOGUES = {
    "get_tiny_dag": (TINY_LEAD + [["linearregression", "gradientboostingregressor",
                                   "extratreesregressor", "xgbregressor"]], None,
                     [LinearRegression, GradientBoostingRegressor, ExtraTreesRegressor,
                      XGBRegressor]),
    "get_flat_dag": (FLAT_LEAD + [["linearregression", "gradientboostingregressor",
                                   "kneighborsregressor", "sgdregressor", "xgbregressor"]], None,
                     [LinearRegression, GradientBoostingRegressor, KNeighborsRegressor,
                      SGDRegressor, XGBRegressor]),
    "get_multi_output_flat_dag": (FLAT_LEAD + [["molinearregression", "mosgdregressor",
                                                "moxgbregressor"]], MultiOutputRegressor,
                                  [LinearRegression, SGDRegressor, XGBRegressor]),
    "get_multi_output_tiny_dag": (TINY_LEAD + [TINY_MO], MultiOutputRegressor,
                                  [LinearRegression, GradientBoostingRegressor,
                                   ExtraTreesRegressor, XGBRegressor]),
    "get_regression_chain_flat_dag": (FLAT_LEAD + [["rclinearregression",
                                                    "rcgradientboostingregressor",
                                                    "rcxgbregressor"]], RegressorChain,
                                      [LinearRegression, GradientBoostingRegressor,
                                       XGBRegressor]),
    "get_regression_chain_tiny_dag": (TINY_LEAD + [TINY_MO], RegressorChain,
                                      [LinearRegression, GradientBoostingRegressor,
                                       ExtraTreesRegressor, XGBRegressor]),
    "get_MIMO_flat_dag": (FLAT_LEAD + [["linearregression", "kneighborsregressor",
                                        "extratreesregressor"]], None,
                          [LinearRegression, KNeighborsRegressor, ExtraTreesRegressor]),
    "get_MIMO_complete_flat_dag": (FLAT_LEAD + [COMPLETE], None, None),
    "get_xgboost_multi_dag": ([["moxgbregressor"]], MultiOutputRegressor, [XGBRegressor]),
    "get_xgb_dag": ([["xgbregressor"]], None, [XGBRegressor]),
}
CONSTANTS = [
    ("tiny_reg_dag", "get_tiny_dag"), ("flat_reg_dag", "get_flat_dag"),
    ("multi_output_flat_dag", "get_multi_output_flat_dag"),
    ("multi_output_tiny_dag", "get_multi_output_tiny_dag"),
    ("regression_chain_flat_dag", "get_regression_chain_flat_dag"),
    ("regression_chain_tiny_dag", "get_regression_chain_tiny_dag"),
    ("mimo_flat_dag", "get_MIMO_flat_dag"),
    ("complete_mino_flat_dag", "get_MIMO_complete_flat_dag"),
    ("xgb_dag", "get_xgb_dag"), ("xgboost_multi_dag", "get_xgboost_multi_dag"),
]


@pytest.mark.parametrize("function", sorted(CATALOGUES))
def test_stage_names_and_estimators(function):
    expected, wrapper, inner = CATALOGUES[function]
    catalogue = getattr(fg, function)()
    assert step_names(catalogue) == expected
    assert all(isinstance(step, tuple) and len(step) == 2 for st in catalogue for step in st)
    for stage in catalogue[:-1]:
        assert isinstance(stage[0][1], NoOp)
    assert not any(isinstance(est, NoOp) for _, est in catalogue[-1])
    last = [est for _, est in catalogue[-1]]
    if wrapper is not None:
        assert all(type(est) is wrapper for est in last)
        last = [est.estimator for est in last]
    if inner is not None:
        assert [type(est) for est in last] == inner


@pytest.mark.parametrize("function", sorted(CATALOGUES))
def test_every_call_builds_new_objects(function):
    first, second = getattr(fg, function)(), getattr(fg, function)()
    constant = getattr(fg, dict((f, c) for c, f in CONSTANTS)[function])
    assert shares_nothing(first, second) and shares_nothing(first, constant)
    # Within one catalogue no estimator stands twice, wrapped ones included.
    assert len({id(e) for e in estimators(first)}) == len(estimators(first))


def test_seeds_and_xgboost_keywords():
    for function in CATALOGUES:
        for est in estimators(getattr(fg, function)()):
            params = est.get_params(deep=False)
            if "random_state" in params and not isinstance(est, (MultiOutputRegressor,
                                                                 RegressorChain)):
                # Seeded where the catalogue gives a seed, library default elsewhere.
                assert params["random_state"] in (42, None), (function, est)
    seeds = [est.random_state for _, est in fg.get_MIMO_complete_flat_dag()[-1]
             if "random_state" in est.get_params()]
    assert seeds == [42, 42, 42, None, 42, 42, 42, 42, 42, 42, 42, 42]
    boosters = {f: [e for e in estimators(getattr(fg, f)()) if isinstance(e, XGBRegressor)]
                for f in ("get_flat_dag", "get_tiny_dag", "get_xgb_dag",
                          "get_multi_output_flat_dag")}
    assert boosters["get_flat_dag"][0].get_params()["objective"] == "reg:squarederror"
    inner = boosters["get_multi_output_flat_dag"][0].get_params()
    assert (inner["objective"], inner["n_jobs"]) == ("reg:squarederror", 1)
    # Steps 7 and 9 of the complete catalogue: two LassoLars objects of their own.
    last = fg.get_MIMO_complete_flat_dag()[-1]
    assert isinstance(last[6][1], LassoLars) and isinstance(last[8][1], LassoLars)
    assert last[6][1] is not last[8][1]


def test_feature_generators_wrap_their_own_regressors():
    catalogue = fg.get_tiny_dag()
    generators = [est for _, est in catalogue[3][1:]]
    assert all(isinstance(g, ModelbasedFeatureGenerator) for g in generators)
    assert [type(g.model) for g in generators] == [
        LassoLars, KNeighborsRegressor, DecisionTreeRegressor, GradientBoostingRegressor,
        BaggingRegressor, RandomForestRegressor]
    inner = {id(g.model) for g in generators}
    assert not inner & {id(est) for _, est in catalogue[-1]}


@pytest.mark.parametrize("call, outer, inner_jobs", [
    (lambda: fg.get_multi_output_flat_dag(4), 4, [1, None, 1]),
    (lambda: fg.get_multi_output_flat_dag(n_jobs=4), 4, [1, None, 1]),
    (lambda: fg.get_multi_output_tiny_dag(), -1, [None, None, None, None]),
    (lambda: fg.get_xgboost_multi_dag(n_jobs=3), 3, [None]),
])
def test_n_jobs_reaches_the_wrappers_only(call, outer, inner_jobs):
    last = call()[-1]
    assert [est.n_jobs for _, est in last] == [outer] * len(last)
    assert [est.estimator.get_params().get("n_jobs") for _, est in last] == inner_jobs


@pytest.mark.parametrize("call", [
    lambda: fg.get_tiny_dag(1), lambda: fg.get_flat_dag(n_jobs=2),
    lambda: fg.get_regression_chain_flat_dag(n_jobs=2), lambda: fg.get_MIMO_flat_dag(1),
    lambda: fg.get_xgboost_multi_dag(n_jobs=2, verbose=1),
    lambda: fg.get_multi_output_flat_dag(1, 2),
])
def test_arguments_outside_the_signature_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_module_names_and_constants():
    for constant, function in CONSTANTS:
        assert step_names(getattr(fg, constant)) == step_names(getattr(fg, function)())
    assert str(inspect.signature(fg.get_lgbm_multi_dag)) == "(n_jobs=-1)"
    for name in ("FeatureAgglomeration", "PassiveAggressiveRegressor", "BRENKAutoPipeline",
                 "NotFittedError", "KBinsDiscretizer", "PowerTransformer", "TheilSenRegressor"):
        assert hasattr(fg, name)


def small_problem(outputs):
    rng = np.random.RandomState(0)
    X = rng.uniform(1, 2, size=(60, 3))
    coef = rng.uniform(-1, 1, size=(3, outputs))
    y = X @ coef + 0.01 * rng.randn(60, outputs)
    return X, (y[:, 0] if outputs == 1 else y)


@pytest.mark.parametrize("function, outputs", [
    ("get_tiny_dag", 1), ("get_flat_dag", 1), ("get_xgb_dag", 1),
    ("get_multi_output_flat_dag", 2), ("get_multi_output_tiny_dag", 2),
    ("get_regression_chain_flat_dag", 2), ("get_regression_chain_tiny_dag", 2),
    ("get_MIMO_flat_dag", 2), ("get_MIMO_complete_flat_dag", 2),
    ("get_xgboost_multi_dag", 2),
])
def test_every_step_fits_in_a_pipeline(function, outputs):
    X, y = small_problem(outputs)
    catalogue = getattr(fg, function)(1) if "n_jobs" in str(
        inspect.signature(getattr(fg, function))) else getattr(fg, function)()
    longest = max(len(stage) for stage in catalogue)
    for i in range(longest):
        pipeline = Pipeline([stage[i % len(stage)] for stage in catalogue])
        pred = np.asarray(pipeline.fit(X, y).predict(X[:5]))
        assert pred.reshape(5, -1).shape == (5, outputs)
        assert np.all(np.isfinite(pred))


def test_passive_aggressive_regressor_stays_reachable_when_removed():
    result, error, _ = run('''
        import sklearn.linear_model as lm
        del lm.PassiveAggressiveRegressor
        import tessil_ts_libs.deps.brenk.utils.fitgraph_catalog as fg
        model = fg.PassiveAggressiveRegressor(C=0.5, random_state=0)
        X = np.random.RandomState(0).randn(80, 3)
        result = [type(model).__name__, model.learning_rate, model.eta0, model.penalty,
                  model.fit(X, X.sum(axis=1)).score(X, X.sum(axis=1)) > 0.9]
    ''')
    assert not error
    assert result == ["SGDRegressor", "pa1", 0.5, None, True]


LGBM_CHECK = '''
    import tessil_ts_libs.deps.brenk.utils.fitgraph_catalog as fg
    result = [fg.lgbm_dag is None, fg.lgbm_multi_dag is None]
    try:
        dag = fg.get_lgbm_dag()
        multi = fg.get_lgbm_multi_dag(n_jobs=2)
        result += [dag[0][0][0], type(dag[0][0][1]).__name__, dag[0][0][1].random_state,
                   multi[0][0][0], multi[0][0][1].n_jobs]
    except ImportError as exc:
        result.append("ImportError")
'''


@pytest.mark.parametrize("hide, fake, broken, expected, logged", [
    (["lightgbm"], [], [], [True, True, "ImportError"], False),
    ([], ["lightgbm"], [], [False, False, "lgbmregressor", "FakeBoostedRegressor", 42,
                            "molgbmregressor", 2], False),
    ([], [], ["lightgbm"], [True, True], True),
])
def test_lightgbm_catalogues_follow_the_library(hide, fake, broken, expected, logged):
    result, error, logs = run(LGBM_CHECK, hide=hide, fake=fake, broken=broken)
    if broken:
        # A library that fails in another way than a missing one still leaves the module usable.
        assert error.startswith("RuntimeError") and result is None
        result, error, logs = run('''
            import tessil_ts_libs.deps.brenk.utils.fitgraph_catalog as fg
            result = [fg.lgbm_dag is None, fg.lgbm_multi_dag is None]
        ''', broken=broken)
    assert result == expected
    errors = [line for line in logs if line.startswith("LOG|ERROR|")]
    assert bool(errors) == logged
    if logged:
        assert all("cannot load lightgbm" in line for line in errors)


def test_module_cannot_load_without_xgboost():
    _, error, _ = run("import tessil_ts_libs.deps.brenk.utils.fitgraph_catalog",
                      hide=["xgboost"])
    assert error.startswith("ModuleNotFoundError") or error.startswith("ImportError")
