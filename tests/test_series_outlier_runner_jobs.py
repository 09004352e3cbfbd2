"""Whole anomaly-detection jobs with the real pipelines: planted spikes must get the highest
scores and the label -1, and each score must carry the time of its own row."""
import importlib.util
import json
import pathlib
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from tessil_ts_libs.deps.brenk.time_series import series_outlier_runner as sor

ROOT = pathlib.Path(__file__).resolve().parents[1]
SAMPLE = ROOT / "examples" / "data" / "sample_sensors.csv"
Algo = sor.AnomalyAlgorithmType
Pred = sor.AnomalyScoringPredictionType
Mode = sor.AnomalyExecutionModeType
FMT = "%Y-%m-%d %H:%M:%S"


def sample_script():
    spec = importlib.util.spec_from_file_location("make_sample_data",
                                                  ROOT / "examples" / "make_sample_data.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


SCRIPT = sample_script()


def sine_with_spikes(rows=400, spikes=(300, 345, 380)):
    i = np.arange(rows, dtype=float)
    rng = np.random.default_rng(3)
    table = pd.DataFrame({
        "Time": pd.date_range("2024-06-01", periods=rows, freq="10min").strftime(FMT),
        "value": np.sin(2 * np.pi * i / 40.0) + 0.03 * rng.standard_normal(rows),
        "other": np.cos(2 * np.pi * i / 90.0) + 0.03 * rng.standard_normal(rows),
    })
    for row in spikes:
        table.loc[row, "value"] += 5.0
    return table, spikes


def scores_by_time(result):
    return {e["timestamp"]: e["value"] for e in result["result"]}


def assert_spikes_found(result, table, spikes):
    assert "error" not in result, result.get("error")
    by_time = scores_by_time(result)
    spike_times = [table.loc[r, "Time"] for r in spikes]
    assert all(t in by_time for t in spike_times)
    ranked = sorted(by_time, key=lambda t: by_time[t]["anomaly_score"][0], reverse=True)
    assert set(ranked[:len(spikes)]) == set(spike_times)
    for t in spike_times:
        assert by_time[t]["anomaly_label"] == [-1]
    return by_time


def test_sample_table_is_the_scripts_output():
    written = pd.read_csv(SAMPLE)
    pd.testing.assert_frame_equal(written, SCRIPT.make_table(), check_exact=False, atol=1e-6)


def test_prediction_job_on_a_sine_wave_finds_the_spikes():
    table, spikes = sine_with_spikes()
    result = sor.series_outlier_runner_wrapper(
        table, train_test_split_ratio=0.3, feature_columns=["value", "other"],
        target_columns=["value"], time_column="Time", algorithm_type=Algo.PREDAD,
        lookback_win=8, prediction_type=Pred.SLIDING, dag_type=sor.TSPDAGType.STATS,
        total_execution_time=20, n_jobs=1)
    by_time = assert_spikes_found(result, table, spikes)
    # Only the test rows (the last 120) are scored, each under its own time.
    assert set(by_time) <= set(table["Time"].iloc[280:])
    assert result["num_pipelines_explored"] >= result["num_pipelines_finished"] >= 1
    assert "'" in result["model_summary"] and " " not in result["model_summary"]
    assert json.loads(json.dumps(result)) == result


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
def test_ensemble_job_with_automatic_lookback():
    table, spikes = sine_with_spikes()
    result = sor.series_outlier_runner_wrapper(
        table, execution_mode=Mode.BATCH, feature_columns=["value", "other"],
        target_columns=["value"], time_column="Time", algorithm_type=Algo.DEEPAD,
        prediction_type=Pred.BATCH, dag_type=sor.TSPDAGType.STATS, total_execution_time=20,
        n_jobs=1)
    assert_spikes_found(result, table, spikes)
    assert 0 <= int(result["lookback_window"]) <= 50


def labelled_rows(result, table):
    assert "error" not in result, result.get("error")
    row_of = {t: i for i, t in enumerate(table["Time"])}
    return sorted(row_of[e["timestamp"]] for e in result["result"]
                  if e["value"]["anomaly_label"] == [-1])


@pytest.mark.parametrize("algorithm", [Algo.DEEPAD, Algo.PREDAD])
def test_demo_job_labels_the_planted_spikes_and_nothing_else(algorithm):
    # The settings of `make demo` (the command line's defaults otherwise).
    result = sor.series_outlier_runner(
        str(SAMPLE), execution_mode=Mode.BATCH, train_test_split_ratio=0.7,
        feature_columns=["sensor_1", "sensor_2", "sensor_3"], target_columns=["sensor_1"],
        time_column="Time", algorithm_type=algorithm, num_estimators=4,
        dag_type=sor.TSPDAGType.STATS, lookback_win="auto", prediction_type=Pred.BATCH)
    assert labelled_rows(result, SCRIPT.make_table()) == list(SCRIPT.SPIKE_ROWS)


@pytest.mark.parametrize("algorithm", [Algo.DEEPAD, Algo.PREDAD])
@pytest.mark.parametrize("period", [40, 44, 48])
def test_seasonal_spikes_are_labelled_without_echoes(algorithm, period):
    rows, spikes = 480, [150, 290]
    i = np.arange(rows, dtype=float)
    rng = np.random.default_rng(period)
    table = pd.DataFrame({
        "Time": pd.date_range("2024-06-01", periods=rows, freq="10min").strftime(FMT),
        "value": np.sin(2 * np.pi * i / period) + 0.05 * rng.standard_normal(rows),
        "other": np.cos(2 * np.pi * i / 90.0) + 0.05 * rng.standard_normal(rows),
    })
    table.loc[spikes, "value"] += 5 * table["value"].std()
    result = sor.series_outlier_runner_wrapper(
        table, execution_mode=Mode.BATCH, feature_columns=["value", "other"],
        target_columns=["value"], time_column="Time", algorithm_type=algorithm,
        lookback_win=30, prediction_type=Pred.BATCH, dag_type=sor.TSPDAGType.STATS, n_jobs=1)
    assert labelled_rows(result, table) == spikes


@pytest.mark.parametrize("algorithm, extra", [
    (Algo.WINDOWAD, {}),
    (Algo.WINDOWAD, {"anomaly_estimator": sor.WindowADAlgorithmType.NEAREST_NEIGHBOR}),
    (Algo.RECONSTRUCTAD, {"anomaly_estimator": sor.ReconstructADAlgorithmType.DNN_AE}),
])
def test_collection_families_find_the_spikes_in_the_sample_table(algorithm, extra):
    table = SCRIPT.make_table()
    result = sor.series_outlier_runner(
        str(SAMPLE), execution_mode=Mode.BATCH, feature_columns=["sensor_1", "sensor_2"],
        target_columns=["sensor_1"], time_column="Time", algorithm_type=algorithm,
        lookback_win=6, prediction_type=Pred.BATCH, **extra)
    assert_spikes_found(result, table, SCRIPT.SPIKE_ROWS)
    assert (result["num_pipelines_explored"], result["num_pipelines_finished"]) == (1, 1)


@pytest.mark.parametrize("lookback", [2, 3, 4])
def test_cnn_reconstruction_job_takes_short_lookbacks(lookback):
    table = SCRIPT.make_table()
    result = sor.series_outlier_runner(
        str(SAMPLE), execution_mode=Mode.BATCH, feature_columns=["sensor_1"],
        target_columns=["sensor_1"], time_column="Time", algorithm_type=Algo.RECONSTRUCTAD,
        anomaly_estimator=sor.ReconstructADAlgorithmType.CNN, lookback_win=lookback,
        prediction_type=Pred.BATCH)
    assert set(SCRIPT.SPIKE_ROWS) <= set(labelled_rows(result, table))


def test_relationship_family_needs_iid_and_then_scores():
    table = SCRIPT.make_table()
    kwargs = dict(execution_mode=Mode.BATCH, feature_columns=["sensor_1", "sensor_2", "sensor_3"],
                  target_columns=["sensor_1"], time_column="Time",
                  algorithm_type=Algo.RELATIONSHIPAD, lookback_win=0,
                  prediction_type=Pred.BATCH,
                  anomaly_estimator=sor.RelationshipADAlgorithmType.GMM_L1)
    refused = sor.series_outlier_runner(table, **kwargs)
    assert refused["error"] == "RelationshipAD requires Anomaly Scoring Method to be IID"
    assert refused["result"] == "na"
    result = sor.series_outlier_runner(table, scoring_method=sor.AnomalyScoringAlgorithmType.IID,
                                       **kwargs)
    assert "error" not in result, result.get("error")
    assert all(list(e["value"]) == ["anomaly_score"] for e in result["result"])
    by_time = scores_by_time(result)
    ranked = sorted(by_time, key=lambda t: by_time[t]["anomaly_score"][0], reverse=True)
    spike_times = {table.loc[r, "Time"] for r in SCRIPT.SPIKE_ROWS}
    assert len(spike_times & set(ranked[:2 * len(spike_times)])) >= len(spike_times) - 1


def test_command_line_job_writes_its_result(tmp_path):
    output = tmp_path / "result.json"
    code = ("from tessil_ts_libs.deps.brenk.time_series.series_outlier_runner import "
            "run_as_program; run_as_program()")
    proc = subprocess.run(
        [sys.executable, "-c", code, "-df", str(SAMPLE), "-output_df", str(output),
         "-fc", "sensor_1", "sensor_2", "-tc", "sensor_1", "-al", "WINDOWAD", "-lb", "6",
         "-pt", "BATCH"],
        capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0].startswith("run parameters are: {'dataName': ")
    assert lines[1].startswith("results: {'run_time': ")
    assert lines[2].startswith("num cpus: ")
    assert lines[-3:-1] == ["", ""] and lines[-1].startswith("== DONE with TOTAL TIME: ")
    written = json.loads(output.read_text())
    assert list(written) == ["run_time", "lookback_window", "model_summary",
                             "num_pipelines_explored", "num_pipelines_finished", "result"]
    assert_spikes_found(written, SCRIPT.make_table(), SCRIPT.SPIKE_ROWS)


@pytest.mark.parametrize("algorithm", [Algo.PREDAD, Algo.DEEPAD])
def test_a_job_whose_every_candidate_fails_says_why(algorithm):
    # Three training rows cannot train a look-back of 3: the job's error gives that reason.
    table, _ = sine_with_spikes(rows=60, spikes=())
    result = sor.series_outlier_runner_wrapper(
        table, execution_mode=Mode.STREAM, train_test_split_ratio=56, lookback_win=3,
        observation_window=5, feature_columns=["value", "other"], target_columns=["value"],
        time_column="Time", algorithm_type=algorithm, dag_type=sor.TSPDAGType.STATS, n_jobs=1)
    assert result["error"].startswith(
        "Error during training: No candidate pipeline could be trained: Training needs at least 4 "
        "rows for a look-back window of 3; got 3 (")
