"""The prediction-based family runner: how it calls the search and the pipelines (replaced by
fakes that record their calls), and what the real ones label on clean real series."""
import math
import pathlib

import numpy as np
import pandas as pd
import pytest

from tessil_ts_libs.deps.brenk.time_series import series_outlier_runner as sor
from monthly_series import AIRLINE_PASSENGERS, co2, elnino

Scoring = sor.AnomalyScoringAlgorithmType
Pred = sor.AnomalyScoringPredictionType


def tables(n_train=30, n_test=10):
    times = pd.date_range("2024-03-01", periods=n_train + n_test, freq="1h")
    i = np.arange(n_train + n_test, dtype=float)
    full = pd.DataFrame({"time": times, "a": np.sin(i), "b": np.cos(i), "target": i})
    return full.iloc[:n_train].copy(), full.iloc[n_train:].copy()


class Candidate:
    def __init__(self, name):
        self.steps = [("flatten", name), ("model", name.upper())]


class FakeAD:
    """Stands in for PredAD and DeepAD: records its construction and its calls."""

    built = []
    n_scores = 4

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.steps = kwargs["steps"]
        self.calls = []
        FakeAD.built.append(self)

    def fit(self, X):
        self.calls.append(("fit", X))

    def predict(self, *args, **kwargs):
        self.calls.append(("predict", args, kwargs))
        return np.ones(self.n_scores)

    def anomaly_score(self, *args, **kwargs):
        self.calls.append(("anomaly_score", args, kwargs))
        return np.arange(self.n_scores, dtype=float), np.full(self.n_scores, 9.0)


class FakePredAD(FakeAD):
    pass


class FakeDeepAD(FakeAD):
    pass


@pytest.fixture
def fakes(monkeypatch):
    FakeAD.built = []
    FakeAD.n_scores = 4
    search = {"calls": [], "best": [(Candidate(f"c{i}"), 0.1 * i) for i in range(3)],
              "all": None}

    def generate_tsp_models(**kwargs):
        search["calls"].append(kwargs)
        everything = search["all"] if search["all"] is not None else search["best"]
        return search["best"], everything

    monkeypatch.setattr(sor, "generate_tsp_models", generate_tsp_models)
    monkeypatch.setattr(sor, "PredAD", FakePredAD)
    monkeypatch.setattr(sor, "DeepAD", FakeDeepAD)
    return search


def run(train, test, **kwargs):
    return sor.run_timeseries_deepad(train, test, ["a", "b"], ["target"], "time", **kwargs)


def test_single_pipeline(fakes):
    train, test = tables()
    out = run(train, test, lookback_win=6, num_estimators=1)
    (search,) = fakes["calls"]
    assert list(search) == ["X", "feature_columns", "target_columns", "lookback_win", "pred_win",
                            "dag_type", "total_execution_time", "execution_type",
                            "store_lookback_history", "num_estimators", "n_jobs"]
    assert search["feature_columns"] == [1, 2] and search["target_columns"] == [3]
    assert search["dag_type"] is sor.TSPDAGType.BENCHMARK_ML
    assert (search["pred_win"], search["num_estimators"], search["n_jobs"]) == (1, 1, 4)
    assert search["X"].dtype == float and search["X"].shape == (30, 4)
    assert search["X"][0, 0] == pd.Timestamp("2024-03-01").value  # nanoseconds

    (pipeline,) = FakeAD.built
    assert type(pipeline) is FakePredAD
    assert list(pipeline.kwargs) == ["steps", "lookback_win", "feature_columns",
                                     "target_columns", "time_column", "store_lookback_history",
                                     "pred_win", "observation_window", "scoring_method",
                                     "scoring_threshold"]
    assert pipeline.steps == Candidate("c0").steps
    assert pipeline.kwargs["time_column"] is None
    assert pipeline.kwargs["scoring_method"] == Scoring.CHISQUARE.value
    assert out["model_summary"] == "[('flatten','c0'),('model','C0'),]"
    assert list(out) == ["timestamps", "model_summary", "run_time", "anomaly_score",
                         "anomaly_threshold", "predictions", "lookback_win",
                         "num_pipelines_explored", "num_pipelines_finished"]
    assert out["lookback_win"] == 6
    np.testing.assert_array_equal(out["anomaly_threshold"], np.full(4, 9.0))


@pytest.mark.parametrize("n_best, members", [(3, 3), (7, 5)])
def test_ensemble_takes_the_first_candidates(fakes, n_best, members):
    fakes["best"] = [(Candidate(f"c{i}"), float(i)) for i in range(n_best)]
    out = run(*tables(), num_estimators=5, observation_window=3, scoring_threshold=2.5)
    deep = FakeAD.built[-1]
    assert type(deep) is FakeDeepAD
    assert list(deep.kwargs) == ["steps", "observation_window", "scoring_method",
                                 "scoring_threshold"]
    assert [m.steps[0][1] for m in deep.steps] == [f"c{i}" for i in range(members)]
    assert (deep.kwargs["observation_window"], deep.kwargs["scoring_threshold"]) == (3, 2.5)
    assert out["model_summary"] == "[('flatten','c0'),('model','C0'),]"


def test_counts_of_explored_and_finished_candidates(fakes):
    scores = [0.1, math.nan, 0.3, 0.2, math.nan, 0.5, 0.6, np.nan, 0.8, 0.9]
    fakes["all"] = [(Candidate(f"x{i}"), s) for i, s in enumerate(scores)]
    out = run(*tables(), num_estimators=1)
    assert (out["num_pipelines_explored"], out["num_pipelines_finished"]) == (10, 7)


def test_test_rows_are_scored_and_stamped_with_their_own_times(fakes):
    train, test = tables(30, 10)
    out = run(train, test, num_estimators=1)
    pipeline = FakeAD.built[0]
    (_, predict_args, predict_kwargs) = pipeline.calls[1]
    assert predict_args[0].shape == (10, 4)
    assert predict_kwargs == {"prediction_type": Pred.RECENT.value}
    (_, score_args, score_kwargs) = pipeline.calls[2]
    assert score_args == () and list(score_kwargs) == ["X", "prediction_type", "return_threshold"]
    assert list(out["timestamps"]) == list(test["time"].astype(str).iloc[-4:])


def test_batch_prediction_scores_the_training_rows(fakes):
    train, test = tables(30, 10)
    out = run(train, test, num_estimators=1, anomaly_prediction_type=Pred.BATCH)
    pipeline = FakeAD.built[0]
    assert pipeline.calls[1][1] == (None,)
    assert pipeline.calls[2][2]["X"] is None
    assert list(out["timestamps"]) == list(train["time"].astype(str).iloc[-4:])


def test_contextual_scores_are_stamped_across_training_and_test_rows(fakes):
    train, test = tables(30, 10)
    FakeAD.n_scores = 15
    out = run(train, test, num_estimators=1, scoring_method=Scoring.CONTEXTUAL_ANOMALY)
    expected = list(pd.concat([train, test])["time"].astype(str).iloc[-15:])
    assert list(out["timestamps"]) == expected


@pytest.mark.parametrize("k, expected", [(0, 0), (50, 10)])
def test_timestamp_count_is_capped_by_the_scored_rows(fakes, k, expected):
    FakeAD.n_scores = k
    out = run(*tables(30, 10), num_estimators=1)
    assert len(out["timestamps"]) == expected
    assert out["timestamps"].dtype.kind == "U"


def test_callers_tables_are_not_changed(fakes):
    train, test = tables()
    before = train.copy(), test.copy()
    run(train, test, num_estimators=1)
    pd.testing.assert_frame_equal(train, before[0])
    pd.testing.assert_frame_equal(test, before[1])


def test_failures_reach_the_caller(fakes, monkeypatch):
    train, test = tables()
    with pytest.raises(ValueError):
        sor.run_timeseries_deepad(train, test, ["a", "nope"], ["target"], "time")
    with pytest.raises(KeyError):
        sor.run_timeseries_deepad(train, test, ["a"], ["target"], "when")
    # A search that finished no candidate and raised nothing: no index error, no empty ensemble.
    fakes["best"], fakes["all"] = [], [(Candidate("c0"), np.nan), (Candidate("c1"), np.nan)]
    for num_estimators in (1, 5):
        with pytest.raises(RuntimeError, match="^No candidate pipeline could be trained: the "
                                               "search finished none of the 2 it explored$"):
            run(train, test, num_estimators=num_estimators)
    monkeypatch.setattr(sor, "generate_tsp_models", lambda **kw: ([], [], []))
    with pytest.raises(ValueError, match="too many values to unpack"):
        run(train, test)


def test_signature():
    import inspect
    params = inspect.signature(sor.run_timeseries_deepad).parameters
    assert list(params) == ["train_data", "test_data", "feature_columns", "target_columns",
                            "time_column", "lookback_win", "num_estimators",
                            "total_execution_time", "execution_time_per_pipeline",
                            "execution_type", "dag_type", "observation_window", "scoring_method",
                            "scoring_threshold", "anomaly_prediction_type", "n_jobs"]
    assert params["num_estimators"].default == 4
    assert params["anomaly_prediction_type"].default is Pred.RECENT
    assert sor.run_timeseries_deepad.__doc__.startswith(
        "Runs Deep Prediction Based Anomaly (DeepAD) and returns anomaly scores based on "
        "selected anomaly score method.")
    with pytest.raises(TypeError, match="unexpected keyword argument 'nope'"):
        sor.run_timeseries_deepad(1, 2, 3, 4, 5, nope=1)


# ---------------------------------------------------------------------------------------------
# The real search and pipelines on clean real series



def monthly_table(start, values):
    times = pd.date_range(start, periods=len(values), freq="MS")
    return pd.DataFrame({"time": times.strftime("%Y-%m-%d %H:%M:%S"),
                         "value": np.asarray(values, dtype=float)})


def co2_table():
    """Mauna Loa CO2, weekly readings as monthly means, gaps interpolated (526 months)."""
    import statsmodels.api as sm

    co2 = sm.datasets.co2.load_pandas().data["co2"].resample("MS").mean().interpolate()
    return monthly_table(co2.index[0], co2.values)


def labelled_share(result):
    assert "error" not in result, result.get("error")
    labels = [e["value"]["anomaly_label"] for e in result["result"]]
    assert labels
    return np.mean([label == [-1] for label in labels])


@pytest.mark.parametrize("algorithm", [sor.AnomalyAlgorithmType.DEEPAD,
                                       sor.AnomalyAlgorithmType.PREDAD])
@pytest.mark.parametrize("table", [co2_table, lambda: monthly_table("1949-01-01",
                                                                    AIRLINE_PASSENGERS)],
                         ids=["co2", "airline_passengers"])
def test_stream_job_on_a_clean_trending_series_labels_few_rows(table, algorithm):
    # The test rows lie above every training row.  The ensemble's tree members used to forecast
    # levels no higher than their training rows, so their errors grew row by row and about half
    # of the test rows were labelled (53% of CO2, 45% of the passengers).
    result = sor.series_outlier_runner(
        table(), time_column="time", feature_columns=["value"], target_columns=["value"],
        algorithm_type=algorithm, train_test_split_ratio=0.3, prediction_type=Pred.SLIDING)
    assert labelled_share(result) <= 0.05


@pytest.mark.parametrize("split", [0.3, 0.7])
def test_stream_job_on_clean_sea_temperatures_labels_few_rows(split):
    # The members' scores allow for the heavy tail of their held-out errors, and so do their
    # repairs: a row within that tail is the series' own move, and replacing it by a forecast
    # that missed it made the forecasts after it miss as well.  Repaired at four robust
    # standard deviations of the bulk alone, the strongest real events of the series labelled
    # 14.5% of the rows at 0.3 and 5.5% at 0.7.
    result = sor.series_outlier_runner(
        monthly_table("1950-01-01", elnino()), time_column="time", feature_columns=["value"],
        target_columns=["value"], algorithm_type=sor.AnomalyAlgorithmType.DEEPAD,
        lookback_win=12, train_test_split_ratio=split, prediction_type=Pred.SLIDING)
    assert labelled_share(result) <= 0.05


def test_stream_job_on_co2_trained_on_its_first_years_labels_few_rows():
    # Trained on 1958-71, the ridge member forecasting levels sees CO2 grow slower than it
    # extrapolates: its errors from 1999 on run 2-4 robust deviations low, one row just over the
    # repair cut.  Each repair raised the forecasts after it, pulling more rows over the cut, and
    # the forecasts built on forecasts drifted 9 deviations off: 7.3% of the rows were labelled.
    result = sor.series_outlier_runner(
        monthly_table("1958-03-01", co2()), time_column="time", feature_columns=["value"],
        target_columns=["value"], algorithm_type=sor.AnomalyAlgorithmType.DEEPAD,
        lookback_win=12, train_test_split_ratio=0.7, prediction_type=Pred.SLIDING)
    assert labelled_share(result) <= 0.05


def stream_job_on_nile(values):
    """Scored rows and scores of a DEEPAD stream job trained on the first 30 of `values`."""
    table = monthly_table("1871-01-01", values)
    result = sor.series_outlier_runner(
        table, time_column="time", feature_columns=["value"], target_columns=["value"],
        algorithm_type=sor.AnomalyAlgorithmType.DEEPAD, lookback_win=5,
        train_test_split_ratio=0.7, prediction_type=Pred.SLIDING)
    assert "error" not in result, result.get("error")
    row_of = {t: i for i, t in enumerate(table["time"])}
    rows = np.array([row_of[e["timestamp"]] for e in result["result"]])
    scores = np.array([e["value"]["anomaly_score"][0] for e in result["result"]])
    return rows, scores, labelled_share(result)


def test_stream_job_trained_on_few_rows_ranks_a_level_shift_and_stays_quiet():
    # Thirty training rows give too few windows to hold a block out: the members are calibrated
    # on out-of-fold errors.  Calibrated on the rows they were fitted on, a tree member's scale
    # was a third of its errors on new rows: 11% of the clean scored rows were labelled, and the
    # shift was found only among them.  Widening the scale by the tail of those in-sample errors
    # (1.9 times for a tree member) had hidden the shift altogether.
    import statsmodels.api as sm

    nile = sm.datasets.nile.load_pandas().data["volume"].to_numpy().astype(float)
    _, _, clean_share = stream_job_on_nile(nile)
    assert clean_share <= 0.05
    values = nile.copy()
    values[84:90] += 3 * nile.std()
    rows, scores, _ = stream_job_on_nile(values)
    first_shifted = scores[rows == 84][0]
    assert first_shifted > np.quantile(scores[(rows < 84) | (rows >= 90)], 0.95)


@pytest.mark.parametrize("algorithm", [sor.AnomalyAlgorithmType.DEEPAD,
                                       sor.AnomalyAlgorithmType.PREDAD])
def test_default_search_job_labels_the_planted_spikes_of_the_sample_table(algorithm):
    # The sample table keeps to its range: the tree members keep forecasting levels there.
    sample = pathlib.Path(__file__).resolve().parents[1] / "examples" / "data" / "sample_sensors.csv"
    table = pd.read_csv(sample)
    result = sor.series_outlier_runner(
        table.copy(), execution_mode=sor.AnomalyExecutionModeType.BATCH,
        feature_columns=["sensor_1", "sensor_2", "sensor_3"], target_columns=["sensor_1"],
        time_column="Time", algorithm_type=algorithm, prediction_type=Pred.BATCH)
    assert "error" not in result, result.get("error")
    row_of = {t: i for i, t in enumerate(table["Time"])}
    labelled = [row_of[e["timestamp"]] for e in result["result"]
                if e["value"]["anomaly_label"] == [-1]]
    assert labelled == [170, 260, 350, 430]


# The command line's defaults for the prediction family (see `series-outlier-runner --help`).
COMMAND_LINE_DEFAULTS = dict(num_estimators=4, dag_type=sor.TSPDAGType.EXT_ML, lookback_win="auto")


# CO2 with its gaps interpolated: at 0.7 the members are trained on the first 157 months only,
# and a member forecasting levels errs more with every scored row above its training range; the
# ensemble leaves each row's largest member score out of its mean.
@pytest.mark.parametrize("split", [0.3, 0.7])
def test_command_line_stream_job_on_co2_labels_few_rows(split):
    result = sor.series_outlier_runner(
        co2_table().rename(columns={"time": "Time"}), time_column="Time",
        feature_columns=["value"], target_columns=["value"],
        algorithm_type=sor.AnomalyAlgorithmType.DEEPAD, train_test_split_ratio=split,
        prediction_type=Pred.SLIDING, **COMMAND_LINE_DEFAULTS)
    assert labelled_share(result) <= 0.05


def labelled_rows(result, table):
    assert "error" not in result, result.get("error")
    row_of = {t: i for i, t in enumerate(table["time"])}
    return [row_of[e["timestamp"]] for e in result["result"]
            if e["value"]["anomaly_label"] == [-1]]


@pytest.mark.parametrize("sign", [-1.0, 1.0], ids=["down", "up"])
def test_command_line_stream_job_labels_spikes_but_not_the_rows_after_them(sign):
    # Spikes of a fifth of the passengers' range in the last year and a half.  A tree member
    # that forecasts changes from the last row finds some of them in line with its own poor
    # forecasts, keeps them in its windows, and misses the next rows by up to 270 thousand
    # passengers: its scores alone used to label two or three rows after each spike.
    values = np.array(AIRLINE_PASSENGERS, dtype=float)
    spikes = [113, 120, 129, 136]
    values[spikes] += sign * np.ptp(values) / 5
    table = monthly_table("1949-01-01", values)
    result = sor.series_outlier_runner(
        table.copy(), time_column="time", feature_columns=["value"], target_columns=["value"],
        algorithm_type=sor.AnomalyAlgorithmType.DEEPAD, train_test_split_ratio=0.3,
        prediction_type=Pred.SLIDING, **COMMAND_LINE_DEFAULTS)
    labelled = labelled_rows(result, table)
    others = [row for row in labelled if row not in spikes]
    assert set(spikes) <= set(labelled)
    assert len(others) <= 0.05 * (len(result["result"]) - len(spikes)), others


def test_command_line_batch_job_labels_spikes_the_linear_members_see():
    # In batch mode the members are calibrated on the last fifth of the rows being scored.  On
    # the passengers, the trees, which cannot follow the growth, err there two to four times as
    # much as the linear members, and scored each spike at a few squared deviations against the
    # linear members' 15-25: their mean kept every spike below the threshold.  Only members
    # within twice the best one's scale now score the training rows.
    values = np.array(AIRLINE_PASSENGERS, dtype=float)
    spikes = [110, 120, 130, 140]
    values[spikes] += np.array([-1.0, -1.0, 1.0, 1.0]) * np.ptp(values) / 5
    table = monthly_table("1949-01-01", values)
    result = sor.series_outlier_runner(
        table.copy(), time_column="time", feature_columns=["value"], target_columns=["value"],
        algorithm_type=sor.AnomalyAlgorithmType.DEEPAD,
        execution_mode=sor.AnomalyExecutionModeType.BATCH, prediction_type=Pred.BATCH,
        **COMMAND_LINE_DEFAULTS)
    labelled = labelled_rows(result, table)
    others = [row for row in labelled if row not in spikes]
    assert len(set(spikes) & set(labelled)) >= 3, labelled
    assert len(others) <= 0.05 * (len(result["result"]) - len(spikes)), others
