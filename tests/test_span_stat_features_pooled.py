"""Per-asset rolling statistics and pairwise co-moments computed in a process pool."""
import multiprocessing
import os
import time

import numpy as np
import pandas as pd
import pytest

from tessil_ts_libs.deps.brenk.trait_builder.timeseries import span_stat_features_pooled as ssf

SIMPLE = ["mean", "max", "min", "median", "std", "sum", "count"]


@pytest.fixture
def two_workers(monkeypatch):
    """Keeps every pool at two workers, whatever the machine."""
    monkeypatch.setattr(ssf, "cpu_count", lambda: 3)


def sensor_table(n=12, assets=("A", "B"), seed=0, variables=("f1", "f2")):
    rng = np.random.default_rng(seed)
    parts = []
    for k, asset in enumerate(assets):
        part = {"asset": asset, "date": np.arange(n, dtype="int64") * 2 + k}
        for v in variables:
            part[v] = rng.normal(size=n)
        parts.append(pd.DataFrame(part))
    return pd.concat(parts, ignore_index=True)


def task(rows, window, kind="record", methods=("mean",), min_periods=None):
    return (rows, "asset", "date", kind, window, min_periods, list(methods))


# --- driver results ------------------------------------------------------------------------------

def test_simple_statistics_columns_and_values_per_asset(two_workers, capsys):
    df = sensor_table()
    out = ssf.simple_summary_statistics(df, 3, ["f1", "f2"], "asset", "date",
                                        aggregation_type="record")
    features = [f"{v}__{s}__3" for v in ("f1", "f2") for s in SIMPLE]
    assert out.columns.tolist() == ["asset_id", "datetime", "f1", "f2"] + features
    assert len(features) == 14 and len(out) == len(df)
    assert out.index.tolist() == list(range(len(df)))
    assert out["datetime"].tolist() == df["date"].tolist()
    for asset, rows in df.groupby("asset"):
        expected = rows.set_index("date")[["f1", "f2"]].rolling(3).agg(SIMPLE)
        got = out[out.asset_id == asset]
        for v in ("f1", "f2"):
            for s in SIMPLE:
                np.testing.assert_allclose(got[f"{v}__{s}__3"].to_numpy(),
                                           expected[(v, s)].to_numpy(), rtol=1e-12)
        # Row-count windows with min_periods None leave the first two rows of an asset empty.
        assert got["f1__mean__3"].iloc[:2].isna().all() and got["f1__mean__3"].iloc[2:].notna().all()
    assert "f1__mean__3" in capsys.readouterr().out  # the head of the worker results


def test_one_statistic_gives_one_column_per_variable(two_workers):
    df = sensor_table()
    out = ssf.simple_summary_statistics(df, 2, ["f1", "f2"], "asset", "date",
                                        aggregation_type="record", aggregation_methods=["mean"])
    assert out.columns.tolist()[4:] == ["f1__mean__2", "f2__mean__2"]


@pytest.mark.parametrize("driver, count", [
    (ssf.higher_order_summary_statistics, 6),
    (ssf.advance_summary_statistics, 15),
])
def test_default_lists_of_the_other_drivers(two_workers, driver, count):
    df = sensor_table(n=8, variables=("f1",))
    out = driver(df, 4, ["f1"], "asset", "date", aggregation_type="record")
    names = out.columns.tolist()[3:]
    assert len(names) == count and all(n.startswith("f1__") and n.endswith("__4") for n in names)


def test_timestamps_parsed_with_format_and_caller_table_unchanged(two_workers):
    df = pd.DataFrame({
        "asset": ["A"] * 4 + ["B"] * 2,
        "date": ["2021-01-01", "2021-01-02", "2021-01-05", "2021-01-06", "2021-01-01",
                 "2021-01-03"],
        "x": [1.0, 2.0, 3.0, 4.0, 10.0, 20.0],
    })
    before = df.copy()
    out = ssf.simple_summary_statistics(df, "2D", ["x"], "asset", "date", "%Y-%m-%d",
                                        aggregation_methods=["sum", "count"])
    pd.testing.assert_frame_equal(df, before)
    assert pd.api.types.is_datetime64_any_dtype(out["datetime"])
    # 2-day windows (t - 2 days, t]: 01-02 sees 01-01; 01-05 is alone; 01-03 sees nothing of B.
    assert out["x__sum__2D"].tolist() == [1.0, 3.0, 3.0, 7.0, 10.0, 20.0]
    assert out["x__count__2D"].tolist() == [1.0, 2.0, 1.0, 2.0, 1.0, 1.0]


def test_incident_windows_count_incident_numbers(two_workers):
    df = pd.DataFrame({"asset": ["A"] * 6, "date": np.array([1, 2, 3, 7, 8, 20], dtype="int64"),
                       "x": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]})
    out = ssf.simple_summary_statistics(df, 5, ["x"], "asset", "date",
                                        aggregation_type="incident",
                                        aggregation_methods=["sum"])
    assert out.columns.tolist() == ["asset_id", "datetime", "x", "x__sum__5s"]
    assert out["datetime"].tolist() == [1, 2, 3, 7, 8, 20]
    # Row k sums the rows numbered k-4 ... k.
    assert out["x__sum__5s"].tolist() == [1.0, 3.0, 6.0, 7.0, 9.0, 6.0]


def test_unsorted_rows_get_date_ordered_windows_and_keep_input_order(two_workers):
    df = pd.DataFrame({"asset": ["A"] * 4, "date": np.array([3, 1, 4, 2], dtype="int64"),
                       "x": [30.0, 10.0, 40.0, 20.0]})
    out = ssf.simple_summary_statistics(df, 2, ["x"], "asset", "date",
                                        aggregation_type="record", aggregation_methods=["sum"])
    assert out["datetime"].tolist() == [3, 1, 4, 2]
    assert out["x__sum__2"].tolist()[0] == 50.0 and np.isnan(out["x__sum__2"].tolist()[1])
    assert out["x__sum__2"].tolist()[2:] == [70.0, 30.0]


def test_rows_without_asset_id_stay_with_empty_features(two_workers):
    df = sensor_table(n=4)
    df.loc[1, "asset"] = None
    out = ssf.simple_summary_statistics(df, 1, ["f1"], "asset", "date",
                                        aggregation_type="record", aggregation_methods=["mean"])
    assert len(out) == len(df) and np.isnan(out.loc[1, "f1__mean__1"])
    assert out["f1__mean__1"].drop(index=1).tolist() == df["f1"].drop(index=1).tolist()


# --- pairwise drivers ----------------------------------------------------------------------------

def pandas_pairs(rows, window, method, diagonal, min_periods=None):
    """The pairwise statistic of one asset cut out of pandas' stacked matrices."""
    variables = rows.columns.tolist()
    stacked = getattr(rows.rolling(window, min_periods=min_periods), method)()
    iu = np.triu_indices(len(variables), k=0 if diagonal else 1)
    values = stacked.to_numpy().reshape(len(rows), len(variables), len(variables))
    return values[:, iu[0], iu[1]]


@pytest.mark.parametrize("driver, method, diagonal, names", [
    (ssf.correlation_statistics, "corr", False,
     ["a__b__correlation__4", "a__c__correlation__4", "b__c__correlation__4"]),
    (ssf.covariance_statistics, "cov", True,
     ["a__a__covariance__4", "a__b__covariance__4", "a__c__covariance__4",
      "b__b__covariance__4", "b__c__covariance__4", "c__c__covariance__4"]),
])
def test_pairwise_columns_and_values_match_pandas(two_workers, driver, method, diagonal, names):
    df = sensor_table(n=15, variables=("a", "b", "c"), seed=3)
    df.loc[[3, 20], "b"] = np.nan
    out = driver(df, 4, ["a", "b", "c"], "asset", "date", aggregation_type="record")
    assert out.columns.tolist() == ["asset_id", "datetime", "a", "b", "c"] + names
    for asset, rows in df.groupby("asset"):
        expected = pandas_pairs(rows.set_index("date")[["a", "b", "c"]], 4, method, diagonal)
        got = out.loc[out.asset_id == asset, names].to_numpy()
        np.testing.assert_allclose(got, expected, rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("window, min_periods", [
    ("3D", None), ("3D", 2), ("10D", 0), (5, 3), (5, 1), (0, None), (30, None)])
def test_pairwise_time_and_count_windows_with_min_periods(two_workers, window, min_periods):
    rng = np.random.default_rng(7)
    days = np.sort(rng.choice(60, size=25, replace=False))
    df = pd.DataFrame({"asset": "A", "date": pd.Timestamp("2022-03-01") + pd.to_timedelta(days, "D"),
                       "p": rng.normal(size=25), "q": rng.normal(size=25)})
    df.loc[4, "q"] = np.nan
    for driver, method, diagonal in ((ssf.covariance_statistics, "cov", True),
                                     (ssf.correlation_statistics, "corr", False)):
        out = driver(df, window, ["p", "q"], "asset", "date", min_periods=min_periods)
        expected = pandas_pairs(df.set_index("date")[["p", "q"]], window, method, diagonal,
                                min_periods)
        got = out.iloc[:, 4:].to_numpy()
        np.testing.assert_allclose(got, expected, rtol=1e-9, atol=1e-12)


def test_covariance_diagonal_is_rolling_variance_and_single_variable(two_workers):
    df = sensor_table(n=10, variables=("a",))
    cov = ssf.covariance_statistics(df, 3, ["a"], "asset", "date", aggregation_type="record")
    assert cov.columns.tolist()[3:] == ["a__a__covariance__3"]
    expected = df.groupby("asset")["a"].transform(lambda s: s.rolling(3).var())
    np.testing.assert_allclose(cov["a__a__covariance__3"], expected, rtol=1e-10)
    corr = ssf.correlation_statistics(df, 3, ["a"], "asset", "date", aggregation_type="record")
    assert corr.columns.tolist() == ["asset_id", "datetime", "a"]


def test_constant_window_has_zero_covariance_and_no_correlation(two_workers):
    df = pd.DataFrame({"asset": "A", "date": np.arange(6, dtype="int64"),
                       "a": [1.0, 5.0, 2.0, 2.0, 2.0, 2.0], "b": [3.0, 1.0, 4.0, 1.0, 5.0, 9.0]})
    cov = ssf.covariance_statistics(df, 3, ["a", "b"], "asset", "date",
                                    aggregation_type="record")
    corr = ssf.correlation_statistics(df, 3, ["a", "b"], "asset", "date",
                                      aggregation_type="record")
    assert cov["a__a__covariance__3"].iloc[4:].tolist() == [0.0, 0.0]
    assert cov["a__b__covariance__3"].iloc[4:].tolist() == [0.0, 0.0]
    assert corr["a__b__correlation__3"].iloc[4:].isna().all()


def test_pairwise_incident_mode_keeps_integers(two_workers):
    df = sensor_table(n=12, variables=("a", "b"))
    out = ssf.correlation_statistics(df, 10, ["a", "b"], "asset", "date",
                                     aggregation_type="incident")
    assert out.columns.tolist()[-1] == "a__b__correlation__10s"
    assert out["datetime"].tolist() == df["date"].tolist()


# --- errors --------------------------------------------------------------------------------------

SHORT = "The 'date' column should either be in shifts or timestamps"
LONG = ("The 'date' column should either be in shifts or timestamps.             Either provide "
        "integer values for shifts or datetime.datetime values for timestamps in 'date' column."
        "            If the 'date' column is timestamps but strings format, specify the format of "
        "date using             'date_clm_format' variable.")


@pytest.mark.parametrize("driver, message", [
    (ssf.simple_summary_statistics, SHORT),
    (ssf.covariance_statistics, LONG),
])
def test_text_dates_without_format(driver, message, monkeypatch):
    monkeypatch.setattr(ssf, "Pool", None)  # nothing may reach the pool
    df = pd.DataFrame({"asset": ["A"], "date": ["2021-01-01"], "x": [1.0]})
    with pytest.raises(Exception) as info:
        driver(df, 2, ["x"], "asset", "date")
    assert type(info.value) is Exception and str(info.value) == message
    assert df["date"].tolist() == ["2021-01-01"]


def test_timestamp_column_passes_without_format(two_workers):
    df = pd.DataFrame({"asset": "A", "date": pd.date_range("2021-01-01", periods=4, freq="D"),
                       "x": [1.0, 2.0, 3.0, 4.0]})
    out = ssf.simple_summary_statistics(df, "2D", ["x"], "asset", "date",
                                        aggregation_methods=["sum"])
    assert out["x__sum__2D"].tolist() == [1.0, 3.0, 5.0, 7.0]


@pytest.mark.parametrize("driver", [ssf.simple_summary_statistics, ssf.correlation_statistics])
def test_invalid_aggregation_type_raised_from_workers(two_workers, driver):
    df = sensor_table(n=3)
    with pytest.raises(Exception, match="^Please provide a valid aggregation_type.$") as info:
        driver(df, 2, ["f1", "f2"], "asset", "date", aggregation_type="recrod")
    assert type(info.value) is Exception  # the worker's own error, raised again in the caller


def test_repeated_pair_and_empty_table_are_refused(two_workers):
    df = sensor_table(n=3)
    df.loc[len(df)] = ["B", 3, 0.0, 0.0]
    with pytest.raises(ValueError, match=r"\(asset='B', date=3\) occurs more than once"):
        ssf.simple_summary_statistics(df, 2, ["f1"], "asset", "date", aggregation_type="record")
    with pytest.raises(ValueError, match="no rows"):
        ssf.covariance_statistics(df.iloc[:0], 2, ["f1"], "asset", "date")
    no_ids = sensor_table(n=3).assign(asset=None)
    with pytest.raises(ValueError, match="No row of the table has an asset id"):
        ssf.simple_summary_statistics(no_ids, 2, ["f1"], "asset", "date")


def test_unknown_statistic_reaches_caller(two_workers):
    with pytest.raises(ValueError, match="Unknown statistic 'average'"):
        ssf.simple_summary_statistics(sensor_table(n=3), 2, ["f1"], "asset", "date",
                                      aggregation_type="record", aggregation_methods=["average"])


def test_driver_arguments_are_checked_by_position_and_keyword():
    with pytest.raises(TypeError):
        ssf.simple_summary_statistics(sensor_table(), 2, ["f1"], "asset")
    with pytest.raises(TypeError):
        ssf.correlation_statistics(sensor_table(), 2, ["f1"], "asset", "date",
                                   aggregation_methods=["mean"])


# --- workers and the pool ------------------------------------------------------------------------

def test_worker_applied_directly_leaves_task_rows_unchanged(capsys):
    df = sensor_table(n=5, assets=("A",))
    before = df.copy()
    out = ssf.single_asset_univariate_summary(input_params=task(df, 2, methods=["mean", "max"]))
    pd.testing.assert_frame_equal(df, before)
    assert out.columns.tolist() == ["date", "f1__mean__2", "f1__max__2", "f2__mean__2",
                                    "f2__max__2", "asset"]
    assert (out["asset"] == "A").all()
    assert capsys.readouterr().out.startswith("aggregation_methods: ['mean', 'max']")


@pytest.mark.parametrize("fields, message", [
    (6, r"not enough values to unpack \(expected 7, got 6\)"),
    (8, r"too many values to unpack \(expected 7\)"),
])
def test_worker_task_must_have_seven_fields(fields, message):
    t = task(sensor_table(n=2, assets=("A",)), 2) + (None,)
    with pytest.raises(ValueError, match=message):
        ssf.single_asset_bivariate_summary(t[:fields])


def test_pool_runs_two_workers_and_workers_pickle_by_reference(monkeypatch):
    import pickle
    for name in ("single_asset_univariate_summary", "single_asset_bivariate_summary"):
        fn = getattr(ssf, name)
        assert pickle.loads(pickle.dumps(fn)) is fn
    sizes = []

    def recording_pool(processes):
        sizes.append(processes)
        return multiprocessing.Pool(processes)

    monkeypatch.setattr(ssf, "Pool", recording_pool)
    monkeypatch.setattr(ssf, "cpu_count", lambda: 3)
    ssf.covariance_statistics(sensor_table(n=4, assets=("A", "B", "C")), 2, ["f1"], "asset",
                              "date", aggregation_type="record")
    monkeypatch.setattr(ssf, "cpu_count", lambda: 1)
    ssf.covariance_statistics(sensor_table(n=4), 2, ["f1"], "asset", "date",
                              aggregation_type="record")
    assert sizes == [2, 1]


def test_long_asset_stays_accurate_across_window_rebuilds(two_workers):
    rng = np.random.default_rng(11)
    n = 9000
    df = pd.DataFrame({"asset": "A", "date": np.arange(n, dtype="int64"),
                       "a": 1e4 + rng.normal(size=n).cumsum(), "b": rng.normal(size=n)})
    df.loc[rng.random(n) < 0.05, "a"] = np.nan
    for driver, method, diagonal in ((ssf.covariance_statistics, "cov", True),
                                     (ssf.correlation_statistics, "corr", False)):
        out = driver(df, 50, ["a", "b"], "asset", "date", aggregation_type="record")
        expected = pandas_pairs(df.set_index("date")[["a", "b"]], 50, method, diagonal)
        np.testing.assert_allclose(out.iloc[:, 4:].to_numpy(), expected, rtol=1e-7, atol=1e-9)


def two_pass_pairs(a, b, window, kind):
    """Rolling covariance or correlation of two complete series, each window computed apart:
    values less the window's first one (an exact subtraction for nearby values), then the
    deviations from their mean."""
    out = np.full(len(a), np.nan)
    for r in range(window - 1, len(a)):
        x = a[r - window + 1:r + 1] - a[r - window + 1]
        y = b[r - window + 1:r + 1] - b[r - window + 1]
        dx, dy = x - x.mean(), y - y.mean()
        out[r] = (dx @ dy / (window - 1) if kind == "covariance"
                  else dx @ dy / np.sqrt((dx @ dx) * (dy @ dy)))
    return out


@pytest.mark.parametrize("offset, spread", [(1e9, 0.01), (-5e8, 0.01), (1e12, 1.0), (0.0, 1.0)])
@pytest.mark.parametrize("window", [10, 100])
def test_pairs_far_from_zero_keep_their_precision(two_workers, offset, spread, window):
    rng = np.random.default_rng(5)
    n = 3000
    noise = rng.standard_normal((2, n))
    a = offset + spread * noise[0]
    b = offset + spread * (0.6 * noise[0] + 0.8 * noise[1])
    df = pd.DataFrame({"asset": "A", "date": np.arange(n, dtype="int64"), "a": a, "b": b})
    corr = ssf.correlation_statistics(df, window, ["a", "b"], "asset", "date",
                                      aggregation_type="record")
    cov = ssf.covariance_statistics(df, window, ["a", "b"], "asset", "date",
                                    aggregation_type="record")
    exact_corr = two_pass_pairs(a, b, window, "correlation")
    exact_cov = two_pass_pairs(a, b, window, "covariance")
    np.testing.assert_allclose(corr[f"a__b__correlation__{window}"], exact_corr, rtol=0,
                               atol=1e-12)
    np.testing.assert_allclose(cov[f"a__b__covariance__{window}"], exact_cov, rtol=0,
                               atol=1e-12 * np.nanmax(np.abs(exact_cov)))


def test_pool_block_is_left_with_the_worker_error(monkeypatch):
    exits = []

    class Recording:
        def __init__(self, processes):
            self.pool = multiprocessing.Pool(processes)

        def __enter__(self):
            return self

        def map_async(self, fn, tasks):
            return self.pool.map_async(fn, tasks)

        def __exit__(self, *exc):
            exits.append(exc[0])
            return self.pool.__exit__(*exc)

    monkeypatch.setattr(ssf, "Pool", Recording)
    monkeypatch.setattr(ssf, "cpu_count", lambda: 2)
    with pytest.raises(Exception, match="valid aggregation_type"):
        ssf.correlation_statistics(sensor_table(n=3), 2, ["f1", "f2"], "asset", "date",
                                   aggregation_type="rows")
    ssf.correlation_statistics(sensor_table(n=3), 2, ["f1", "f2"], "asset", "date",
                               aggregation_type="record")
    assert exits == [Exception, None]


def end_process(task):
    os._exit(3)


class Unportable(Exception):
    def __init__(self, required, *, also):
        super().__init__(f"{required} {also}")


def raise_unportable(task):
    raise Unportable("cannot", also="travel")


def test_killed_worker_ends_the_call_instead_of_waiting(monkeypatch):
    monkeypatch.setattr(ssf, "cpu_count", lambda: 2)
    monkeypatch.setattr(ssf, "single_asset_bivariate_summary", end_process)
    with pytest.raises(RuntimeError, match=r"ended unexpectedly \(exit code 3\)"):
        ssf.covariance_statistics(sensor_table(n=3), 2, ["f1"], "asset", "date",
                                  aggregation_type="record")


def test_error_that_cannot_be_pickled_comes_back_named(monkeypatch):
    monkeypatch.setattr(ssf, "cpu_count", lambda: 2)
    monkeypatch.setattr(ssf, "mapper", lambda name: raise_unportable(name))
    with pytest.raises(RuntimeError, match="^Unportable: cannot travel$"):
        ssf.simple_summary_statistics(sensor_table(n=3), 2, ["f1"], "asset", "date",
                                      aggregation_type="record")



def slowly(task):
    time.sleep(0.5)
    return ssf.single_asset_bivariate_summary(task)


def test_another_threads_pool_ending_is_not_taken_for_a_killed_worker(monkeypatch):
    # Two driver calls at once: the other thread's pool starts while this call's pool starts,
    # and ends normally while this call still waits for its own workers.
    import multiprocessing.pool
    import threading

    monkeypatch.setattr(ssf, "cpu_count", lambda: 3)
    df = sensor_table(n=20)

    def run():
        return ssf.correlation_statistics(df, 3, ["f1", "f2"], "asset", "date",
                                          aggregation_type="record")

    expected = run()
    other_results, other_pool_started = [], threading.Event()
    other = threading.Thread(target=lambda: other_results.append(run()))

    class Interleaved(multiprocessing.pool.Pool):
        def __init__(self, processes):
            super().__init__(processes)
            if threading.current_thread() is threading.main_thread():
                other.start()
                other_pool_started.wait(timeout=60)
            else:
                other_pool_started.set()

        def map_async(self, fn, tasks):
            if threading.current_thread() is not threading.main_thread():
                return super().map_async(fn, tasks)
            other.join(timeout=60)
            return super().map_async(slowly, tasks)

    monkeypatch.setattr(ssf, "Pool", Interleaved)
    pd.testing.assert_frame_equal(run(), expected)
    assert not other.is_alive()
    pd.testing.assert_frame_equal(other_results[0], expected)
