"""The anomaly-detection job wrapper: checks, sampling regularisation, split, look-back choice,
dispatch and the result dictionary.  The family runners and the look-back estimator are replaced
by recording fakes here; whole jobs with the real pipelines are in the *_jobs test file."""
import copy
import fractions
import types

import numpy as np
import pandas as pd
import pytest

from tessil_ts_libs.deps.brenk.time_series import series_outlier_runner as sor

FMT = "%Y-%m-%d %H:%M:%S"
Algo = sor.AnomalyAlgorithmType
Scoring = sor.AnomalyScoringAlgorithmType
Mode = sor.AnomalyExecutionModeType
Pred = sor.AnomalyScoringPredictionType


def make_table(rows=200, step="300s", start="2024-01-01"):
    times = pd.date_range(start, periods=rows, freq=step)
    i = np.arange(rows, dtype=float)
    return pd.DataFrame({
        "Time": times.strftime(FMT),
        "a": np.sin(i / 5.0),
        "b": np.cos(i / 7.0) + 0.01 * i,
        "target": np.sin(i / 3.0),
    })


JOB = dict(feature_columns=["a", "b"], target_columns=["target"], time_column="Time",
           lookback_win=5)


def family_result(n=3, **changes):
    out = {
        "timestamps": np.array([f"t{i}" for i in range(n)]),
        "model_summary": "[('step',Model()),]",
        "run_time": 0.25,
        "anomaly_score": [np.float64(0.5 + i) for i in range(n)],
        "anomaly_threshold": [np.float64(2.0)] * n,
        "predictions": [np.int64(1)] * n,
        "lookback_win": 5,
        "num_pipelines_explored": 3,
        "num_pipelines_finished": 2,
    }
    out.update(changes)
    return out


class Recorder:
    """A family runner that records its keyword arguments and returns a fixed family result."""

    def __init__(self, result=None):
        self.calls = []
        self.result = family_result() if result is None else result

    def __call__(self, **kwargs):
        self.calls.append(kwargs)
        if isinstance(self.result, Exception):
            raise self.result
        return self.result

    @property
    def kwargs(self):
        assert len(self.calls) == 1
        return self.calls[0]


@pytest.fixture
def deepad(monkeypatch):
    runner = Recorder()
    monkeypatch.setattr(sor, "run_timeseries_deepad", runner)
    return runner


def run(data, **overrides):
    kwargs = dict(JOB)
    kwargs.update(overrides)
    return sor.series_outlier_runner_wrapper(data, **kwargs)


# ---------------------------------------------------------------------------------------------
# Module constants


def test_module_constants():
    assert (sor.MAX_DATA_SIZE, sor.MAX_COLUMN_SIZE, sor.MIN_DATA_SIZE) == (50000, 100, 50)
    assert (sor.MAX_MISSING_VALUES_RATIO, sor.OBSERVATION_WINDOW_SIZE,
            sor.UNIFORM_SAMPLING_THRESHOLD) == (0.1, 0.1, 0.9)
    assert sor.DEFAULT_TIME_FORMAT == FMT
    assert not hasattr(sor, "start_time")


def test_enumeration_defaults_are_shared_members():
    import inspect
    params = inspect.signature(sor.series_outlier_runner_wrapper).parameters
    assert list(params)[:3] == ["data", "execution_mode", "train_test_split_ratio"]
    assert len(params) == 21
    assert params["execution_mode"].default is Mode.STREAM
    assert params["algorithm_type"].default is Algo.DEEPAD
    assert params["scoring_method"].default is Scoring.CHISQUARE
    assert params["prediction_type"].default is Pred.RECENT
    assert params["lookback_win"].default == "auto"
    assert params["time_format"].default == FMT
    assert params["from_service"].default is False


# ---------------------------------------------------------------------------------------------
# Checks: each message, in order, first failure wins


def _set(df, col, values):
    df = df.copy()
    df[col] = values
    return df


def _with_nan_share(df, share):
    df = df.copy()
    n = int(round(share * df.size))
    cells = [(r, c) for r in range(1, len(df)) for c in ("a", "b", "target")][:n]
    for r, c in cells:
        df.loc[r, c] = np.nan
    return df


ROWS_200 = make_table(200)
TEXT = np.array(["x", "y"] * 100, dtype=object)

CHECK_CASES = [
    ("none", None, {}, "Input data should not be None"),
    ("list", [[1, 2]], {},
     "Allowed input data structure is Pandas DataFrame where as given structure is "
     "<class 'list'>"),
    ("too large", make_table(50001, step="1s"), {},
     "Data size too large. Max data size accepted is 50000 data points"),
    ("too small", make_table(49), {},
     "Data size too small. Min data size accepted is 50 data points"),
    ("time column", ROWS_200, {"time_column": "When"},
     "Provided time column 'When' is not part of data schema ['Time', 'a', 'b', 'target']"),
    ("feature column", ROWS_200, {"feature_columns": ["a", "zz"]},
     "Some or all of provided feature columns ['a', 'zz'] are not part of input data schema "
     "['Time', 'a', 'b', 'target']"),
    ("target column", ROWS_200, {"target_columns": ["zz"]},
     "Some or all of provided target columns ['zz'] are not part of input data schema "
     "['Time', 'a', 'b', 'target']"),
    ("time format", ROWS_200, {"time_format": "%d/%m/%Y"},
     "Provided time format '%d/%m/%Y' does not match the format of time column in data: "
     "'2024-01-01 00:00:00'. Supported formats are: 'None' for any of numpy.int, numpy.int8, "
     "numpy.int16, numpy.int32, numpy.int64 and String for Pandas time format.. e.g. "
     "'%Y-%m-%d %H:%M:%S'"),
    ("inferred time", _set(ROWS_200, "Time", [f"not a time {i}" for i in range(200)]),
     {"time_format": None},
     "Time format of time column 'Time' should either be one of numpy.int, numpy.int8, "
     "numpy.int16, numpy.int32, numpy.int64 or Pandas time format.. e.g. '%Y-%m-%d %H:%M:%S'"),
    ("text feature", _set(ROWS_200, "b", TEXT), {},
     "Feature columns and target columns need to be numeric"),
    ("text target", _set(ROWS_200, "target", TEXT), {},
     "Feature columns and target columns need to be numeric"),
    ("duplicate time",
     _set(ROWS_200, "Time", list(ROWS_200["Time"][:199]) + ["2024-01-01 00:00:00"]), {},
     "Duplicate time values present in time column 'Time'. Remove deplicate time values and "
     "try again."),
    ("infinite", _set(ROWS_200, "a", np.r_[np.inf, np.zeros(199) + np.arange(199)]), {},
     "Infinite values are present in some of the feature columns. Remove infinite values and "
     "try again."),
    ("constant", _set(ROWS_200, "b", 3.0), {},
     "Some of the feature columns are constant. Drop constant features and try again."),
    ("all missing feature", _set(ROWS_200, "b", np.nan), {},
     "Some of the feature columns are constant. Drop constant features and try again."),
    ("missing share", _with_nan_share(ROWS_200, 0.11), {},
     "Data has too many missing values. Prepare data with missing values fewer than 10.0 "
     "percent of data or no missing values and try again."),
    ("feature count", pd.concat([ROWS_200[["Time", "target"]]] + [
        pd.DataFrame({f"f{j}": np.sin(np.arange(200) / (j + 2.0))}) for j in range(101)], axis=1),
     {"feature_columns": [f"f{j}" for j in range(101)]},
     "Data has too many feature columns, enter fewer than 100 columns and try again"),
    *[(f"split ratio {ratio!r}", ROWS_200, {"train_test_split_ratio": ratio},
       f"Provided train-test split ratio {ratio!r} is not accepted: train_test_split_ratio takes "
       "a share of the rows to score strictly between 0 and 1, or a whole number of rows from 1 "
       "up.") for ratio in [1.5, 0, 1.0 - 1.0, -3, float("nan"), float("inf"), "0.3", None, True]],
    *[(f"threshold {threshold!r}", ROWS_200, {"scoring_threshold": threshold},
       f"Provided scoring threshold {threshold!r} is not accepted: scoring_threshold takes a "
       "number, such as the default 10.") for threshold in [float("nan"), np.nan, "10", None]],
    ("observation window", make_table(99), {},
     "Provided observation window size is too large. Please keep the value to smaller than "
     "10.0% of the data size and try again."),
    ("irregular", _set(ROWS_200, "Time", (pd.Timestamp("2024-01-01") + pd.to_timedelta(
        np.cumsum(np.random.default_rng(0).integers(1, 50, 200)), unit="min")).strftime(FMT)),
     {}, "The initial check on data suggest that the time series is not regularly sampled. "
     "Correct the time sampling and try again."),
]


@pytest.mark.filterwarnings("ignore:Could not infer format")
@pytest.mark.parametrize("data, overrides, message",
                         [c[1:] for c in CHECK_CASES], ids=[c[0] for c in CHECK_CASES])
def test_each_check_reports_its_message(deepad, capsys, data, overrides, message):
    assert run(data, **overrides) == {"error": message}
    assert deepad.calls == []
    assert capsys.readouterr().out == ""  # failed checks print nothing


@pytest.mark.parametrize("rows", [50 * 2, 50000])
def test_boundary_sizes_pass(deepad, rows):
    # 100 rows is the fewest the default observation window of 10 allows.
    out = run(make_table(rows, step="1s"))
    assert "error" not in out
    assert len(deepad.kwargs["train_data"]) == rows - 1


def test_small_tables_pass_with_a_small_observation_window(deepad):
    assert "error" not in run(make_table(50), observation_window=5)


def test_hundred_feature_columns_pass(deepad):
    table = pd.concat([ROWS_200[["Time", "target"]]] + [
        pd.DataFrame({f"f{j}": np.sin(np.arange(200) / (j + 2.0))}) for j in range(100)], axis=1)
    assert "error" not in run(table, feature_columns=[f"f{j}" for j in range(100)])


def test_missing_share_at_the_limit_passes_and_gaps_are_filled(deepad):
    table = _with_nan_share(ROWS_200, 0.1)
    table.loc[1, "a"] = 0.5
    table.loc[0, "a"] = np.nan  # missing at the start: filled backward
    assert "error" not in run(table, execution_mode=Mode.BATCH)
    train = deepad.kwargs["train_data"]
    assert not train[["a", "b", "target"]].isna().any().any()
    assert train["a"].iloc[0] == table["a"].dropna().iloc[0]


def test_first_failure_wins(deepad):
    # A text feature is reported before duplicate times and a too large observation window.
    table = _set(make_table(60), "a", ["x"] * 60)
    table["Time"] = table["Time"].iloc[0]
    assert run(table) == {"error": "Feature columns and target columns need to be numeric"}


def test_exception_in_the_argument_checks_is_reported_with_its_text(monkeypatch, capsys, deepad):
    def broken(columns, names):
        raise ValueError("schema unreadable")

    monkeypatch.setattr(sor, "is_present", broken)
    assert run(ROWS_200) == {"error": "schema unreadable"}
    assert "Traceback" in capsys.readouterr().out


def test_exception_in_the_training_stage(capsys, deepad):
    deepad.result = RuntimeError("pipeline exploded")
    assert run(ROWS_200) == {"error": "Error during training: pipeline exploded."}
    assert "pipeline exploded" in capsys.readouterr().out


def test_callers_table_is_never_changed(deepad):
    table = _with_nan_share(ROWS_200, 0.05)
    before = table.copy()
    run(table)
    pd.testing.assert_frame_equal(table, before)
    # Also when a check after the time conversion and the gap filling stops the job.
    run(table, observation_window=500)
    pd.testing.assert_frame_equal(table, before)


# ---------------------------------------------------------------------------------------------
# Time column and sampling regularity


def test_integer_time_stamps_stay_integers(deepad):
    table = make_table(120)
    table["Time"] = np.arange(1000, 1120, dtype=np.int64)
    assert "error" not in run(table, time_format=None)
    assert deepad.kwargs["train_data"]["Time"].dtype == np.int64


def test_integer_time_stamps_are_never_resampled(deepad):
    table = make_table(200)
    steps = np.ones(200, dtype=np.int64)
    steps[::25] = 2  # 96% of the steps are 1
    table["Time"] = np.cumsum(steps)
    out = run(table, time_format=None)
    assert out["error"].startswith("The initial check on data suggest")


def test_text_times_without_a_format_are_inferred(deepad):
    assert "error" not in run(make_table(120), time_format=None)
    assert str(deepad.kwargs["train_data"]["Time"].dtype).startswith("datetime64")


def test_one_odd_interval_still_counts_as_regular(deepad):
    table = make_table(120).drop(index=[60]).reset_index(drop=True)
    assert "error" not in run(table, execution_mode=Mode.BATCH)
    assert len(deepad.kwargs["train_data"]) == 119  # not resampled


def test_rows_are_sorted_by_time(deepad):
    table = make_table(120).sample(frac=1.0, random_state=0)
    run(table, execution_mode=Mode.BATCH)
    times = deepad.kwargs["train_data"]["Time"]
    assert times.is_monotonic_increasing


def test_dominant_interval_resampling_fills_gaps_forward(deepad):
    table = make_table(200)
    table["other"] = "text"  # not numeric: not carried into the resampled table
    dropped = [50, 51, 120]
    holed = table.drop(index=dropped).reset_index(drop=True)
    out = run(holed, execution_mode=Mode.BATCH)
    assert "error" not in out
    train = deepad.kwargs["train_data"]
    assert list(train.columns) == ["Time", "a", "b", "target"]
    assert len(train) == 200
    assert list(train.index) == list(range(200))
    expected_times = pd.date_range("2024-01-01", periods=200, freq="300s")
    assert (train["Time"].to_numpy() == expected_times.to_numpy()).all()
    # Empty bins take the previous row's values.
    for row in dropped:
        prev = row - 1 if row - 1 not in dropped else row - 2
        assert train.loc[row, "a"] == pytest.approx(table.loc[prev, "a"])
    assert train.loc[52, "a"] == pytest.approx(table.loc[52, "a"])


def test_resampling_averages_each_bin(deepad):
    table = make_table(200)
    # Five rows sit 60 seconds after their slot: they stay in their own 5-minute bin.
    times = pd.to_datetime(table["Time"])
    for row in (20, 40, 60, 80, 100):
        times[row] += pd.Timedelta(seconds=60)
    table["Time"] = times.dt.strftime(FMT)
    assert "error" not in run(table, execution_mode=Mode.BATCH)
    train = deepad.kwargs["train_data"]
    assert len(train) == 200
    np.testing.assert_allclose(train["a"], table["a"])


def test_daily_data_with_gaps_is_resampled_by_whole_days(deepad):
    table = make_table(200, step="1D")
    holed = table.drop(index=[30, 90, 150]).reset_index(drop=True)
    assert "error" not in run(holed, execution_mode=Mode.BATCH)
    train = deepad.kwargs["train_data"]
    assert len(train) == 200
    assert (train["Time"].diff().dropna() == pd.Timedelta(days=1)).all()


def test_daily_data_is_regular(deepad):
    assert "error" not in run(make_table(120, step="1D"), execution_mode=Mode.BATCH)
    assert len(deepad.kwargs["train_data"]) == 120


CALENDAR_STEPS = ["MS", "ME", "QS", "QE-DEC", "YS", "YE", "B"]


@pytest.mark.parametrize("step", CALENDAR_STEPS)
@pytest.mark.parametrize("missing", [[], [40]], ids=["complete", "one-missing"])
def test_calendar_frequencies_are_regular(deepad, step, missing):
    # Month, quarter and year steps differ in length (28-31 days, ...), and so do business
    # days around week ends; a missing stamp is filled at the calendar frequency.
    table = make_table(120, step=step)
    holed = table.drop(index=missing).reset_index(drop=True)
    out = run(holed, execution_mode=Mode.BATCH)
    assert "error" not in out
    train = deepad.kwargs["train_data"]
    expected = pd.date_range("2024-01-01", periods=120, freq=step)
    assert (train["Time"].to_numpy() == expected.to_numpy()).all()
    for row in missing:
        assert train.loc[row, "a"] == pytest.approx(table.loc[row - 1, "a"])
        assert train.loc[row + 1, "a"] == pytest.approx(table.loc[row + 1, "a"])


@pytest.mark.parametrize("times", [
    # A fifth of the months missing: more than the sampling check lets through.
    pd.date_range("2024-01-01", periods=150, freq="MS").delete(list(range(3, 150, 5))),
    # Month starts mixed with mid-month stamps.
    pd.date_range("2024-01-01", periods=60, freq="MS").append(
        pd.date_range("2030-01-15", periods=60, freq="MS") + pd.Timedelta(days=14)),
], ids=["many-missing", "mixed-days"])
def test_calendar_series_far_from_regular_are_refused(deepad, times):
    table = make_table(len(times))
    table["Time"] = times.strftime(FMT)
    out = run(table, execution_mode=Mode.BATCH)
    assert out["error"].startswith("The initial check on data suggest")


def test_calendar_gaps_without_a_time_format_are_refused(deepad):
    table = make_table(120, step="MS").drop(index=[40]).reset_index(drop=True)
    out = run(table, execution_mode=Mode.BATCH, time_format=None)
    assert out["error"].startswith("The initial check on data suggest")


# ---------------------------------------------------------------------------------------------
# Split


def test_stream_split_keeps_the_last_row_for_testing(deepad):
    run(make_table(200))
    train, test = deepad.kwargs["train_data"], deepad.kwargs["test_data"]
    assert (len(train), len(test)) == (199, 1)
    assert test["Time"].iloc[0] == pd.Timestamp("2024-01-01") + 199 * pd.Timedelta("300s")


@pytest.mark.parametrize("ratio, scored", [
    (0.2, 20), (np.float64(0.2), 20),
    # A share of any real type is the float it holds.
    (np.float32(0.5), 50), (np.float16(0.5), 50), (fractions.Fraction(1, 4), 25),
])
def test_stream_split_by_share(deepad, ratio, scored):
    table = make_table(100)
    run(table, train_test_split_ratio=ratio)
    train, test = deepad.kwargs["train_data"], deepad.kwargs["test_data"]
    assert (len(train), len(test)) == (100 - scored, scored)
    np.testing.assert_allclose(test["a"], table["a"].iloc[100 - scored:])
    assert train["Time"].max() < test["Time"].min()


@pytest.mark.parametrize("ratio", [30, 30.0, np.int64(30), np.float64(30.0)])
def test_stream_split_by_a_number_of_rows(deepad, ratio):
    # The command line reads every ratio as a float: a whole one is a number of rows.
    table = make_table(100)
    run(table, train_test_split_ratio=ratio)
    train, test = deepad.kwargs["train_data"], deepad.kwargs["test_data"]
    assert (len(train), len(test)) == (70, 30)
    np.testing.assert_allclose(test["a"], table["a"].iloc[70:])


@pytest.mark.parametrize("ratio", [100, 100.0, 250, 0.999])
def test_split_that_leaves_no_training_rows_is_refused_by_name(deepad, ratio):
    out = run(make_table(100), train_test_split_ratio=ratio)
    assert out == {"error": f"Provided train-test split ratio {ratio!r} leaves no rows for "
                            "training: the table has 100 rows after its checks. "
                            "train_test_split_ratio (-sp on the command line) takes a share of "
                            "the rows to score strictly "
                            "between 0 and 1, or a whole number of rows from 1 up."}
    assert deepad.calls == []


def too_few_to_estimate(ratio, train_rows):
    noun = "row" if train_rows == 1 else "rows"
    return (f"Provided train-test split ratio {ratio!r} leaves {train_rows} training {noun} of the "
            "100 rows the table has after its checks: the job needs at least 10 to estimate the "
            "lookback window. train_test_split_ratio (-sp on the command line) takes a share or a "
            "number of rows to score that leaves at least 10 for training; or set the lookback "
            "window.")


LOOKBACK_TOO_LARGE = ("Lookback window value should be lower than size of data to be used for "
                      "training. Set lookback window to any positive integer lower than size of "
                      "input data and try again.")


@pytest.fixture
def estimated_rows(monkeypatch):
    """The real look-back estimator, recording how many rows each estimate is given."""
    rows = []
    real = sor.intelligent_lookback_window

    def recording(values, **kwargs):
        rows.append(len(values))
        return real(values, **kwargs)

    monkeypatch.setattr(sor, "intelligent_lookback_window", recording)
    return rows


# The automatic look-back window is estimated from the training rows, and the estimator gives none
# from fewer than 10: a split that leaves fewer is refused by name before the estimate, instead of
# failing in it with a message about the look-back window.  A look-back window that is set needs
# no estimate (only its own bound), and batch mode trains on every row.
@pytest.mark.parametrize("mode, ratio, lookback, train_rows, error", [
    (Mode.STREAM, 99, "auto", 1, too_few_to_estimate(99, 1)),
    (Mode.STREAM, 91.0, None, 9, too_few_to_estimate(91.0, 9)),
    (Mode.STREAM, 0.95, "auto", 5, too_few_to_estimate(0.95, 5)),
    (Mode.STREAM, 90, "auto", 10, None),
    (Mode.STREAM, 0.9, None, 10, None),
    (Mode.BATCH, 99, "auto", 100, None),
    (Mode.STREAM, 95, 4, 5, None),
    (Mode.STREAM, 95, 6, 5, LOOKBACK_TOO_LARGE),
])
def test_split_that_leaves_too_few_rows_to_estimate_the_lookback_is_refused_by_name(
        deepad, estimated_rows, mode, ratio, lookback, train_rows, error):
    out = run(make_table(100), execution_mode=mode, train_test_split_ratio=ratio,
              lookback_win=lookback)
    if error is not None:
        assert out == {"error": error}
        assert deepad.calls == [] and estimated_rows == []
        return
    assert "error" not in out, out["error"]
    assert len(deepad.kwargs["train_data"]) == train_rows
    if lookback in ("auto", None):
        assert estimated_rows == [train_rows] * 6
        assert deepad.kwargs["lookback_win"] >= 1
    else:
        assert estimated_rows == [] and deepad.kwargs["lookback_win"] == lookback


@pytest.mark.parametrize("ratio", [1.5, 0, "0.3"])
def test_batch_mode_reads_no_split_ratio(deepad, ratio):
    assert "error" not in run(make_table(150), execution_mode=Mode.BATCH,
                              train_test_split_ratio=ratio)
    assert len(deepad.kwargs["train_data"]) == 150


def test_batch_mode_uses_every_row_twice(deepad):
    run(make_table(150), execution_mode=Mode.BATCH)
    train, test = deepad.kwargs["train_data"], deepad.kwargs["test_data"]
    pd.testing.assert_frame_equal(train, test)
    assert train is not test and len(train) == 150
    train.iloc[0, 1] = 99.0
    assert test.iloc[0, 1] != 99.0


def test_unknown_execution_mode(deepad):
    out = run(ROWS_200, execution_mode=types.SimpleNamespace(value="Hourly"))
    assert out == {"error": "Provided execution mode Hourly is not accepted. Accepted values are "
                            "'Batch' or 'Stream'"}


def test_execution_mode_without_value_is_a_training_error(deepad):
    out = run(ROWS_200, execution_mode=3)
    assert out["error"].startswith("Error during training: ")


@pytest.mark.parametrize("setting, parameter, meant", [
    ({"execution_mode": "Stream"}, "execution_mode", Mode.STREAM),
    ({"algorithm_type": "PREDAD"}, "algorithm_type", Algo.PREDAD),
    ({"algorithm_type": "windowad"}, "algorithm_type", Algo.WINDOWAD),
    ({"scoring_method": "iid"}, "scoring_method", Scoring.IID),
    ({"prediction_type": "batch"}, "prediction_type", Pred.BATCH),
    ({"algorithm_type": Algo.WINDOWAD, "anomaly_estimator": "MIN_COV_DET"}, "anomaly_estimator",
     sor.WindowADAlgorithmType.MIN_COV_DET),
    ({"algorithm_type": Algo.RECONSTRUCTAD, "anomaly_estimator": "cnn"}, "anomaly_estimator",
     sor.ReconstructADAlgorithmType.CNN),
])
def test_a_text_for_a_member_names_the_parameter_and_the_member(deepad, setting, parameter,
                                                                meant):
    out = run(ROWS_200, **setting)
    enumeration = type(meant).__name__
    given = setting[parameter]
    members = [m.name for m in type(meant)]
    assert out == {"error": f"Provided {parameter.replace('_', ' ')} {given!r} is not accepted: "
                            f"{parameter} takes a member of {enumeration} "
                            f"({', '.join(members[:-1])} or {members[-1]}), such as "
                            f"{enumeration}.{meant.name}, not a text."}
    assert deepad.calls == []


def test_a_text_estimator_is_ignored_by_the_prediction_family(deepad):
    out = run(ROWS_200, anomaly_estimator="ISOLATION_FOREST")
    assert "error" not in out and len(deepad.calls) == 1


@pytest.mark.parametrize("setting, parameter, meant", [
    ({"feature_columns": "a"}, "feature_columns", ["a"]),
    ({"feature_columns": ("a", "b")}, "feature_columns", ["a", "b"]),
    ({"target_columns": "target"}, "target_columns", ["target"]),
])
def test_columns_given_as_one_label_are_refused_with_the_list_meant(deepad, setting, parameter,
                                                                   meant):
    out = run(ROWS_200, **setting)
    assert out == {"error": f"Provided {parameter.replace('_', ' ')} {setting[parameter]!r} are "
                            f"not a list: {parameter} takes a list of column names, such as "
                            f"{meant!r}."}


# ---------------------------------------------------------------------------------------------
# Look-back


@pytest.fixture
def estimator(monkeypatch):
    calls = []
    answers = {"aic": 4, "bic": np.nan, "t-stat": 12, "cv": 7, "model-cv": np.nan,
               "multi-stat": 3}

    def fake(values, **kwargs):
        calls.append((values, kwargs))
        return answers[kwargs["approach"]]

    monkeypatch.setattr(sor, "intelligent_lookback_window", fake)
    fake.calls, fake.answers = calls, answers
    return fake


@pytest.mark.parametrize("choice", ["auto", None])
def test_automatic_lookback_takes_the_largest_estimate(deepad, estimator, choice):
    table = make_table(150)
    table = table[["target", "Time", "b", "a"]]
    run(table, lookback_win=choice)
    assert [kw["approach"] for _, kw in estimator.calls] == [
        "aic", "bic", "t-stat", "cv", "model-cv", "multi-stat"]
    for values, kw in estimator.calls:
        assert values.shape == (149, 4)
        assert kw == {"feature_columns": [3, 2], "target_columns": [0],
                      "approach": kw["approach"], "max_lookback": 50}
    assert deepad.kwargs["lookback_win"] == 12
    assert type(deepad.kwargs["lookback_win"]) is int


def test_lookback_that_cannot_be_estimated(deepad, estimator):
    for key in estimator.answers:
        estimator.answers[key] = np.nan
    out = run(ROWS_200, lookback_win="auto")
    assert out == {"error": "The lookback window could not be estimated from the data. Set "
                            "lookback window to any positive integer lower than size of input "
                            "data and try again."}
    assert deepad.calls == []


@pytest.mark.parametrize("lookback, ok", [(-1, False), (0, True), (199, True), (200, False)])
def test_lookback_bounds(deepad, lookback, ok):
    out = run(make_table(200), lookback_win=lookback)
    if ok:
        assert "error" not in out
        assert deepad.kwargs["lookback_win"] == lookback
    elif lookback < 0:
        assert out == {"error": "Provided lookback window -1 is not accepted. Set lookback window "
                                "to any positive integer lower than size of input data and try "
                                "again."}
    else:
        assert out == {"error": "Lookback window value should be lower than size of data to be "
                                "used for training. Set lookback window to any positive integer "
                                "lower than size of input data and try again."}


def test_lookback_of_the_wrong_kind_is_a_training_error(deepad):
    out = run(ROWS_200, lookback_win="ten")
    assert out["error"].startswith("Error during training: ")


# ---------------------------------------------------------------------------------------------
# Dispatch


@pytest.mark.parametrize("algorithm, expected", [(Algo.PREDAD, 1), (Algo.DEEPAD, 5)])
def test_prediction_families_fix_the_number_of_estimators(deepad, algorithm, expected):
    run(ROWS_200, algorithm_type=algorithm, num_estimators=7, n_jobs=2,
        dag_type=sor.TSPDAGType.STATS, execution_time_per_pipeline=30)
    kw = deepad.kwargs
    assert list(kw) == ["train_data", "test_data", "feature_columns", "target_columns",
                        "time_column", "lookback_win", "total_execution_time",
                        "execution_time_per_pipeline", "execution_type", "dag_type",
                        "num_estimators", "observation_window", "scoring_method",
                        "scoring_threshold", "anomaly_prediction_type", "n_jobs"]
    assert kw["num_estimators"] == expected
    assert kw["dag_type"] is sor.TSPDAGType.STATS
    assert (kw["n_jobs"], kw["execution_time_per_pipeline"]) == (2, 30)
    assert kw["anomaly_prediction_type"] is Pred.RECENT
    assert kw["feature_columns"] == ["a", "b"] and kw["time_column"] == "Time"


@pytest.mark.parametrize("algorithm, runner", [
    (Algo.WINDOWAD, "run_timeseries_windowad"),
    (Algo.RELATIONSHIPAD, "run_timeseries_relationshipAD"),
    (Algo.RECONSTRUCTAD, "run_timeseries_reconstructAD"),
])
def test_other_families_get_twelve_keywords(monkeypatch, deepad, algorithm, runner):
    fake = Recorder()
    monkeypatch.setattr(sor, runner, fake, raising=False)
    out = run(ROWS_200, algorithm_type=algorithm,
              anomaly_estimator=sor.WindowADAlgorithmType.MIN_COV_DET)
    assert "error" not in out
    assert deepad.calls == []
    kw = fake.kwargs
    assert list(kw) == ["train_data", "test_data", "time_column", "feature_columns",
                        "target_columns", "lookback_win", "observation_window", "scoring_method",
                        "scoring_threshold", "prediction_type", "return_threshold",
                        "anomaly_estimator"]
    assert kw["return_threshold"] is True
    assert kw["anomaly_estimator"] is sor.WindowADAlgorithmType.MIN_COV_DET


@pytest.mark.parametrize("algorithm, error", [
    ("FOURIER", "Provided algorithm type 'FOURIER' is not accepted: algorithm_type takes a member "
                "of AnomalyAlgorithmType (DEEPAD, PREDAD, WINDOWAD, RELATIONSHIPAD or "
                "RECONSTRUCTAD), such as AnomalyAlgorithmType.DEEPAD, not a text."),
    (7, "Provided algorithm type 7 is not accepted. Accepted values are DEEPAD, PREDAD, WINDOWAD, "
        "RELATIONSHIPAD or RECONSTRUCTAD"),
])
def test_unknown_algorithm_type_is_named(deepad, algorithm, error):
    out = run(ROWS_200, algorithm_type=algorithm)
    assert out == {"error": error}


# ---------------------------------------------------------------------------------------------
# Result dictionary


def test_result_form(deepad):
    out = run(ROWS_200)
    assert list(out) == ["run_time", "lookback_window", "model_summary",
                         "num_pipelines_explored", "num_pipelines_finished", "result"]
    assert isinstance(out["run_time"], str) and float(out["run_time"]) >= 0
    assert out["lookback_window"] == "5"
    assert out["model_summary"] == "[('step',Model()),]"
    assert (out["num_pipelines_explored"], out["num_pipelines_finished"]) == (3, 2)
    assert out["result"][1] == {"timestamp": "t1", "value": {
        "anomaly_score": [1.5], "anomaly_label": [1], "anomaly_threshold": [2.0]}}
    entry = out["result"][0]
    assert list(entry) == ["timestamp", "value"]
    assert list(entry["value"]) == ["anomaly_score", "anomaly_label", "anomaly_threshold"]


@pytest.mark.parametrize("overrides, keys", [
    ({}, ["anomaly_score", "anomaly_label", "anomaly_threshold"]),
    ({"from_service": True}, ["anomaly_score", "anomaly_label"]),
    ({"scoring_method": Scoring.IID}, ["anomaly_score"]),
    ({"scoring_method": Scoring.IID, "from_service": True}, ["anomaly_score"]),
])
def test_value_shapes(deepad, overrides, keys):
    out = run(ROWS_200, **overrides)
    assert all(list(e["value"]) == keys for e in out["result"])


def test_values_are_plain_python_numbers(deepad):
    deepad.result = family_result(
        2,
        anomaly_score=np.array([[0.5, 1.5], [2.5, 3.5]]),
        anomaly_threshold=[np.array([np.float32(1.0), np.float32(2.0)]), (3.0, 4.0)],
        predictions=np.array([[1, -1], [-1, 1]], dtype=np.int64),
        num_pipelines_explored=np.int64(4), lookback_win=np.float64(7.0))
    out = run(ROWS_200)
    first = out["result"][0]["value"]
    assert first == {"anomaly_score": [0.5, 1.5], "anomaly_label": [1, -1],
                     "anomaly_threshold": [1.0, 2.0]}
    assert [type(v) for v in first["anomaly_score"] + first["anomaly_threshold"]] == [float] * 4
    assert [type(v) for v in first["anomaly_label"]] == [int, int]
    assert type(out["num_pipelines_explored"]) is int
    assert out["lookback_window"] == "7.0"


def test_scalars_of_any_numeric_kind_give_one_element_lists(deepad):
    deepad.result = family_result(
        3, anomaly_score=[np.float32(0.5), 1.5, np.float64(2.5)],
        predictions=np.array([1.0, -1.0, 1.0]), anomaly_threshold=[2, np.int32(3), 4.0])
    values = [e["value"] for e in run(ROWS_200)["result"]]
    assert [v["anomaly_score"] for v in values] == [[0.5], [1.5], [2.5]]
    assert [v["anomaly_label"] for v in values] == [[1.0], [-1.0], [1.0]]
    assert [v["anomaly_threshold"] for v in values] == [[2], [3], [4.0]]


def test_family_error_gives_the_na_form(deepad):
    deepad.result = {"error": "RelationshipAD requires Anomaly Scoring Method to be IID"}
    out = run(ROWS_200)
    assert list(out) == ["run_time", "lookback_window", "model_summary",
                         "num_pipelines_explored", "num_pipelines_finished", "result", "error"]
    assert all(out[k] == "na" for k in list(out)[:6])
    assert out["error"] == "RelationshipAD requires Anomaly Scoring Method to be IID"


def test_incomplete_family_result_reaches_the_caller(deepad):
    result = family_result()
    del result["anomaly_threshold"]
    deepad.result = result
    with pytest.raises(KeyError, match="anomaly_threshold"):
        run(ROWS_200)


def test_entries_follow_predictions(deepad):
    deepad.result = family_result(2, anomaly_score=[np.float64(1), np.float64(2), np.float64(3)])
    assert len(run(ROWS_200)["result"]) == 2


def test_jobs_repeat_without_shared_state(deepad):
    table = make_table(150)
    first = copy.deepcopy(run(table))
    second = run(table)
    first.pop("run_time"), second.pop("run_time")
    assert first == second


# ---------------------------------------------------------------------------------------------
# Pipeline summary text


class _Est:
    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return self.text


class _Pipe:
    def __init__(self, steps):
        self.steps = steps


@pytest.mark.parametrize("steps, text", [
    ([], "[]"),
    ([("a", _Est("A()")), ("b", _Est("B()"))], "[('a',A()),('b',B()),]"),
    ((("a", _Est("A()")), ("b", _Est("B()"))), "[('a',A()),('b',B()),]"),
    ([("scale", _Est("Scaler(with_mean=True, name='x y')"))],
     "[('scale',Scaler(with_mean=True,name='xy')),]"),
    ([("m", _Est("Model(alpha=1,\n      beta=2,\n\tgamma=3)"))],
     "[('m',Model(alpha=1,beta=2,gamma=3)),]"),
    ([("my step\tname", _Est("M()"))], "[('mystep\\tname',M()),]"),
    (iter([("g", _Est("G()"))]), "[('g',G()),]"),
])
def test_get_sklearn_str_repr(steps, text):
    assert sor.get_sklearn_str_repr(_Pipe(steps)) == text


def test_get_sklearn_str_repr_errors():
    with pytest.raises(AttributeError):
        sor.get_sklearn_str_repr(object())
    with pytest.raises(TypeError):
        sor.get_sklearn_str_repr(_Pipe(5))
    with pytest.raises(TypeError):
        sor.get_sklearn_str_repr(_Pipe([]), 1)
    assert sor.get_sklearn_str_repr(sk_pipeline=_Pipe([])) == "[]"


def test_nullable_and_boolean_features_are_checked_like_numbers(deepad):
    table = make_table(150)
    table["a"] = pd.array([1, None] + list(range(2, 150)), dtype="Int64")
    table["flag"] = np.arange(150) % 3 == 0
    out = run(table, feature_columns=["a", "b", "flag"], execution_mode=Mode.BATCH)
    assert "error" not in out
    assert deepad.kwargs["train_data"]["a"].iloc[1] == 1  # filled forward
