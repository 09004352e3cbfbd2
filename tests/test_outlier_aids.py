import inspect
import logging
import pickle
import time

import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import MinMaxScaler

from monthly_series import MONTHLY

import tessil_ts_libs.deps.quelt.forecasters as forecasters
from tessil_ts_libs.deps.quelt.sklearn_wrappers.utils import outlier_aids
from tessil_ts_libs.deps.quelt.sklearn_wrappers.utils.outlier_aids import KestrinOutlierAids as K

LOGGER = "tessil_ts_libs.deps.quelt.sklearn_wrappers.utils.outlier_aids"


class Detector:
    """The calling detector: plain attributes, as a forecaster-based detector keeps them."""

    def __init__(self, algorithm="hw", totalsamples=1000, **args):
        self.algorithm = algorithm
        self.model_name = algorithm
        self.algorithm_type = "additive"
        self._totalsamples = totalsamples
        self.all_args = {"algorithm": algorithm, **args}
        self.model = []
        self.scalers = []
        self._timestamps = list(range(totalsamples or 0))
        self.target_column_indices = -1
        self.update_with_anomaly = False


class Recorder:
    """A factory that records the keywords it is called with and returns a token model."""

    def __init__(self, name):
        self.name = name
        self.calls = []

    def __call__(self, **kwargs):
        self.calls.append(kwargs)
        return (self.name, kwargs)


@pytest.fixture
def factories(monkeypatch):
    recorders = {}
    for name in ["arimax", "arimax_palr", "arimax_rsr", "arimax_rar", "arimax_dmlr", "hws",
                 "arima", "arma", "bats", "auto"]:
        recorders[name] = Recorder(name)
        monkeypatch.setattr(forecasters, name, recorders[name])
    return recorders


class FixedSeasons:
    """A season selector that reports given season lengths (or raises a given error)."""

    def __init__(self, lengths=None, error=None):
        self.lengths, self.error, self.calls = lengths, error, []

    def __call__(self, delta):
        outer = self

        class Selector:
            def get_multi_season_length(self, max_num_seasons, X):
                outer.calls.append((delta, max_num_seasons, len(X)))
                if outer.error is not None:
                    raise outer.error
                return list(outer.lengths)

        return Selector()


# ---------------------------------------------------------------------------------------------
# Module frame and model ids


def test_module_constants_and_class_frame():
    assert outlier_aids.EXOGENOUS_MODELS == {"arimax", "arimax_palr", "arimax_rsr", "arimax_rar",
                                             "arimax_dmlr"}
    assert (outlier_aids.RUNMODE_BENCHMARK, outlier_aids.RUNMODE_TEST,
            outlier_aids.RUNMODE_INTEGRATION) == ("benchmark", "test", "integration")
    assert outlier_aids.logger.name == LOGGER
    assert outlier_aids.logger.level == logging.WARNING
    assert (K.debug, K.ANOMALY, K.NON_ANOMALY, K.UNKNOWN_ANOMALY) == (False, -1, 1, 0)
    assert K.MAX_ANOMALY_SCORE == 10**10 and isinstance(K.MAX_ANOMALY_SCORE, int)
    assert K.SCORE_NOISE == 1e-07 and K.INIT_SAMPLES_PER_MULTIPLIER == 2
    assert K.__bases__ == (object,)
    members = [n for n in vars(K) if not n.startswith("__") and not n.isupper() and n != "debug"]
    assert members == [
        "get_anomaly_label", "create_model", "get_last_updated", "get_train_interval",
        "get_anomaly_fill_val", "generate_ad_models", "populate_data", "majority_vote",
        "get_exogenous_modelnames", "get_arima_init_size", "get_model_id", "get_init_samples",
        "get_regular_season_periodicity", "get_bats_init_samples", "get_unixtimestamp",
        "get_vectorize_unixts", "compute_PI_multiplier", "average_listoflists",
        "compute_score_from_interval", "get_models_copy"]
    signatures = {name: list(inspect.signature(getattr(K, name)).parameters)
                  for name in ("compute_score_from_interval", "get_anomaly_label",
                               "get_unixtimestamp", "generate_ad_models", "create_model")}
    assert signatures == {
        "compute_score_from_interval": ["prediction_interval", "ground_truth", "conf_interval"],
        "get_anomaly_label": ["flag"], "get_unixtimestamp": ["datetime_timestamp"],
        "generate_ad_models": ["caller_self", "X", "ts_col", "vals_df_array", "labels"],
        "create_model": ["caller_self", "kw_args"]}
    # The spelled parameter names are keywords callers may use.
    assert K.get_bats_init_samples(num_data_samples=800, all_seasson_lens=None) == 800
    assert "Computes majority voting" in K.majority_vote.__doc__
    assert "score = |GT-Mean|/sigma" in K.compute_score_from_interval.__doc__


def test_exogenous_names_are_the_shared_set(monkeypatch):
    names = K.get_exogenous_modelnames()
    assert names is outlier_aids.EXOGENOUS_MODELS
    monkeypatch.setattr(outlier_aids, "EXOGENOUS_MODELS", {"mine"})
    assert K.get_exogenous_modelnames() == {"mine"}


@pytest.mark.parametrize("name, params, expected", [
    ("HW", dict(algorithm_type="Additive", compute_seasonality=False,
                use_full_error_history=False), "st_1"),
    ("hw", dict(algorithm_type="multiplicative", compute_seasonality=False,
                use_full_error_history=False), "st_"),
    ("hw", dict(algorithm_type="multiplicative", compute_seasonality=False), "st_2"),
    ("hw", dict(algorithm_type="multiplicative", compute_seasonality=False, is_season_length=False,
                number_of_samples=3), "st_27"),
    ("hw", dict(algorithm_type="additive", compute_seasonality=0, use_full_error_history=0,
                is_season_length=False, number_of_samples=5), "st_16"),
    ("hw", dict(algorithm_type="additive", is_season_length=False, number_of_samples=5), "st_6"),
    ("hw", dict(algorithm_type="multiplicative", is_season_length=0, number_of_samples=5), "st_7"),
    ("hw", dict(algorithm_type="additive", is_season_length=False, number_of_samples=None), "st_"),
    ("arima", dict(use_full_error_history=True, force_model=True, min_training_data=-1), "st_4"),
    ("arima", dict(use_full_error_history=True, force_model=True, min_training_data=5), "st_"),
    ("BATS", dict(box_cox_transform=False), "st_3"),
    ("bats", {}, "st_"),
    ("autoforecaster", dict(anything=1), "st_5"),
    ("arma", {}, "st_"),
])
def test_model_ids(name, params, expected):
    assert K.get_model_id(name, **params) == expected


def test_model_id_of_hw_needs_a_text_type():
    with pytest.raises(AttributeError):
        K.get_model_id("hw", algorithm_type=None)


# ---------------------------------------------------------------------------------------------
# Forecaster creation


def test_arimax_names_pass_the_difference_flags_and_record_nothing(factories):
    d = Detector("ARIMAX")
    assert K.create_model(d, algorithm="ARIMAX") == (
        "arimax", dict(disable_difference=False, difference_all_data=False, diff_eta=False))
    assert not hasattr(d, "model_id") and not hasattr(d, "model_description")
    K.create_model(d, algorithm="arimax_rsr", diff_eta=0.5, disable_difference=True)
    assert factories["arimax_rsr"].calls == [
        dict(disable_difference=True, difference_all_data=False, diff_eta=0.5)]


@pytest.mark.parametrize("min_training, total, passed", [
    (0.5, 1000, 500), (0.995, 1000, 1000), (2000000, 1000, 1000000), (0.29, 100, 28), (48, None, 48),
])
def test_hw_with_min_training_data(factories, min_training, total, passed):
    d = Detector("hw", total)
    K.create_model(d, algorithm="hw", min_training_data=min_training)
    assert factories["hws"].calls == [
        dict(is_season_length=False, number_of_samples=passed, algorithm_type="additive")]
    assert (d.algorithm, d.model_name) == ("hw_additive", "hw_additive")
    assert d.model_id == "st_6"
    assert d.model_description == "hw_additive_" + str(
        {"algorithm_type": "additive", "number_of_samples": passed,
         "min_training_data": min_training, "is_season_length": False})
    # A second call adds no second suffix.
    K.create_model(d, algorithm="hw", min_training_data=min_training,
                   algorithm_type="multiplicative")
    assert d.algorithm == "hw_additive" and d.model_id == "st_7"


def test_hw_without_min_training_data_sizes_seasons(factories):
    d = Detector("hw", 100)
    K.create_model(d, algorithm="hw", samples_per_season=0.8, compute_seasonality=False,
                   use_full_error_history=False, algorithm_type="ignored")
    (args,) = factories["hws"].calls
    assert args == dict(samples_per_season=50, algorithm_type="additive",
                        compute_seasonality=False, use_full_error_history=False,
                        initial_training_seasons=2)
    assert d.model_id == "st_1"
    # Only the value filled in by default goes back to the detector's settings.
    assert "samples_per_season" not in d.all_args and d.all_args["initial_training_seasons"] == 2

    d = Detector("hw", 1000)
    K.create_model(d, algorithm="hw", error_history_length=0.0001)
    (_, args) = factories["hws"].calls
    assert args["samples_per_season"] == 250 and args["initial_training_seasons"] == 4
    assert args["error_history_length"] == 2  # a scaled 0 becomes 2
    assert d.all_args["samples_per_season"] == 250


@pytest.mark.parametrize("total", [0, 1, 3])
def test_hw_sizing_with_too_few_samples_names_the_count_needed(factories, total):
    with pytest.raises(ValueError, match="at least 4 training samples"):
        K.create_model(Detector("hw", total), algorithm="hw")
    assert factories["hws"].calls == []


@pytest.mark.parametrize("algorithm, kwargs, total, factory, expected", [
    ("arima", {}, 500, "arima", {"min_training_data": 499}),
    ("arima", {}, None, "arima", {"min_training_data": 0.999999}),
    ("arima", dict(min_training_data=0.29), 100, "arima", {"min_training_data": 29}),
    ("arima", dict(min_training_data=0.0, error_horizon_length=0.001, p_max=3, d=None), 100,
     "arima", {"error_horizon_length": 2, "min_training_data": -1, "p_max": 3}),
    ("arima", dict(min_training_data=None, force_model=True), 100, "arima", {"force_model": True}),
    ("ARMA", dict(min_training_data=0.0, q_max=2), 50, "arma", {"min_training_data": -1,
                                                                 "q_max": 2}),
    ("bats", dict(training_sample_size=None), None, "bats", {"training_sample_size": 8}),
    ("bats", {}, None, "bats", {"training_sample_size": 0.999999}),
    ("bats", dict(training_sample_size=0.0, box_cox_transform=False), 100, "bats",
     {"training_sample_size": 0, "box_cox_transform": False}),
    ("autoforecaster", {}, 5, "auto", {"min_training_data": 8}),
    ("autoforecaster", dict(min_training_data=None, error_history_length=0.5), 40, "auto",
     {"error_history_length": 20, "min_training_data": 40}),
])
def test_fraction_rules(factories, algorithm, kwargs, total, factory, expected):
    d = Detector(algorithm, total)
    K.create_model(d, algorithm=algorithm, **kwargs)
    assert factories[factory].calls == [expected]
    assert d.model_description == algorithm + "_" + str(expected)
    assert d.model_id == K.get_model_id(algorithm, **expected)


def test_create_model_keeps_its_keywords_to_itself(factories):
    settings = {"algorithm": "arima"}
    K.create_model(Detector("arima", 10), **settings)
    assert settings == {"algorithm": "arima"}


def test_unknown_algorithm_and_missing_name(factories):
    d = Detector("nope")
    with pytest.raises(ValueError, match="^Unknown Algorithm$"):
        K.create_model(d, algorithm="nope")
    assert not hasattr(d, "model_id")
    with pytest.raises(KeyError, match="algorithm"):
        K.create_model(d)


def test_factory_errors_come_after_recording(monkeypatch):
    def broken(**kwargs):
        raise RuntimeError("factory failed")

    monkeypatch.setattr(forecasters, "arma", broken)
    d = Detector("arma", 10)
    with pytest.raises(RuntimeError, match="factory failed"):
        K.create_model(d, algorithm="arma")
    assert d.model_id == "st_"


# ---------------------------------------------------------------------------------------------
# Initial-window sizing


@pytest.mark.parametrize("lengths, n, upper, expected", [
    ([24, 12], 500, 300, (48, 24, 500, 24)),
    ([24], 500, 5, (48, 24, 500, 24)),  # the upper limit does not apply to a found season
    ([3], 500, 300, (10, 5, 500, 3)),
    ([], 500, 300, (10, 5, 500, 1)),
])
def test_init_samples_from_seasons(monkeypatch, lengths, n, upper, expected):
    selector = FixedSeasons(lengths)
    monkeypatch.setattr(forecasters, "season_selector", selector)
    assert K.get_init_samples(list(range(n)), upper_limit=upper) == expected
    assert selector.calls == [(0.0, 2, n)]


@pytest.mark.parametrize("n, expected", [(2000, (300, 150)), (20, (10, 5)), (100, (25, 12))])
def test_init_samples_without_a_period(n, expected):
    class NoPeriod(K):
        @classmethod
        def get_regular_season_periodicity(cls, X, kestrin_context=None):
            return -1, None

    window, half, bats, per = NoPeriod.get_init_samples(np.zeros(n))
    assert (window, half, per) == (*expected, -1)
    assert bats == max(min(n, 1000), 8)


def test_season_search_failure_is_logged_and_falls_back(monkeypatch, caplog):
    monkeypatch.setattr(forecasters, "season_selector", FixedSeasons(error=ValueError("no")))
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert K.get_regular_season_periodicity([1.0] * 30) == (1, None)
        assert K.get_init_samples([1.0] * 30) == (10, 5, 30, 1)
    assert [r.getMessage() for r in caplog.records] == ["Cannot find seasons"] * 2
    assert all(r.levelno == logging.WARNING for r in caplog.records)


def test_season_search_lets_interrupts_through(monkeypatch):
    monkeypatch.setattr(forecasters, "season_selector", FixedSeasons(error=KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        K.get_regular_season_periodicity([1.0] * 30)


def test_season_lengths_come_back_sorted(monkeypatch):
    monkeypatch.setattr(forecasters, "season_selector", FixedSeasons([168, 24]))
    assert K.get_regular_season_periodicity([0.0] * 400, max_num_seasons=3) == (168, [24, 168])


@pytest.mark.parametrize("n, lens, expected", [
    (800, None, 800), (5000, None, 1000), (2000, [168], 2000), (10000, [168, 24], 1000),
    (10000, [168], 2200), (100000, [5000], 10000), (50000, [24, 8760], 2200),
    (5000, [], 2200), (10**7, [200000], 300000),
])
def test_bats_init_samples(n, lens, expected):
    given = None if lens is None else list(lens)
    assert K.get_bats_init_samples(n, given) == expected
    assert given == lens  # the caller's list keeps its order


@pytest.mark.parametrize("trial, length, expected", [
    (0, 1000, 1000), (1, 1000, 750), (2, 1000, 500), (3, 1000, 250), (4, 1000, -1),
    (5, 1000, 8), (1, 400000, 200000), (2, 1000000, 8), (3, 20, 8),
])
def test_arima_init_size_never_goes_below_a_trainable_window(trial, length, expected):
    assert K.get_arima_init_size(trial, length) == expected


# ---------------------------------------------------------------------------------------------
# Per-target models and training data


def table(rows=60, seed=0):
    rng = np.random.default_rng(seed)
    return np.column_stack([np.arange(rows, dtype=float), rng.normal(size=(rows, 2))])


@pytest.mark.parametrize("targets, ts_col, expected_cols", [
    (-1, 0, [1, 2]), ([0, 2], 0, [0, 2]), (-1, -1, [0, 1, 2]), ([1], 1, [1]), ([], 0, []),
])
def test_target_columns(monkeypatch, targets, ts_col, expected_cols):
    monkeypatch.setattr(forecasters, "season_selector", FixedSeasons([5]))
    X = table()
    d = Detector("arima", 60)
    d.target_column_indices = targets
    vals = []
    K.generate_ad_models(d, X, ts_col, vals)
    assert len(vals) == len(d.model) == len(d.scalers) == len(expected_cols)
    for got, j in zip(vals, expected_cols):
        np.testing.assert_array_equal(got, X[:, j])
    assert all(isinstance(s, MinMaxScaler) for s in d.scalers)
    assert all(m.is_initialized() is False for m in d.model)
    populated = []
    K.populate_data(d, X, ts_col, populated)
    assert [list(v) for v in populated] == [list(v) for v in vals]


@pytest.mark.parametrize("readonly", [False, True])
def test_anomalies_are_filled_without_touching_the_table(monkeypatch, readonly):
    monkeypatch.setattr(forecasters, "season_selector", FixedSeasons([]))
    X = np.array([[0.0, 1.0, 7.0], [1.0, 100.0, 8.0], [2.0, 3.0, 9.0]])
    labels = np.array([[1, 1, 1], [1, -1, 1], [1, 0, 1]])
    if readonly:
        X = pd.DataFrame(X).to_numpy()
        X.setflags(write=False)
    original = X.copy()
    d = Detector("arima", 3)
    vals = []
    K.generate_ad_models(d, X, 0, vals, labels)
    np.testing.assert_array_equal(vals[0], [1.0, 2.0, 3.0])
    np.testing.assert_array_equal(vals[1], [7.0, 8.0, 9.0])
    np.testing.assert_array_equal(X, original)
    assert d.anomalies_replaced is True
    # min_training_data follows the season found (none: a period of 1).
    assert d.all_args["min_training_data"] == d.all_args["training_sample_size"] == 2


def test_fill_of_integer_and_many_anomalies_matches_the_mean_of_the_rest():
    rng = np.random.default_rng(3)
    X = np.column_stack([np.arange(500), rng.integers(0, 100, 500)])
    labels = np.where(rng.random((500, 2)) < 0.3, -1, 1)
    d = Detector()
    out = []
    K.populate_data(d, X, 0, out, labels)
    normal = labels[:, 1] != -1
    expected = X[:, 1].copy()
    expected[~normal] = X[normal, 1].sum() / normal.sum()  # truncated into the integer column
    np.testing.assert_array_equal(out[0], expected)
    assert out[0].dtype == X.dtype


@pytest.mark.parametrize("update_with_anomaly, labels, replaced", [
    (True, [[1, -1], [1, 1]], None),
    (False, None, None),
    (False, [[1, 1], [1, 0]], None),
    (False, np.zeros((0, 2)), None),
])
def test_no_replacement_cases(update_with_anomaly, labels, replaced):
    X = np.array([[0.0, 5.0], [1.0, 6.0]])
    d = Detector()
    d.update_with_anomaly = update_with_anomaly
    out = []
    K.populate_data(d, X, 0, out, None if labels is None else np.array(labels))
    np.testing.assert_array_equal(out[0], [5.0, 6.0])
    assert getattr(d, "anomalies_replaced", None) is replaced


def test_a_column_with_every_row_anomalous_is_named():
    X = np.array([[0.0, 5.0, 1.0], [1.0, 6.0, 2.0]])
    labels = np.array([[1, 1, -1], [1, 1, -1]])
    with pytest.raises(ValueError, match="Column 2 has every row labelled as an anomaly"):
        K.populate_data(Detector(), X, 0, [], labels)
    with pytest.raises(ValueError, match="no normal value"):
        K.get_anomaly_fill_val([1.0, 2.0], [-1, -1])


def test_model_arguments_written_per_column(monkeypatch):
    monkeypatch.setattr(forecasters, "season_selector", FixedSeasons([6]))
    d = Detector("BATS", 60, error_history_length=5)
    K.generate_ad_models(d, table(), 0, [])
    args = d.all_args
    assert args["error_history_length"] == 5 and args["error_horizon_length"] == 2
    assert args["samples_per_season"] == 6 and args["initial_training_seasons"] == 10
    assert args["min_training_data"] == args["training_sample_size"] == 12
    assert len(d.model) == 2 and type(d.model[0]).__name__ == "BatsForecaster"

    d = Detector("arima", 60)
    K.generate_ad_models(d, table(), 0, [])
    assert "samples_per_season" not in d.all_args and "initial_training_seasons" not in d.all_args
    assert d.all_args["min_training_data"] == 12


def test_a_failing_model_comes_out_as_a_plain_exception(monkeypatch):
    monkeypatch.setattr(forecasters, "season_selector", FixedSeasons([4]))
    calls = []

    def arma(**kwargs):
        calls.append(kwargs)
        if len(calls) == 2:
            raise ValueError("second column refused")
        return "model"

    monkeypatch.setattr(forecasters, "arma", arma)
    d = Detector("arma", 60)
    with pytest.raises(Exception, match="^second column refused$") as info:
        K.generate_ad_models(d, table(), 0, [])
    assert type(info.value) is Exception
    assert isinstance(info.value.__context__, ValueError)
    assert d.model == ["model"]


@pytest.mark.parametrize("key", ["caller_self", "cls"])
def test_an_argument_given_twice_comes_out_as_a_plain_exception(monkeypatch, key):
    monkeypatch.setattr(forecasters, "season_selector", FixedSeasons([4]))
    d = Detector("arma", 60, **{key: 1})  # a key that clashes with the call's own argument
    with pytest.raises(TypeError) as direct:
        K.create_model(caller_self=d, **d.all_args)  # the interpreter's own text
    with pytest.raises(Exception) as info:
        K.generate_ad_models(d, table(), 0, [])
    assert type(info.value) is Exception
    assert str(info.value) == str(direct.value) and f"'{key}'" in str(info.value)
    assert type(info.value.__context__) is TypeError


def test_debug_traces_each_fill(monkeypatch, capsys):
    monkeypatch.setattr(K, "debug", True)
    out = []
    K.populate_data(Detector(), np.array([[0, 1.0], [1, 100.0], [2, 3.0], [3, 50.0]]), 0, out,
                    np.array([[1, 1], [1, -1], [1, 1], [1, -1]]))
    np.testing.assert_array_equal(out[0], [1.0, 2.0, 3.0, 2.0])
    lines = capsys.readouterr().out.splitlines()
    assert lines.count("Mean Vaue ====== 2.0") == 2
    assert lines[0] == "Count= 1  sum= 1.0  value  1.0  AnomalyFlag= 1"
    assert len([x for x in lines if x.startswith("Count=")]) == 4


# ---------------------------------------------------------------------------------------------
# Labels, votes and interval scores


@pytest.mark.parametrize("flag, expected", [(True, -1), (0, 1), (None, 1), ("x", -1), ([], 1)])
def test_anomaly_label(flag, expected):
    assert K.get_anomaly_label(flag) == expected


@pytest.mark.parametrize("labels, expected", [
    ([], None), (None, None), ([1, 1, -1, -1], [-1]), ([-1, -1, 1, 1], [-1]), ([1, 0, 0, 1], [0]),
    ([0, 1, 1, 0], [1]), ([1, 1, 0], [1]), ([0], [0]), ([1.0, -1.0, 1.0], [1]),
    ([np.nan, 1, 1], None),
])
def test_majority_vote(labels, expected):
    if expected is None and labels:
        with pytest.raises(ValueError):
            K.majority_vote(labels)
        return
    assert K.majority_vote(labels) == expected
    if labels:
        for dtype in (np.int64, np.float64, np.int8):
            result = K.majority_vote(np.array(labels, dtype=dtype))
            assert result == expected and type(result[0]) is int


@pytest.mark.parametrize("labels", [[1, 5, -1], np.array([1, 5, -1]), np.array([1.0, 0.5])])
def test_majority_vote_unknown_label(labels):
    with pytest.raises(ValueError) as info:
        K.majority_vote(labels)
    assert info.value.args[0] == "Unknown label label="
    assert info.value.args[1] == labels[1]
    assert info.value.args[2] == " in the input array"


def test_vote_with_other_label_values():
    class Shifted(K):
        ANOMALY, NON_ANOMALY, UNKNOWN_ANOMALY = 2, 0.5, -1

    for labels in ([0.5, 2, 2, 0.5, 0.5], np.array([0.5, 2, 2, 0.5, 0.5])):
        assert Shifted.majority_vote(labels) == [0.5]
    assert Shifted.majority_vote(np.array([2, -1, -1, 2])) == [2]
    with pytest.raises(ValueError):
        Shifted.majority_vote(np.array([2, 1]))


def test_vote_counts_on_a_long_array_match_a_plain_count():
    rng = np.random.default_rng(1)
    for share in (0.2, 0.34, 0.5):
        labels = rng.choice([-1, 0, 1], p=[share, (1 - share) / 2, (1 - share) / 2], size=100001)
        assert K.majority_vote(labels) == K.majority_vote(labels.tolist())


def test_pi_multiplier():
    assert K.compute_PI_multiplier() == pytest.approx(1.959964, abs=1e-6)
    assert K.compute_PI_multiplier(0.99) == pytest.approx(2.575829, abs=1e-6)
    assert K.compute_PI_multiplier(conf_interval=0.0) == 0.0
    assert np.isnan(K.compute_PI_multiplier(2.0))


@pytest.mark.parametrize("interval, truth, expected", [
    ([0.0, 2.0], 3.0, 2 * 1.959963984540054),
    ([0.0, 2.0], 1.0, 0.0),
    ([5.0, 5.0], 5.0, 0),
    ([5.0, 5.0], 6.0, 10**10),
    ([5.0, 5.0], np.nan, 10**10),
    ([-np.inf, 2.0], 1.0, 0),
    ([1.0, np.inf, 3.0], 1.0, 0),
    ([np.nan, 4.0], 1.0, 1 / (4 / 1.959963984540054)),
    ([2.0, np.nan], 1.0, 0),
    ((0, 2), 3, 2 * 1.959963984540054),
    (np.array([0.0, 2.0]), np.float64(3.0), 2 * 1.959963984540054),
    (np.array([0.0, 2.0], dtype=np.float32), 3.0, 2 * 1.959963984540054),
    (np.array([0.0, 2.0], dtype=">f8"), 3.0, 2 * 1.959963984540054),
    (np.array([[9.0, 0.0, 2.0]])[0, 1:], 3.0, 2 * 1.959963984540054),
    (np.array([0.0, 7.0, 2.0])[::2], 3.0, 2 * 1.959963984540054),
    (pd.Series([0.0, 2.0]), 3.0, 2 * 1.959963984540054),
])
def test_interval_scores(interval, truth, expected):
    score = K.compute_score_from_interval(interval, truth)
    assert score == pytest.approx(expected, rel=1e-12)
    assert type(score) is type(expected) or isinstance(score, float)


@pytest.mark.parametrize("call, message", [
    (lambda: K.compute_score_from_interval([0.0, 2.0]), "missing 1 required positional argument"),
    (lambda: K.compute_score_from_interval([0.0, 2.0], 1.0, 0.9, 4), "takes from 3 to 4"),
    (lambda: K.compute_score_from_interval([0.0, 2.0], 1.0, conf=0.9), "unexpected keyword"),
    (lambda: K.compute_score_from_interval([0.0, 2.0], 1.0, ground_truth=1.0), "multiple values"),
    (lambda: K.get_anomaly_label(), "missing 1 required"),
])
def test_argument_binding_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call()
    assert K.compute_score_from_interval(ground_truth=3.0, prediction_interval=[0.0, 2.0],
                                         conf_interval=0.95) == pytest.approx(3.919928, abs=1e-6)


def test_interval_score_errors_and_overrides():
    with pytest.raises(ValueError) as info:
        K.compute_score_from_interval([1.0, 2.0, 3.0], 1.0)
    assert info.value.args[0] == ("Prediction Interval array should be lenght 2, provided "
                                  "prediction_interval=")
    np.testing.assert_array_equal(info.value.args[1], [1.0, 2.0, 3.0])
    with pytest.raises(TypeError):
        K.compute_score_from_interval(3.0, 1.0)

    class Wider(K):
        @classmethod
        def compute_PI_multiplier(cls, conf_interval=0.95):
            return 1.0

    assert Wider.compute_score_from_interval([0.0, 2.0], 3.0) == 2.0
    assert K.compute_score_from_interval([0.0, 2.0], 3.0, conf_interval=0.0) == 0.0


def test_interval_scores_use_the_module_ndtri(monkeypatch):
    monkeypatch.setattr(outlier_aids, "ndtri", lambda p: 2.0)
    assert K.compute_score_from_interval([0.0, 2.0], 3.0) == 4.0


@pytest.mark.parametrize("rows, expected", [
    ([[1, 2, 3], [3, 4]], [2.0, 3.0]),
    ([], []),
    ([[], [1.0]], []),
    ([[1.0, 2.0], [3.0, 5.0]], [2.0, 3.5]),
    (np.array([[1.0, 2.0], [3.0, 5.0]]), [2.0, 3.5]),
    ([np.array([1.0, 2.0, 9.0]), [3.0, 5.0]], [2.0, 3.5]),
    ((np.array([1, 2]), np.array([2, 2])), [1.5, 2.0]),
])
def test_average_listoflists(rows, expected):
    assert K.average_listoflists(rows) == expected


def test_average_of_long_rows_sums_in_order():
    rng = np.random.default_rng(2)
    rows = [rng.normal(size=10000) * 10.0**k for k in range(5)]
    expected = [sum(col) / len(col) for col in zip(*[r.tolist() for r in rows])]
    assert K.average_listoflists(rows) == expected
    assert K.average_listoflists([r.tolist() for r in rows]) == expected
    assert K.average_listoflists(np.array(rows)) == expected
    with pytest.raises(TypeError):
        K.average_listoflists([["a", "b"], [1, 2]])


@pytest.mark.parametrize("vals, labels, expected", [
    ([1.0, 100.0, 3.0], [1, -1, 0], 2.0),
    (np.array([1.0, 100.0, 3.0]), np.array([1, -1, 0]), 2.0),
    (np.array([1.0, 100.0, 3.0, 7.0]), np.array([1.0, -1.0, np.nan]), 2.0),
    (np.array([1, 2, 4]), np.array([1, 1, 1]), 7 / 3),
    ([1, 2, 4], [5, 1, -1], 1.5),
])
def test_fill_value(vals, labels, expected):
    assert K.get_anomaly_fill_val(vals, labels) == pytest.approx(expected, rel=1e-15)


def test_fill_value_with_more_labels_than_values():
    with pytest.raises(IndexError):
        K.get_anomaly_fill_val(np.array([1.0, 2.0]), np.array([1, 1, 1]))


# ---------------------------------------------------------------------------------------------
# Time stamps, update times and model copies


@pytest.fixture
def local_zone(monkeypatch):
    def use(name):
        monkeypatch.setenv("TZ", name)
        time.tzset()

    yield use
    monkeypatch.undo()
    time.tzset()


@pytest.mark.parametrize("value, expected", [
    (600, 600), (600.9, 600), (-600.9, -600), ("600", 600), (" 600 ", 600), (np.int64(7), 7),
    ("1970-01-01 00:10:00", 600), ("2021-03-04 05:06:07", 1614834367),
])
def test_unix_timestamp(local_zone, value, expected):
    local_zone("UTC")
    assert K.get_unixtimestamp(value) == expected
    assert type(K.get_unixtimestamp(value)) is int


@pytest.mark.parametrize("value", ["2020-01-01", "600.5", None, "2021-03-04T05:06:07",
                                   "2021-03-04 05:06:07.5", "2021-02-30 00:00:00", float("nan")])
def test_unix_timestamp_rejects(value):
    with pytest.raises(TypeError, match="^Data format conversion not supported$") as info:
        K.get_unixtimestamp(value)
    assert info.value.__context__ is not None


@pytest.mark.parametrize("zone", ["UTC", "America/New_York", "Europe/Berlin", "Asia/Kolkata"])
def test_vectorized_stamps_agree_with_the_single_conversion(local_zone, zone):
    local_zone(zone)
    start = np.datetime64("2021-03-13T22:00:00")
    stamps = (start + np.arange(0, 40 * 3600, 1800).astype("timedelta64[s]")).astype(str)
    texts = np.char.replace(stamps, "T", " ")
    # Both daylight-saving changes of 2021 in America/New_York and Europe (gap and fold).
    texts = np.concatenate([texts, ["2021-11-07 01:30:00", "2021-03-28 02:30:00",
                                    "2021-10-31 02:30:00", "2021-3-4 5:06:07", "600", "-5"]])
    convert = K.get_vectorize_unixts()
    expected = [K.get_unixtimestamp(t) for t in texts]
    np.testing.assert_array_equal(convert(texts), expected)
    np.testing.assert_array_equal(convert(texts.astype(object).reshape(-1, 2)),
                                  np.reshape(expected, (-1, 2)))


def single_conversions(values):
    """get_unixtimestamp of each element, or the TypeError it raises."""
    out = []
    for value in np.asarray(values, dtype=object).ravel():
        try:
            out.append(K.get_unixtimestamp(value))
        except TypeError as error:
            return error
    return out


@pytest.mark.parametrize("zone", ["UTC", "Asia/Kolkata", "America/New_York"])
@pytest.mark.parametrize("values", [
    np.array([1e30]), np.array([1.0, 1e30, -1e30]), np.array([5.5, 1e19]),
    np.array([2**64 - 1, 3], dtype=np.uint64), np.array([10**30, 5], dtype=object),
    np.array(["99999999999999999999", "1"]), np.array([np.inf]),
    # The first and last days the interpreter's datetime reads in every zone, and beyond.
    np.array(["0001-01-02 12:00:00", "9999-12-30 12:00:00"]),
    np.array(["0001-01-01 00:00:00"]), np.array(["1970-01-01 00:00:00", "0001-01-01 10:00:00"]),
    np.array(["9999-12-31 23:59:59"]),
], ids=repr)
def test_vectorized_stamps_agree_with_the_single_conversion_at_the_edges(local_zone, zone,
                                                                         values):
    local_zone(zone)
    expected = single_conversions(values)
    if isinstance(expected, TypeError):
        with pytest.raises(TypeError, match=f"^{expected}$"):
            K.get_vectorize_unixts()(values)
        return
    got = K.get_vectorize_unixts()(values)
    assert got.shape == values.shape
    assert [type(v) for v in got.tolist()] == [int] * len(expected)
    assert got.tolist() == expected


def test_vectorized_stamps_of_numbers_and_failures(local_zone):
    local_zone("UTC")
    convert = K.get_vectorize_unixts()
    got = convert(np.array(["1970-01-01 00:00:00", "1970-01-01 00:01:00"]))
    assert got.tolist() == [0, 60] and got.dtype.kind == "i"
    assert convert([1.9, -1.9, 3]).tolist() == [1, -1, 3]
    assert convert(np.array([[1, 2], [3, 4]], dtype=np.int32)).tolist() == [[1, 2], [3, 4]]
    assert convert(np.array([], dtype=str)).shape == (0,)
    for bad in (["1970-01-01 00:00:00", "soon"], [1.0, np.nan], [None]):
        with pytest.raises(TypeError, match="Data format conversion not supported"):
            convert(bad)

    class Shifted(K):
        @classmethod
        def get_unixtimestamp(cls, value):
            return int(value) + 1

    assert Shifted.get_vectorize_unixts()([1, 2]).tolist() == [2, 3]


class Model:
    def __init__(self, initialised, last, interval=1):
        self.initialised, self.last_time_updated, self.average_interval = initialised, last, interval

    def is_initialized(self):
        return self.initialised


@pytest.mark.parametrize("name, stamps, has_model, expected", [
    ("arimax", [10, 20, 35], True, (35, 15)),
    ("arimax_rsr", [10, 20, 35], True, (35, 15)),
    ("arimax", [], True, (-1, -1)),
    ("arimax", [10], True, (10, -1)),
    ("hw", [10, 20, 35], False, (35, 15)),
    ("hw", [10, 20, 35], True, (40, 4)),
])
def test_update_times(name, stamps, has_model, expected):
    d = Detector(name)
    d._timestamps = stamps
    if has_model:
        d.model = [Model(True, 50, 3), Model(False, 99, 9), Model(True, 40, 4)]
    else:
        del d.model
    assert (K.get_last_updated(d), K.get_train_interval(d)) == expected
    # A given model list is used instead, unless the model is exogenous.
    given = K.get_last_updated(d, inmodle_array=[Model(True, 40), Model(True, 50)])
    assert given == (50 if has_model and name == "hw" else expected[0])


def test_update_times_without_initialised_models():
    d = Detector("hw")
    d.model = [Model(False, 1)]
    assert (K.get_last_updated(d), K.get_train_interval(d)) == (-1, -1)


def test_model_copies(caplog):
    first, second = {"w": [1, 2]}, {"w": [3]}
    copies = K.get_models_copy([first, second])
    assert copies == [first, second] and copies[0] is not first and copies[0]["w"] is not first["w"]
    pair = (first, second)
    copied = K.get_models_copy(pair, verbose=True)
    assert copied == pair and copied[0] is not first
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert K.get_models_copy(None) is None
        assert K.get_models_copy(lambda: 0) is None
    assert [r.getMessage() for r in caplog.records] == ["No model defined", "Model Copy failed"]
    with pytest.raises((pickle.PicklingError, AttributeError, TypeError)):
        K.get_models_copy([first, lambda: 0])


# ---------------------------------------------------------------------------------------------
# The whole flow on a seasonal series with planted anomalies


def seasonal_table(n=1500, seed=0):
    rng = np.random.default_rng(seed)
    steps = np.arange(n)
    y = 10 + 3 * np.sin(2 * np.pi * steps / 24) + 0.002 * steps + rng.normal(0, 0.3, n)
    other = 5 + 2 * np.cos(2 * np.pi * steps / 24) + rng.normal(0, 0.3, n)
    return np.column_stack([steps * 60.0, y, other])


@pytest.mark.parametrize("algorithm", ["hw", "bats", "autoforecaster", "arima"])
def test_models_built_for_a_detector_find_planted_anomalies(algorithm):
    X = seasonal_table()
    train = 700
    planted = {1000: 4.0, 1100: -4.0, 1250: 5.0, 1400: -3.5}
    train_labels = np.ones_like(X[:train])
    X[[100, 300], 1] += 20.0  # anomalies in the training part, labelled, are filled
    train_labels[[100, 300], 1] = -1
    for at, jump in planted.items():
        X[at, 1] += jump
    d = Detector(algorithm, train)
    d.target_column_indices = [1]
    d._timestamps = list(X[:train, 0])
    vals = []
    K.generate_ad_models(d, X[:train], 0, vals, train_labels)
    assert d.anomalies_replaced and vals[0].max() < 20
    model = d.model[0]
    model.fit(X[:train, 0], vals[0])
    assert model.is_initialized()
    assert K.get_last_updated(d) == X[train - 1, 0] and K.get_train_interval(d) == 60.0

    intervals = model.one_step_intervals(X[train:, 0], X[train:, 1])
    scores = [K.compute_score_from_interval(iv, y) for iv, y in zip(intervals, X[train:, 1])]
    labels = np.array([K.get_anomaly_label(s > 4.5) for s in scores])
    found = set((np.flatnonzero(labels == K.ANOMALY) + train).tolist())
    assert set(planted) <= found
    # An anomaly may spill into the point after it (the models learn from it), nothing more.
    assert found <= set(planted) | {p + 1 for p in planted} | {p + 2 for p in planted}
    assert K.get_last_updated(d) == X[-1, 0]
    # The copy forecasts as the model does, and independently of it.
    copy = K.get_models_copy(d.model)[0]
    np.testing.assert_allclose(copy.predict_interval(3), model.predict_interval(3))
    model.update([X[-1, 0] + 60.0], [1000.0])
    assert copy.last_time_updated == X[-1, 0]


@pytest.mark.parametrize("algorithm", ["bats", "autoforecaster"])
@pytest.mark.parametrize("name, length", [
    ("co2", None), ("airline", None), ("airline", 36), ("elnino", 60), ("elec_equip", None),
])
def test_models_built_for_a_detector_fit_real_monthly_series(algorithm, name, length):
    y = MONTHLY[name]()[:length]
    train = int(len(y) * 0.8)
    X = np.column_stack([2592000.0 * np.arange(len(y)), y])
    d = Detector(algorithm, train)
    d.target_column_indices = [1]
    d._timestamps = list(X[:train, 0])
    vals = []
    K.generate_ad_models(d, X[:train], 0, vals)
    model = d.model[0]
    model.fit(X[:train, 0], vals[0])
    assert model.is_initialized()
    intervals = model.one_step_intervals(X[train:, 0], y[train:])
    scores = np.array([K.compute_score_from_interval(iv, v) for iv, v in zip(intervals, y[train:])])
    assert np.isfinite(scores).all()
    # A clean series: few of the held-out months lie far outside their intervals.
    assert np.mean(scores > 3) <= 0.1
