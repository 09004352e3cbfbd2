"""examples/summarize_result.py on the JSON output of real jobs."""
import importlib.util
import json
import pathlib
import subprocess
import sys

import pytest

from tessil_ts_libs.deps.brenk.time_series import series_outlier_runner as sor

ROOT = pathlib.Path(__file__).resolve().parents[1]
SAMPLE = ROOT / "examples" / "data" / "sample_sensors.csv"
SCRIPT = ROOT / "examples" / "summarize_result.py"


def load_example(name):
    spec = importlib.util.spec_from_file_location(name, ROOT / "examples" / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def summarize(*args):
    return subprocess.run([sys.executable, str(SCRIPT), *map(str, args)], capture_output=True,
                          text=True, timeout=120)


@pytest.fixture(scope="module")
def job_output(tmp_path_factory):
    """The demo's job, written to a JSON file."""
    path = tmp_path_factory.mktemp("job") / "result.json"
    result = sor.series_outlier_runner(
        str(SAMPLE), execution_mode=sor.AnomalyExecutionModeType.BATCH,
        feature_columns=["sensor_1", "sensor_2", "sensor_3"], target_columns=["sensor_1"],
        time_column="Time", dag_type=sor.TSPDAGType.STATS,
        prediction_type=sor.AnomalyScoringPredictionType.BATCH, outputdataName=str(path))
    assert "error" not in result, result.get("error")
    return path, result


def test_summary_lists_the_labelled_rows_of_a_job(job_output, tmp_path):
    path, result = job_output
    plot = tmp_path / "result.png"
    proc = summarize(path, "--data", SAMPLE, "--column", "sensor_1", "--plot", plot)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert f"rows scored: {len(result['result'])}" in lines
    assert "threshold: 10" in lines
    flagged = [e for e in result["result"] if e["value"]["anomaly_label"] == [-1]]
    assert f"rows labelled -1: {len(flagged)}" in lines
    listed = [line.split("  score ")[0].strip() for line in lines if "  score " in line]
    assert listed == [e["timestamp"] for e in flagged]
    sample = load_example("make_sample_data")
    spike_times = {sample.make_table().loc[r, "Time"] for r in sample.SPIKE_ROWS}
    assert spike_times <= set(listed)
    if importlib.util.find_spec("matplotlib") is not None:
        assert plot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
        assert lines[-1] == f"plot: {plot}"


def test_plot_marks_the_rows_the_job_labelled(job_output, tmp_path):
    pd = pytest.importorskip("pandas")
    path, result = job_output
    module = load_example("summarize_result")
    table = pd.read_csv(SAMPLE)
    marked = module.marked_rows(result, table, "Time")
    flagged = [e["timestamp"] for e in result["result"] if e["value"]["anomaly_label"] == [-1]]
    assert list(table.loc[marked, "Time"]) == flagged
    assert set(load_example("make_sample_data").SPIKE_ROWS) <= set(marked.nonzero()[0])


@pytest.mark.parametrize("result, status, expected", [
    ({"error": "provide valid data path"}, 1, "the job failed: provide valid data path"),
    ({"run_time": "na", "lookback_window": "na", "model_summary": "na",
      "num_pipelines_explored": "na", "num_pipelines_finished": "na", "result": "na",
      "error": "RelationshipAD requires Anomaly Scoring Method to be IID"}, 1,
     "the job failed: RelationshipAD requires Anomaly Scoring Method to be IID"),
    ({"run_time": "0.5", "lookback_window": "4", "model_summary": "[]",
      "num_pipelines_explored": 1, "num_pipelines_finished": 1,
      "result": [{"timestamp": "2024-01-01 00:00:00", "value": {"anomaly_score": [3.5]}}]}, 0,
     "rows labelled -1: none (this scoring method returns scores only)"),
])
def test_failed_jobs_and_score_only_results(tmp_path, result, status, expected):
    path = tmp_path / "result.json"
    path.write_text(json.dumps(result))
    proc = summarize(path)
    assert proc.returncode == status, proc.stderr
    assert expected in proc.stdout.splitlines()


def test_plot_marks_the_labelled_rows_of_a_date_only_table(tmp_path):
    pd = pytest.importorskip("pandas")
    table = pd.read_csv(SAMPLE)
    table["Time"] = pd.date_range("1958-03-01", periods=len(table), freq="D").strftime("%Y-%m-%d")
    result = sor.series_outlier_runner(
        table.copy(), execution_mode=sor.AnomalyExecutionModeType.BATCH,
        feature_columns=["sensor_1", "sensor_2"], target_columns=["sensor_1"],
        time_column="Time", time_format="%Y-%m-%d",
        algorithm_type=sor.AnomalyAlgorithmType.WINDOWAD, lookback_win=6,
        prediction_type=sor.AnomalyScoringPredictionType.BATCH)
    assert "error" not in result, result.get("error")
    flagged = [e["timestamp"] for e in result["result"] if -1 in e["value"]["anomaly_label"]]
    assert flagged
    marked = load_example("summarize_result").marked_rows(result, table, "Time")
    assert list(table.loc[marked, "Time"]) == flagged


@pytest.mark.parametrize("header, options, named", [
    ("Date,sensor_1", [], ["'Time'", "--time-column"]),
    ("Time,sensor_1", ["--column", "sensor_9"], ["'sensor_9'", "--column"]),
    ("Time", [], ["no column to plot"]),
])
def test_a_data_table_without_the_columns_named_says_how_to_name_them(job_output, tmp_path,
                                                                      header, options, named):
    path, _ = job_output
    data = tmp_path / "data.csv"
    data.write_text(header + "\n" + ",".join(["1"] * len(header.split(","))) + "\n")
    proc = summarize(path, "--data", data, "--plot", tmp_path / "plot.png", *options)
    assert proc.returncode == 2
    assert "Traceback" not in proc.stderr
    assert all(text in proc.stderr for text in named), proc.stderr
