import inspect
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.pipeline import Pipeline

from tessil_ts_libs.deps.brenk.anomaly_detection import calibrated_rarity_score as mod
from tessil_ts_libs.deps.brenk.anomaly_detection.calibrated_rarity_score import (
    CalibratedRarityScore2Prob,
    VanillaAnomalyScore2Prob,
    conformal_percentile,
    get_ad_threshold,
)

ONE_TO_TEN = np.arange(1, 11)


# Straightforward numpy versions of the calibration rules, one score at a time.
def reference_percentile(scores, percentile):
    scores = np.array(scores)
    n = scores.shape[0]
    q = min(np.ceil((n + 1) * (percentile / 100)) / n, 1)
    return np.quantile(scores, q, method="higher")


def reference_vanilla(healthy, scores, conformal=True):
    out = []
    for s in list(scores):
        count = np.sum(healthy <= s)
        out.append(count / (healthy.shape[0] + 1) if conformal else count / healthy.shape[0])
    return np.array(out)


def reference_levels(alphas, quantiles, scores):
    out = []
    for s in list(scores):
        th = np.array(s > np.array(quantiles))
        th[-1] = 1
        out.append(np.min(np.array(alphas)[th == 1]))
    return np.array(out)


def reference_threshold(train_score, prob=0.99):
    levels = np.linspace(0, 1, np.unique(train_score).shape[0])
    quantiles = [reference_percentile(train_score, 100 * (1 - a)) for a in levels]
    p = 1 - reference_levels(list(levels), quantiles, train_score)
    if len(np.where(p > prob)[0]) != 0:
        return np.min(train_score[p >= prob])
    return np.max(train_score)


@pytest.fixture(scope="module")
def tied_scores():
    """Healthy and new scores on a coarse grid, so that many ties with healthy scores occur."""
    rng = np.random.default_rng(3)
    healthy = np.round(rng.gamma(2.0, size=400), 1)
    fresh = np.concatenate([np.round(rng.gamma(2.0, size=600), 1), healthy[:50],
                            [-1.0, 0.0, 100.0, np.inf, -np.inf]])
    return healthy, fresh


# --- conformal_percentile ---------------------------------------------------------------------

@pytest.mark.parametrize("percentile, expected", [(50, 7), (90, 10), (100, 10), (0, 1), (55, 8),
                                                  (60, 8)])
def test_conformal_percentile_worked_examples(percentile, expected):
    value = conformal_percentile(ONE_TO_TEN, percentile)
    assert value == expected and isinstance(value, np.integer)


def test_conformal_percentile_is_always_one_of_the_scores(tied_scores):
    healthy, _ = tied_scores
    for percentile in np.linspace(0, 100, 37):
        value = conformal_percentile(list(healthy), percentile)
        assert value == reference_percentile(healthy, percentile)
        assert value in healthy


@pytest.mark.parametrize("scores, percentile, error", [([], 50, IndexError),
                                                       ([1.0, 2.0, 3.0], -90, ValueError)])
def test_conformal_percentile_numpy_errors(scores, percentile, error):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        with pytest.raises(error):
            conformal_percentile(scores, percentile)


# --- VanillaAnomalyScore2Prob -----------------------------------------------------------------

@pytest.mark.parametrize("conformal, expected", [(True, [0.0, 0.4, 0.8, 0.8]),
                                                 (False, [0.0, 0.5, 1.0, 1.0])])
def test_vanilla_worked_example(conformal, expected):
    model = VanillaAnomalyScore2Prob(conformal).fit(np.array([1.0, 2, 3, 4]))
    out = model.transform([0, 2.5, 4, 10])
    assert out.dtype == np.float64 and out.shape == (4,)
    np.testing.assert_array_equal(out, expected)
    # A score equal to a healthy score counts that score.
    assert model.transform(np.array([2.0]))[0] == 2 / (5 if conformal else 4)


@pytest.mark.parametrize("conformal", [True, False])
def test_vanilla_matches_the_per_score_rule_with_ties(tied_scores, conformal):
    healthy, fresh = tied_scores
    model = VanillaAnomalyScore2Prob(conformal=conformal).fit(healthy)
    np.testing.assert_array_equal(model.transform(fresh),
                                  reference_vanilla(healthy, fresh, conformal))
    # The detectors' (n, 1) scores, a pandas Series and a list give the same values.
    for form in (fresh.reshape(-1, 1), pd.Series(fresh), list(fresh)):
        np.testing.assert_array_equal(model.transform(form), model.transform(fresh))


def test_vanilla_nan_scores_count_nothing():
    healthy = np.array([1.0, np.nan, 3.0])
    out = VanillaAnomalyScore2Prob().fit(healthy).transform([np.nan, 2.0, 5.0])
    np.testing.assert_array_equal(out, reference_vanilla(healthy, [np.nan, 2.0, 5.0]))
    np.testing.assert_array_equal(out, [0.0, 0.25, 0.5])


def test_vanilla_keeps_healthy_scores_as_given():
    healthy = np.array([3.0, 1.0])
    model = VanillaAnomalyScore2Prob()
    assert model.fit(healthy) is model and model.s_healthy_ is healthy


def test_vanilla_empty_healthy_scores():
    np.testing.assert_array_equal(
        VanillaAnomalyScore2Prob().fit(np.array([])).transform([1.0, 2.0]), [0.0, 0.0])
    with pytest.warns(RuntimeWarning):
        out = VanillaAnomalyScore2Prob(conformal=False).fit(np.array([])).transform([1.0, 2.0])
    assert np.isnan(out).all()


def test_vanilla_healthy_scores_must_be_an_array():
    model = VanillaAnomalyScore2Prob().fit([1.0, 2.0])
    with pytest.raises(TypeError, match="numpy array"):
        model.transform([1.0])


# --- CalibratedRarityScore2Prob ---------------------------------------------------------------

def test_calibrated_worked_example():
    model = CalibratedRarityScore2Prob(outlier_levels=[0, 0.5, 1]).fit(ONE_TO_TEN)
    assert model.quantile_list_ == [10, 7, 1] and type(model.quantile_list_) is list
    assert model.alpha_list_ == [0, 0.5, 1] and type(model.alpha_list_) is list
    out = model.transform([11, 8, 7, 0.5])
    np.testing.assert_array_equal(out, [0.0, 0.5, 1.0, 1.0])
    assert out.shape == (4,)


def test_decreasing_levels_give_the_last_level():
    model = CalibratedRarityScore2Prob([1, 0.5, 0]).fit(ONE_TO_TEN)
    np.testing.assert_array_equal(model.transform([11, 8, 7, 0.5]), [0, 0, 0, 0])


def test_default_levels_ends():
    healthy = np.random.default_rng(0).normal(size=300)
    model = CalibratedRarityScore2Prob().fit(healthy)
    assert len(model.alpha_list_) == 121 and model.alpha_list_[1] == 1 / 120
    out = model.transform([healthy.max() + 1, healthy.min(), healthy.min() - 1])
    np.testing.assert_array_equal(out, [0.0, 1.0, 1.0])
    assert out.dtype == np.float64


@pytest.mark.parametrize("levels", [
    None,  # the default grid
    [0.0, 0.25, 0.5, 0.75, 1.0],
    [0.9, 0.1, 0.5, 0.3, 0.7],  # unordered: the last level always counts
    [0.2, 0.2, 0.0, 0.6, 0.4, 0.6],  # repeated levels
    [0, 1],  # integer levels keep their dtype
])
def test_calibrated_matches_the_per_score_rule(tied_scores, levels):
    healthy, fresh = tied_scores
    model = CalibratedRarityScore2Prob() if levels is None else CalibratedRarityScore2Prob(levels)
    model.fit(healthy)
    # Scores equal to a calibrated quantile must not count as exceeding it.
    probe = np.concatenate([fresh, np.array(model.quantile_list_, dtype=float)])
    expected = reference_levels(model.alpha_list_, model.quantile_list_, probe)
    out = model.transform(probe)
    assert out.dtype == expected.dtype
    np.testing.assert_array_equal(out, expected)


def test_calibrated_nan_handling():
    model = CalibratedRarityScore2Prob([0.0, 0.5, 1.0]).fit(np.array([1.0, 2.0, np.nan, 4.0]))
    probe = [np.nan, 0.0, 3.0, 10.0]
    np.testing.assert_array_equal(
        model.transform(probe), reference_levels(model.alpha_list_, model.quantile_list_, probe))


def test_empty_levels_fail_only_when_a_score_needs_one():
    model = CalibratedRarityScore2Prob(outlier_levels=[]).fit(ONE_TO_TEN)
    assert model.quantile_list_ == [] and model.alpha_list_ == []
    assert model.transform([]).shape == (0,)
    with pytest.raises(IndexError):
        model.transform([1.0])


def test_changed_levels_take_effect_at_next_fit():
    model = CalibratedRarityScore2Prob([0, 0.5, 1]).fit(ONE_TO_TEN)
    model.set_params(outlier_levels=[0, 1])
    np.testing.assert_array_equal(model.transform([8]), [0.5])
    model.fit(ONE_TO_TEN)
    np.testing.assert_array_equal(model.transform([8]), [1])


def test_default_levels_are_shared():
    a, b = CalibratedRarityScore2Prob(), CalibratedRarityScore2Prob()
    assert a.outlier_levels is b.outlier_levels
    default = inspect.signature(CalibratedRarityScore2Prob).parameters["outlier_levels"].default
    assert default is a.outlier_levels
    np.testing.assert_array_equal(default, np.linspace(0, 1, 121))


def test_two_dimensional_scores_are_refused():
    model = VanillaAnomalyScore2Prob().fit(ONE_TO_TEN)
    with pytest.raises(ValueError, match=r"got shape \(3, 2\)"):
        model.transform(np.zeros((3, 2)))


@pytest.mark.parametrize("cls", [VanillaAnomalyScore2Prob, CalibratedRarityScore2Prob])
def test_transform_before_fit(cls):
    with pytest.raises(AttributeError):
        cls().transform([1.0])


# --- get_ad_threshold -------------------------------------------------------------------------

@pytest.mark.parametrize("n_distinct", [2, 3, 50, 101])
def test_threshold_is_the_largest_score_up_to_101_distinct_scores(n_distinct):
    scores = np.repeat(np.linspace(-1, 5, n_distinct), 2)
    assert get_ad_threshold(scores) == scores.max()


def test_threshold_of_equal_scores_is_that_score():
    assert get_ad_threshold(np.full(7, 2.5)) == 2.5


@pytest.mark.parametrize("prob", [0.99, 0.9, 0.5])
def test_threshold_on_many_distinct_scores(prob):
    scores = np.random.default_rng(5).exponential(size=2000)
    value = get_ad_threshold(scores, prob)
    assert value == reference_threshold(scores, prob) and value in scores
    if prob < 0.99:
        assert value < scores.max()


def test_threshold_input_errors():
    with pytest.raises(ValueError):
        get_ad_threshold(np.array([]))
    # A list works while no score needs selecting by a mask, and fails when one does.
    assert get_ad_threshold([1.0, 2.0, 3.0]) == 3.0
    with pytest.raises(TypeError):
        get_ad_threshold([2.0, 2.0])


# --- estimator protocol -----------------------------------------------------------------------

def test_module_names_and_signatures():
    for name in ("np", "TransformerMixin", "BaseEstimator"):
        assert hasattr(mod, name)
    assert str(inspect.signature(VanillaAnomalyScore2Prob)) == "(conformal=True)"
    assert str(inspect.signature(VanillaAnomalyScore2Prob.fit)) == "(self, s_healthy)"
    assert str(inspect.signature(conformal_percentile)) == "(scores, percentile)"
    assert str(inspect.signature(get_ad_threshold)) == "(train_score, prob=0.99)"
    assert pickle.loads(pickle.dumps(get_ad_threshold)) is get_ad_threshold
    with pytest.raises(TypeError):
        VanillaAnomalyScore2Prob().fit(ONE_TO_TEN, None)


@pytest.mark.parametrize("make", [lambda: VanillaAnomalyScore2Prob(conformal=False),
                                  lambda: CalibratedRarityScore2Prob([0, 0.25, 0.5, 1])])
def test_clone_pickle_pipeline(make, tied_scores):
    healthy, fresh = tied_scores
    model = make().fit(healthy)
    expected = model.transform(fresh)
    twin = clone(model)
    assert twin.get_params() == model.get_params() and not hasattr(twin, "s_healthy_")
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(model)).transform(fresh), expected)
    np.testing.assert_array_equal(make().fit_transform(healthy), model.transform(healthy))
    # `fit` takes no y, so a calibrator works as an inner step (through fit_transform).
    pipe = Pipeline([("calibrate", make()), ("out", "passthrough")]).fit(healthy)
    np.testing.assert_array_equal(pipe.transform(fresh), expected)
    before = dict(vars(model))
    model.transform(fresh)
    assert vars(model).keys() == before.keys()
    assert all(vars(model)[k] is v for k, v in before.items())


def test_vanilla_repr():
    assert repr(VanillaAnomalyScore2Prob(conformal=False)) == (
        "VanillaAnomalyScore2Prob(conformal=False)")


def test_default_calibrator_prints_alone_and_inside_a_pipeline():
    assert repr(CalibratedRarityScore2Prob()) == "CalibratedRarityScore2Prob()"
    assert "CalibratedRarityScore2Prob()" in repr(Pipeline([("c", CalibratedRarityScore2Prob())]))
    changed = repr(CalibratedRarityScore2Prob(outlier_levels=np.array([0.0, 1.0])))
    assert changed == "CalibratedRarityScore2Prob(outlier_levels=array([0., 1.]))"
    default = CalibratedRarityScore2Prob().outlier_levels
    assert repr(default) == repr(np.linspace(0, 1, 121))
    assert type(pickle.loads(pickle.dumps(default))) is np.ndarray
    np.testing.assert_array_equal(default == 0.5, np.linspace(0, 1, 121) == 0.5)


@pytest.mark.parametrize("healthy", [
    np.random.default_rng(0).normal(size=57),
    np.random.default_rng(1).integers(0, 5, size=40),
    np.repeat(np.arange(7.0), 3),
    np.r_[np.random.default_rng(2).normal(size=20), np.nan],
    np.random.default_rng(3).normal(size=9).astype(np.float32),
    np.array([3.0]),
], ids=["float", "int", "ties", "nan", "float32", "one"])
@pytest.mark.parametrize("levels", [np.linspace(0, 1, 121), np.linspace(0, 1, 17), [0.01, 0.33]],
                         ids=["121", "17", "list"])
def test_quantiles_from_one_sort_equal_numpy_level_by_level(healthy, levels):
    model = CalibratedRarityScore2Prob(outlier_levels=levels).fit(healthy)
    expected = [conformal_percentile(healthy, 100 * (1 - a)) for a in levels]
    assert len(model.quantile_list_) == len(expected)
    for got, want in zip(model.quantile_list_, expected):
        assert type(got) is type(want)
        assert got == want or (np.isnan(got) and np.isnan(want))


def test_threshold_of_many_distinct_scores():
    train = np.random.default_rng(0).gamma(2.0, size=200_000)
    threshold = get_ad_threshold(train)  # one quantile per distinct score took minutes
    # The same threshold from the calibrated levels of the smallest-prob rule, checked on a
    # sample small enough for numpy level by level.
    small = train[:500]
    levels = np.linspace(0, 1, np.unique(small).shape[0])
    n = small.shape[0]
    model = CalibratedRarityScore2Prob(outlier_levels=levels)
    model.s_healthy_, model.alpha_list_ = small, list(levels)
    model.quantile_list_ = [np.quantile(small, min(np.ceil((n + 1) * (1 - a)) / n, 1),
                                        method="higher") for a in levels]
    prob = 1 - model.transform(small)
    assert get_ad_threshold(small) == np.min(small[prob >= 0.99])
    assert np.min(train) <= threshold <= np.max(train)


# --- large inputs and healthy scores changed after fit -------------------------------------------
@pytest.fixture(scope="module")
def many_scores():
    """Enough scores to be split over threads, with ties, NaNs and infinities on both sides."""
    rng = np.random.default_rng(8)
    healthy = np.round(rng.gamma(2.0, size=3001), 2)
    healthy[::97] = np.nan
    fresh = np.concatenate([np.round(rng.gamma(2.0, size=70_000), 2), healthy,
                            [np.nan, np.inf, -np.inf, 0.0, -0.0]])
    return healthy, fresh


def searchsorted_vanilla(healthy, scores, conformal=True):
    kept = np.sort(healthy[~np.isnan(healthy)])
    count = np.where(np.isnan(scores), 0, np.searchsorted(kept, scores, side="right"))
    return count / (healthy.shape[0] + 1 if conformal else healthy.shape[0])


@pytest.mark.parametrize("conformal", [True, False])
def test_vanilla_many_scores_match_a_sorted_search(many_scores, conformal):
    healthy, fresh = many_scores
    model = VanillaAnomalyScore2Prob(conformal=conformal).fit(healthy)
    np.testing.assert_array_equal(model.transform(fresh),
                                  searchsorted_vanilla(healthy, fresh, conformal))


@pytest.mark.parametrize("change", [
    lambda m: m.s_healthy_.__setitem__(5, 1e9),                      # one value edited in place
    lambda m: m.s_healthy_.sort(),                                   # reordered in place
    lambda m: setattr(m, "s_healthy_", m.s_healthy_[:-7] * 2),       # replaced, shorter
    lambda m: setattr(m, "s_healthy_", np.arange(50)),               # replaced, integers
    lambda m: setattr(m, "_healthy_sorted", None),                   # nothing kept from fit
])
def test_vanilla_follows_healthy_scores_changed_after_fit(many_scores, change):
    healthy, fresh = many_scores
    model = VanillaAnomalyScore2Prob().fit(healthy.copy())
    model.transform(fresh[:10])
    change(model)
    np.testing.assert_array_equal(model.transform(fresh),
                                  searchsorted_vanilla(np.asarray(model.s_healthy_, float), fresh))


def test_calibrated_many_scores_match_the_per_score_rule(many_scores):
    healthy, fresh = many_scores
    healthy = healthy[~np.isnan(healthy)]
    model = CalibratedRarityScore2Prob().fit(healthy)
    picked = model.transform(fresh)
    sample = np.r_[0:len(fresh):37, len(fresh) - 5:len(fresh)]
    np.testing.assert_array_equal(picked[sample], reference_levels(
        model.alpha_list_, model.quantile_list_, fresh[sample]))
    # Every score against the quantiles through numpy's sorted search.
    quantiles = np.asarray(model.quantile_list_)
    levels = np.asarray(model.alpha_list_)
    order = np.argsort(quantiles, kind="stable")
    running_min = np.minimum.accumulate(levels[order])
    below = np.where(np.isnan(fresh), 0, np.searchsorted(quantiles[order], fresh, side="left"))
    best = np.where(below > 0, running_min[np.maximum(below - 1, 0)], np.inf)
    np.testing.assert_array_equal(picked, np.minimum(best, levels[-1]))
