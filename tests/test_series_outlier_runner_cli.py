"""Job entry from files and tables, the JSON output file, and the command line."""
import gzip
import inspect
import json
import math
import os
import pathlib
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import textwrap
import threading
import types

import numpy as np
import pandas as pd
import pytest

from tessil_ts_libs.deps.brenk.time_series import series_outlier_runner as sor

ROOT = pathlib.Path(__file__).resolve().parents[1]
SAMPLE = ROOT / "examples" / "data" / "sample_sensors.csv"

JOB_KEYWORDS = ["execution_mode", "train_test_split_ratio", "feature_columns", "target_columns",
                "time_column", "time_format", "algorithm_type", "num_estimators", "dag_type",
                "total_execution_time", "execution_time_per_pipeline", "execution_type",
                "lookback_win", "observation_window", "scoring_method", "scoring_threshold",
                "prediction_type", "anomaly_estimator", "n_jobs"]


def table(rows=120):
    i = np.arange(rows, dtype=float)
    return pd.DataFrame({
        "Time": pd.date_range("2024-02-01", periods=rows, freq="1min").strftime(
            "%Y-%m-%d %H:%M:%S"),
        "sensor_1": np.sin(i / 4.0),
        "sensor_2": np.cos(i / 9.0),
    })


class Wrapper:
    def __init__(self, result=None):
        self.calls = []
        self.result = {"run_time": "0.1", "result": []} if result is None else result

    def __call__(self, data, **kwargs):
        self.calls.append((data, kwargs))
        if isinstance(self.result, Exception):
            raise self.result
        return self.result


@pytest.fixture
def wrapper(monkeypatch):
    fake = Wrapper()
    monkeypatch.setattr(sor, "series_outlier_runner_wrapper", fake)
    return fake


# ---------------------------------------------------------------------------------------------
# Loading


@pytest.mark.parametrize("suffix", [".csv", ".json", ".csv.gz"])
def test_files_are_read_by_suffix(tmp_path, wrapper, suffix):
    data = table()
    path = tmp_path / f"input{suffix}"
    if suffix == ".csv":
        data.to_csv(path, index=False)
    elif suffix == ".json":
        data.to_json(path)
    else:
        with gzip.open(path, "wt") as f:
            data.to_csv(f, index=False)
    out = sor.series_outlier_runner(str(path), time_column="Time")
    assert out is wrapper.result
    ((loaded, kwargs),) = wrapper.calls
    pd.testing.assert_frame_equal(loaded.reset_index(drop=True), data, check_dtype=False)
    assert list(kwargs) == JOB_KEYWORDS
    assert "from_service" not in kwargs and kwargs["time_column"] == "Time"


def test_a_table_is_handed_on_as_it_is(wrapper):
    data = table()
    sor.series_outlier_runner(data, lookback_win=3, n_jobs=2)
    ((loaded, kwargs),) = wrapper.calls
    assert loaded is data
    assert (kwargs["lookback_win"], kwargs["n_jobs"], kwargs["execution_time_per_pipeline"]) == (
        3, 2, -1)


@pytest.mark.parametrize("name, message", [
    ("input.CSV", "provide a csv or a json file path"),
    ("input.json.gz", "provide a csv or a json file path"),
    ("input.parquet", "provide a csv or a json file path"),
    ("missing.csv", "provide valid data path"),
    ("missing.csv.gz", "provide valid data path"),
    (None, "provide valid data path"),
    (42, "provide valid data path"),
])
def test_unreadable_inputs(tmp_path, monkeypatch, wrapper, name, message):
    monkeypatch.chdir(tmp_path)
    output = tmp_path / "out.json"
    assert sor.series_outlier_runner(name, outputdataName=str(output)) == {"error": message}
    assert wrapper.calls == [] and not output.exists()


def test_parse_error_is_an_invalid_path(tmp_path, wrapper):
    path = tmp_path / "broken.json"
    path.write_text("{not json")
    assert sor.series_outlier_runner(str(path)) == {"error": "provide valid data path"}


# ---------------------------------------------------------------------------------------------
# Output file


@pytest.mark.parametrize("result", [
    {"run_time": "1.5", "lookback_window": "4", "model_summary": "[]",
     "num_pipelines_explored": 1, "num_pipelines_finished": 1,
     "result": [{"timestamp": "2024-02-01 00:00:00",
                 "value": {"anomaly_score": [0.25], "anomaly_label": [1],
                           "anomaly_threshold": [2.0]}}]},
    {"error": "Data size too small. Min data size accepted is 50 data points"},
    {"run_time": "na", "lookback_window": "na", "model_summary": "na",
     "num_pipelines_explored": "na", "num_pipelines_finished": "na", "result": "na",
     "error": "RelationshipAD requires Anomaly Scoring Method to be IID"},
])
def test_output_file_holds_the_returned_dictionary(tmp_path, wrapper, result):
    wrapper.result = result
    path = tmp_path / "result.json"
    out = sor.series_outlier_runner(table(), outputdataName=str(path))
    assert out == result
    text = path.read_text()
    assert json.loads(text) == result
    assert text == json.dumps(result)


def test_no_output_file_without_a_name(tmp_path, monkeypatch, wrapper):
    monkeypatch.chdir(tmp_path)
    sor.series_outlier_runner(table())
    assert list(tmp_path.iterdir()) == []


def test_non_finite_numbers_are_written_as_null(tmp_path, wrapper):
    wrapper.result = {"result": [{"timestamp": "t", "value": {
        "anomaly_score": [math.nan, math.inf], "anomaly_threshold": [np.float64(-np.inf), 1.0],
        "anomaly_label": [np.int64(1)]}}]}
    path = tmp_path / "result.json"
    out = sor.series_outlier_runner(table(), outputdataName=str(path))
    assert math.isnan(out["result"][0]["value"]["anomaly_score"][0])  # kept in the return
    written = json.loads(path.read_text(), parse_constant=lambda c: pytest.fail(c))
    assert written["result"][0]["value"] == {"anomaly_score": [None, None],
                                             "anomaly_threshold": [None, 1.0],
                                             "anomaly_label": [1]}


def test_exception_in_the_job_is_returned_and_written(tmp_path, capsys, wrapper):
    wrapper.result = KeyError("predictions")
    path = tmp_path / "result.json"
    out = sor.series_outlier_runner(table(), outputdataName=str(path))
    assert out == {"error": "'predictions'"}
    assert json.loads(path.read_text()) == out
    assert "KeyError" in capsys.readouterr().out


def test_output_path_that_cannot_be_opened(tmp_path, wrapper):
    bad = tmp_path / "no-such-dir" / "x.json"
    with pytest.raises(FileNotFoundError):
        sor.series_outlier_runner(table(), outputdataName=str(bad))


class Killed(BaseException):
    """Stands for the end of a process in the middle of a write."""


def dump_half_then_stop(value, file):
    text = json.dumps(value)
    file.write(text[:len(text) // 2])
    file.flush()
    raise Killed()


def test_interrupted_write_keeps_the_previous_file(tmp_path, monkeypatch, wrapper):
    path = tmp_path / "result.json"
    path.write_text('{"earlier": "result"}')
    monkeypatch.setattr(json, "dump", dump_half_then_stop)
    with pytest.raises(Killed):
        sor.series_outlier_runner(table(), outputdataName=str(path))
    assert path.read_text() == '{"earlier": "result"}'
    assert [p.name for p in tmp_path.iterdir()] == ["result.json"]  # no temporary file left


# Folders nested under the test's folder until the working folder's path is 3,990 bytes long, so
# that the temporary file's absolute path is longer than the 4,096 bytes of PATH_MAX.
DEEP_PATH_BYTES = 3990


def deep_folders(top):
    """Makes folders nested under `top` until their path is DEEP_PATH_BYTES long (too long to name
    in one call: they are made one by one from the folder above) and returns their names."""
    names, length = [], len(os.fsencode(str(top)))
    while length < DEEP_PATH_BYTES:
        names.append("d" * min(250, DEEP_PATH_BYTES - length - 1))
        length += 1 + len(names[-1])
    os.close(open_deep(top, names, make=True))
    return names


def open_deep(top, names, make=False):
    """A descriptor of the folder `names` lead to from `top`, opened (and, with `make`, made) one
    folder at a time."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for name in names:
            if make:
                os.mkdir(name, dir_fd=fd)
            inner = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = inner
    except BaseException:
        os.close(fd)
        raise
    return fd


def write_deep(top, names, output, text):
    fd = open_deep(top, names)
    try:
        with open(os.open(output, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "w") as f:
            f.write(text)
    finally:
        os.close(fd)


def read_deep(top, names, output):
    """The names in the folder `names` lead to from `top`, and the text of `output` there."""
    fd = open_deep(top, names)
    try:
        with open(os.open(output, os.O_RDONLY, dir_fd=fd)) as f:
            return sorted(os.listdir(fd)), f.read()
    finally:
        os.close(fd)


# Signals from outside the program whose default action ends it: a terminal (SIGHUP, SIGQUIT),
# kill (SIGTERM, SIGUSR1, SIGUSR2), timers (SIGALRM, SIGVTALRM, SIGPROF) and a CPU-time limit
# (SIGXCPU).  SIGQUIT and SIGXCPU end it with a core dump, which the child does not write.
ENDING_SIGNALS = [signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2,
                  signal.SIGALRM, signal.SIGXCPU, signal.SIGVTALRM, signal.SIGPROF]


@pytest.mark.parametrize("signum, handler, status", [
    (signal.SIGKILL, None, -signal.SIGKILL),
    # At their default actions they still end the program as they do, without the new file.
    *[(signum, None, -signum) for signum in ENDING_SIGNALS],
    # A handled signal ends the write with an exception: the temporary file goes too.
    (signal.SIGTERM, "lambda signum, frame: sys.exit(143)", 143),
    (signal.SIGHUP, "lambda signum, frame: sys.exit(129)", 129),
])
@pytest.mark.parametrize("deep", [False, True], ids=["short-path", "path-over-4096-bytes"])
def test_job_killed_while_writing_leaves_no_truncated_file(tmp_path, signum, handler, status,
                                                           deep):
    if deep and signum == signal.SIGKILL:
        pytest.skip("SIGKILL leaves its temporary file wherever it is")
    folders = deep_folders(tmp_path) if deep else []
    output = ("r" * 120 + ".json") if deep else "result.json"
    write_deep(tmp_path, folders, output, '{"earlier": "result"}')
    child = textwrap.dedent(f"""
        import json, os, resource, signal, sys
        from tessil_ts_libs.deps.brenk.time_series import series_outlier_runner as sor

        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

        def dump(value, file):
            file.write(json.dumps(value)[:10])
            file.flush()
            os.kill(os.getpid(), {int(signum)})

        for name in {folders!r}:
            os.chdir(name)
        if {handler is not None}:
            signal.signal({int(signum)}, {handler})
        json.dump = dump
        sor.series_outlier_runner_wrapper = lambda data, **kwargs: {{"result": [1, 2, 3]}}
        sor.series_outlier_runner(__import__("pandas").DataFrame({{"a": [1]}}),
                                  outputdataName={output!r})
    """)
    proc = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True,
                          timeout=120, cwd=tmp_path)
    assert proc.returncode == status, proc.stderr
    listing, text = read_deep(tmp_path, folders, output)
    assert json.loads(text) == {"earlier": "result"}
    if signum != signal.SIGKILL:
        assert listing == [output]


def test_signals_the_program_handles_or_ignores_are_left_as_they_are(tmp_path):
    # While the file is written, signals at their default action are caught (by the clean-up); an
    # ignored one stays ignored and a Python handler stays; afterwards all are as before.  The
    # kernel's masks tell, since Python's own table does not see handlers set outside it.
    child = textwrap.dedent("""
        import json, signal
        from tessil_ts_libs.deps.brenk.time_series import series_outlier_runner as sor

        def dispositions():
            masks = dict(line.split(":") for line in open("/proc/self/status")
                         if line.startswith(("SigCgt", "SigIgn")))
            def state(signum):
                for mask in ("SigCgt", "SigIgn"):
                    if int(masks[mask], 16) >> (signum - 1) & 1:
                        return mask
                return "default"
            return [state(s) for s in (signal.SIGQUIT, signal.SIGXCPU, signal.SIGUSR1,
                                       signal.SIGUSR2)]

        def own(signum, frame):
            pass

        signal.signal(signal.SIGUSR1, signal.SIG_IGN)
        signal.signal(signal.SIGUSR2, own)
        seen = {"before": dispositions()}
        real_dump = json.dump

        def dump(value, file):
            seen["during"] = dispositions()
            real_dump(value, file)

        json.dump = dump
        sor.series_outlier_runner_wrapper = lambda data, **kwargs: {"result": [1]}
        sor.series_outlier_runner(__import__("pandas").DataFrame({"a": [1]}),
                                  outputdataName="result.json")
        seen["after"] = dispositions()
        assert seen == {"before": ["default", "default", "SigIgn", "SigCgt"],
                        "during": ["SigCgt", "SigCgt", "SigIgn", "SigCgt"],
                        "after": ["default", "default", "SigIgn", "SigCgt"]}, seen
        assert signal.getsignal(signal.SIGUSR2) is own
        assert json.load(open("result.json")) == {"result": [1]}
    """)
    proc = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True,
                          timeout=120, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr


def test_the_new_file_reaches_the_disk_before_it_replaces_the_output(tmp_path):
    if shutil.which("strace") is None:
        pytest.skip("strace is not installed")
    (tmp_path / "result.json").write_text('{"earlier": "result"}')
    child = textwrap.dedent("""
        from tessil_ts_libs.deps.brenk.time_series import series_outlier_runner as sor

        sor.series_outlier_runner_wrapper = lambda data, **kwargs: {"result": [1]}
        sor.series_outlier_runner(__import__("pandas").DataFrame({"a": [1]}),
                                  outputdataName="result.json")
    """)
    trace = tmp_path / "calls.txt"
    proc = subprocess.run(
        ["strace", "-f", "-y", "-o", str(trace), "-e",
         "trace=fsync,fdatasync,rename,renameat,renameat2", sys.executable, "-c", child],
        capture_output=True, text=True, timeout=120, cwd=tmp_path)
    if proc.returncode != 0 and not trace.exists():
        pytest.skip(f"strace cannot trace here: {proc.stderr[-500:]}")
    assert proc.returncode == 0, proc.stderr
    calls = [line.split(None, 1)[1] for line in trace.read_text().splitlines()
             if "(" in line and "+++" not in line and "---" not in line]
    renames = [i for i, call in enumerate(calls) if call.startswith("rename")]
    assert len(renames) == 1 and '"result.json"' in calls[renames[0]], calls
    temporary = re.search(r'"(\.result\.json\.[0-9a-f]{32}\.tmp)"', calls[renames[0]]).group(1)
    assert any(call.startswith(("fsync(", "fdatasync(")) and temporary in call
               for call in calls[:renames[0]]), calls
    assert json.loads((tmp_path / "result.json").read_text()) == {"result": [1]}


def test_written_file_replaces_the_previous_one(tmp_path, wrapper):
    path = tmp_path / "result.json"
    path.write_text("x" * 10_000)
    path.chmod(0o640)
    sor.series_outlier_runner(table(), outputdataName=str(path))
    assert json.loads(path.read_text()) == wrapper.result
    assert stat.S_IMODE(path.stat().st_mode) == 0o640
    assert [p.name for p in tmp_path.iterdir()] == ["result.json"]


def files_in(folder):
    return sorted(p.name for p in folder.iterdir())


def permission_bits(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def dump_in_pieces_watching(folder, seen, look=permission_bits):
    """A json.dump that writes its text in pieces and, before each, records the name of every file
    in `folder` in `seen`, with what `look` sees of it (its permission bits)."""
    def dump(value, file):
        text = json.dumps(value)
        step = max(1, len(text) // 4)
        for start in range(0, len(text), step):
            for entry in os.scandir(folder):
                seen[entry.name] = look(entry.path)
            file.write(text[start:start + step])
            file.flush()
    return dump


def temporary_files(seen, output):
    return {name: mode for name, mode in seen.items() if name != output}


@pytest.fixture
def umask():
    """Sets the process's umask for one test."""
    before = os.umask(0o022)
    yield os.umask
    os.umask(before)


@pytest.mark.parametrize("existing, mask, final", [
    (0o600, 0o022, 0o600),
    (0o640, 0o077, 0o640),  # the umask takes no bit from a file that exists
    (0o444 | 0o200, 0o022, 0o644),
    (None, 0o022, 0o644),  # a new file gets what a plain open gives it
    (None, 0o077, 0o600),
    (None, 0o002, 0o664),
])
def test_the_new_file_is_never_more_readable_than_the_output(tmp_path, monkeypatch, wrapper, umask,
                                                             existing, mask, final):
    path = tmp_path / "result.json"
    if existing is not None:
        path.write_text('{"earlier": "result"}')
        path.chmod(existing)
    umask(mask)
    seen = {}
    monkeypatch.setattr(json, "dump", dump_in_pieces_watching(tmp_path, seen))
    sor.series_outlier_runner(table(), outputdataName=str(path))
    assert json.loads(path.read_text()) == wrapper.result
    assert stat.S_IMODE(path.stat().st_mode) == final
    temporary = temporary_files(seen, "result.json")
    assert len(temporary) == 1  # written beside the output, then renamed
    assert all(mode & ~final == 0 for mode in temporary.values()), temporary
    assert files_in(tmp_path) == ["result.json"]


@pytest.mark.parametrize("name", [
    "x" * 213 + ".json",  # 218 bytes: the first length whose temporary name would be too long
    "x" * 245 + ".json",
    "x" * 250 + ".json",  # the longest name a folder takes
    "\u00e9" * 125 + ".json",  # 255 bytes of two-byte characters: cut between characters
])
def test_long_output_names_are_written_whole(tmp_path, monkeypatch, wrapper, name):
    path = tmp_path / name
    path.write_text('{"earlier": "result"}')
    seen = {}
    monkeypatch.setattr(json, "dump", dump_in_pieces_watching(tmp_path, seen))
    sor.series_outlier_runner(table(), outputdataName=str(path))
    assert json.loads(path.read_text()) == wrapper.result
    assert files_in(tmp_path) == [name]
    (temporary,) = temporary_files(seen, name)
    assert len(os.fsencode(temporary)) <= 255
    temporary.encode("utf-8")  # whole characters: no lone surrogate escapes


def test_a_file_with_other_links_is_written_through_them(tmp_path, wrapper):
    path = tmp_path / "result.json"
    path.write_text('{"earlier": "result"}')
    other = tmp_path / "kept-elsewhere.json"
    os.link(path, other)
    sor.series_outlier_runner(table(), outputdataName=str(path))
    assert json.loads(other.read_text()) == wrapper.result
    assert os.path.samefile(path, other)
    assert files_in(tmp_path) == ["kept-elsewhere.json", "result.json"]


# Access lists, written as the extended attribute the kernel keeps them in: a version, then
# (tag, permission bits, id) entries in the order of their tags.
ACL_ACCESS, ACL_DEFAULT = "system.posix_acl_access", "system.posix_acl_default"
USER_OBJ, USER, GROUP_OBJ, MASK, OTHER = 0x01, 0x02, 0x04, 0x10, 0x20
NO_ID = 0xFFFFFFFF
NOBODY = 65534


def access_list(*entries):
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *entry) for entry in entries)


# 0644, but user nobody may not read.
SHUTS_NOBODY_OUT = access_list((USER_OBJ, 6, NO_ID), (USER, 0, NOBODY), (GROUP_OBJ, 4, NO_ID),
                               (MASK, 4, NO_ID), (OTHER, 4, NO_ID))
# 0600 for everyone else, but user nobody may read (the mode shows it as 0640).
LETS_NOBODY_IN = access_list((USER_OBJ, 6, NO_ID), (USER, 4, NOBODY), (GROUP_OBJ, 0, NO_ID),
                             (MASK, 4, NO_ID), (OTHER, 0, NO_ID))


def attributes(path):
    return {name: os.getxattr(path, name, follow_symlinks=False)
            for name in os.listxattr(path, follow_symlinks=False)}


@pytest.fixture
def access_lists(tmp_path):
    """Skips where the test folder's file system keeps no access lists or user attributes."""
    probe = tmp_path / "probe"
    probe.write_text("")
    try:
        os.setxattr(probe, ACL_ACCESS, SHUTS_NOBODY_OUT)
        os.setxattr(probe, "user.probe", b"1")
    except OSError as error:
        pytest.skip(f"the test folder keeps no access lists or user attributes: {error}")
    finally:
        probe.unlink()


def output_shutting_a_user_out(folder):
    (folder / "out.json").write_text('{"earlier": "result"}')
    os.setxattr(folder / "out.json", ACL_ACCESS, SHUTS_NOBODY_OUT)
    return folder / "out.json"


def output_letting_a_user_in(folder):
    (folder / "out.json").write_text('{"earlier": "result"}')
    (folder / "out.json").chmod(0o600)
    os.setxattr(folder / "out.json", ACL_ACCESS, LETS_NOBODY_IN)
    return folder / "out.json"


def output_with_a_user_attribute(folder):
    (folder / "out.json").write_text('{"earlier": "result"}')
    os.setxattr(folder / "out.json", "user.origin", b"kept")
    return folder / "out.json"


def private_output_in_a_folder_with_a_default_list(folder):
    (folder / "shared").mkdir()
    (folder / "shared" / "out.json").write_text('{"earlier": "result"}')
    (folder / "shared" / "out.json").chmod(0o600)
    os.setxattr(folder / "shared", ACL_DEFAULT, LETS_NOBODY_IN)
    return folder / "shared" / "out.json"


KEPT_ATTRIBUTES = [output_shutting_a_user_out, output_letting_a_user_in,
                   output_with_a_user_attribute, private_output_in_a_folder_with_a_default_list]


@pytest.mark.parametrize("make_output", KEPT_ATTRIBUTES)
def test_the_output_keeps_its_access_list_and_attributes(tmp_path, monkeypatch, wrapper,
                                                         access_lists, make_output):
    path = make_output(tmp_path)
    before = (attributes(path), permission_bits(path))
    seen = {}
    monkeypatch.setattr(json, "dump", dump_in_pieces_watching(
        path.parent, seen, lambda p: (attributes(p), permission_bits(p))))
    sor.series_outlier_runner(table(), outputdataName=str(path))
    assert json.loads(path.read_text()) == wrapper.result
    assert (attributes(path), permission_bits(path)) == before
    # The new file was the output's equal before its first byte was written.
    assert list(temporary_files(seen, "out.json").values()) == [before]
    assert files_in(path.parent) == ["out.json"]


def test_a_new_output_gets_what_a_plain_open_gives_it(tmp_path, wrapper, access_lists, umask):
    umask(0o022)
    os.setxattr(tmp_path, ACL_DEFAULT, LETS_NOBODY_IN)
    open(tmp_path / "plain.json", "w").close()
    sor.series_outlier_runner(table(), outputdataName=str(tmp_path / "out.json"))
    plain, written = tmp_path / "plain.json", tmp_path / "out.json"
    assert ACL_ACCESS in attributes(written)  # the folder's default list
    assert (attributes(written), permission_bits(written)) == (attributes(plain),
                                                                permission_bits(plain))


WITHOUT_PRIVILEGES = pathlib.Path(__file__).with_name("without_privileges.py")


@pytest.fixture(scope="module")
def unprivileged(tmp_path_factory):
    """Runs a command with file permission bits binding it as they bind an ordinary user (as root:
    without the capabilities that override them)."""
    def run(argv, **kwargs):
        return subprocess.run([sys.executable, str(WITHOUT_PRIVILEGES), *argv],
                              capture_output=True, text=True, **kwargs)

    probe = tmp_path_factory.mktemp("probe") / "read-only"
    probe.write_text("kept")
    probe.chmod(0o444)
    proc = run([sys.executable, "-c", f"open({str(probe)!r}, 'w')"], timeout=120)
    if proc.returncode == 77:
        pytest.skip(f"the privileges cannot be given up here: {proc.stderr.strip()}")
    if proc.returncode == 0:
        pytest.skip("permission bits do not bind this user here")
    return run


def write_protected_file(folder):
    (folder / "out.json").write_text('{"earlier": "result"}')
    (folder / "out.json").chmod(0o444)
    return "out.json"


def file_in_read_only_folder(folder):
    (folder / "ro").mkdir()
    (folder / "ro" / "out.json").write_text('{"earlier": "result"}')
    (folder / "ro").chmod(0o555)
    return os.path.join("ro", "out.json")


def new_file_in_read_only_folder(folder):
    (folder / "ro").mkdir(mode=0o555)
    return os.path.join("ro", "out.json")


def file_of_another_owner(folder):
    (folder / "out.json").write_text('{"earlier": "result"}')
    (folder / "out.json").chmod(0o666)
    os.chown(folder / "out.json", 4242, 4242)
    return "out.json"


def file_of_another_group(folder):
    (folder / "out.json").write_text('{"earlier": "result"}')
    (folder / "out.json").chmod(0o664)
    os.chown(folder / "out.json", -1, 4242)
    return "out.json"


def file_with_an_attribute_only_root_sets(folder):
    (folder / "out.json").write_text('{"earlier": "result"}')
    # A file capability (revision 2, effective, permitting CAP_NET_BIND_SERVICE): any user reads
    # it, but only CAP_SETFCAP sets it.
    os.setxattr(folder / "out.json", "security.capability",
                struct.pack("<5I", 0x02000001, 1 << 10, 0, 0, 0))
    return "out.json"


UNPRIVILEGED_WRITE = textwrap.dedent("""
    import json, sys
    import pandas
    from tessil_ts_libs.deps.brenk.time_series import series_outlier_runner as sor

    sor.series_outlier_runner_wrapper = lambda data, **kwargs: {"result": [1, 2, 3]}
    try:
        sor.series_outlier_runner(pandas.DataFrame({"a": [1]}), outputdataName=sys.argv[1])
    except OSError as error:
        print(json.dumps([type(error).__name__, error.filename]))
    else:
        print(json.dumps(None))
""")


@pytest.mark.parametrize("make_output, error", [
    # Refused as a plain open refuses it, and kept.
    (write_protected_file, "PermissionError"),
    (new_file_in_read_only_folder, "PermissionError"),
    # Written in place where no new file can be made beside it as its equal.
    (file_in_read_only_folder, None),
    (file_of_another_owner, None),
    (file_of_another_group, None),
    (file_with_an_attribute_only_root_sets, None),
])
def test_output_permissions_bind_as_for_a_plain_open(tmp_path, unprivileged, make_output, error):
    if make_output in (file_of_another_owner, file_of_another_group,
                       file_with_an_attribute_only_root_sets) and os.geteuid() != 0:
        pytest.skip("giving a file to another user or a capability needs root")
    name = make_output(tmp_path)
    path = tmp_path / name
    before = os.stat(path) if path.exists() else None
    try:
        proc = unprivileged([sys.executable, "-c", UNPRIVILEGED_WRITE, name], cwd=tmp_path,
                            timeout=120)
        listing = files_in(path.parent)
    finally:
        path.parent.chmod(0o755)
    assert proc.returncode == 0, proc.stderr
    # The last line: a failed write prints its traceback first.
    assert json.loads(proc.stdout.splitlines()[-1]) == (None if error is None else [error, name])
    if before is None:
        assert not path.exists() and listing == []
        return
    after = os.stat(path)
    assert (after.st_ino, after.st_mode, after.st_uid, after.st_gid) == (
        before.st_ino, before.st_mode, before.st_uid, before.st_gid)
    expected = {"earlier": "result"} if error else {"result": [1, 2, 3]}
    assert json.loads(path.read_text()) == expected
    assert listing == ["out.json"]


@pytest.mark.parametrize("absolute", [True, False])
def test_a_linked_output_keeps_its_link_and_replaces_its_target(tmp_path, wrapper, absolute):
    (tmp_path / "results").mkdir()
    (tmp_path / "links").mkdir()
    target = tmp_path / "results" / "latest.json"
    target.write_text('{"earlier": "result"}')
    link = tmp_path / "links" / "out.json"
    link.symlink_to(target if absolute else pathlib.Path("..") / "results" / "latest.json")
    pointed = os.readlink(link)
    sor.series_outlier_runner(table(), outputdataName=str(link))
    assert link.is_symlink() and os.readlink(link) == pointed
    assert json.loads(target.read_text()) == wrapper.result
    assert files_in(tmp_path / "links") == ["out.json"]
    assert files_in(tmp_path / "results") == ["latest.json"]  # no temporary file left


def read_in_thread(path):
    """Opens `path` for reading in a thread (as the reader of a named pipe would) and returns a
    function that waits for everything written to it."""
    received = []
    reader = threading.Thread(target=lambda: received.append(pathlib.Path(path).read_text()),
                              daemon=True)
    reader.start()

    def text():
        reader.join(timeout=60)
        assert not reader.is_alive()
        return received[0]
    return text


def test_a_named_pipe_is_written_to_its_reader(tmp_path, wrapper):
    pipe = tmp_path / "results.fifo"
    os.mkfifo(pipe)
    text = read_in_thread(pipe)
    sor.series_outlier_runner(table(), outputdataName=str(pipe))
    assert json.loads(text()) == wrapper.result
    assert stat.S_ISFIFO(os.lstat(pipe).st_mode)
    assert files_in(tmp_path) == ["results.fifo"]


def test_a_device_node_is_written_to_and_kept(tmp_path, wrapper):
    if os.geteuid() != 0:
        pytest.skip("making a device node needs root")
    device = tmp_path / "sink"
    os.mknod(device, 0o666 | stat.S_IFCHR, os.makedev(1, 3))  # the null device's numbers
    try:
        open(device, "w").close()
    except OSError as error:
        pytest.skip(f"device nodes cannot be opened in this folder: {error}")
    sor.series_outlier_runner(table(), outputdataName=str(device))
    st = os.lstat(device)
    assert stat.S_ISCHR(st.st_mode) and st.st_rdev == os.makedev(1, 3)
    assert files_in(tmp_path) == ["sink"]


def dangling_link(folder):
    link = folder / "out.json"
    link.symlink_to(folder / "gone" / "out.json")
    return "out.json"


def link_loop(folder):
    (folder / "out.json").symlink_to(folder / "back.json")
    (folder / "back.json").symlink_to(folder / "out.json")
    return "out.json"


def missing_folder(folder):
    return os.path.join("nofolder", "out.json")


def existing_folder(folder):
    (folder / "out.json").mkdir()
    return "out.json"


@pytest.mark.parametrize("make_output, error", [
    (missing_folder, FileNotFoundError),
    (dangling_link, FileNotFoundError),
    (existing_folder, IsADirectoryError),
    (link_loop, OSError),
])
@pytest.mark.parametrize("given_as", [str, pathlib.Path])
def test_output_errors_name_the_given_path(tmp_path, monkeypatch, wrapper, make_output, error,
                                           given_as):
    monkeypatch.chdir(tmp_path)
    name = make_output(tmp_path)
    before = files_in(tmp_path)
    with pytest.raises(error) as raised:
        sor.series_outlier_runner(table(), outputdataName=given_as(name))
    # A path object is named by its text, as open names it.
    assert raised.value.filename == name
    assert f"'{name}'" in str(raised.value) and ".tmp" not in str(raised.value)
    assert files_in(tmp_path) == before


def test_real_wrapper_leaves_the_callers_table_alone(tmp_path, monkeypatch):
    class Runner:
        def __call__(self, **kwargs):
            return {"error": "stop here"}

    monkeypatch.setattr(sor, "run_timeseries_deepad", Runner())
    data = table()
    data.loc[3, "sensor_1"] = np.nan
    before = data.copy()
    path = tmp_path / "r.json"
    out = sor.series_outlier_runner(data, feature_columns=["sensor_1"], target_columns=["sensor_1"],
                                    time_column="Time", lookback_win=2, outputdataName=str(path))
    assert out["error"] == "stop here" and out["result"] == "na"
    pd.testing.assert_frame_equal(data, before)
    assert json.loads(path.read_text()) == out


def test_validation_failure_is_written(tmp_path, capsys):
    path = tmp_path / "r.json"
    out = sor.series_outlier_runner(table(40), feature_columns=["sensor_1"],
                                    target_columns=["sensor_1"], time_column="Time",
                                    outputdataName=str(path))
    assert out == {"error": "Data size too small. Min data size accepted is 50 data points"}
    assert json.loads(path.read_text()) == out
    assert capsys.readouterr().out == ""


def test_runner_signature():
    params = inspect.signature(sor.series_outlier_runner).parameters
    assert list(params) == ["dataName"] + JOB_KEYWORDS[:18] + ["outputdataName", "n_jobs"]
    assert params["lookback_win"].default is None
    assert params["time_format"].default == "%Y-%m-%d %H:%M:%S"
    assert params["outputdataName"].default == ""
    assert params["scoring_method"].default is sor.AnomalyScoringAlgorithmType.CHISQUARE


# ---------------------------------------------------------------------------------------------
# Command line


@pytest.fixture
def job(monkeypatch):
    calls = []

    def fake(**kwargs):
        calls.append(kwargs)
        return {"error": "provide valid data path"}

    monkeypatch.setattr(sor, "series_outlier_runner", fake)
    return calls


def run_main(monkeypatch, *argv):
    monkeypatch.setattr(sys, "argv", ["series-outlier-runner", *argv])
    return sor.main()


def test_main_defaults(monkeypatch, capsys, job):
    assert run_main(monkeypatch) is None
    (kwargs,) = job
    expected = {
        "dataName": "./price.csv", "outputdataName": "",
        "execution_mode": sor.AnomalyExecutionModeType.BATCH, "train_test_split_ratio": 0.7,
        "feature_columns": ["sensor_1"], "target_columns": ["sensor_1"], "time_column": "Time",
        "time_format": "%Y-%m-%d %H:%M:%S", "algorithm_type": sor.AnomalyAlgorithmType.DEEPAD,
        "num_estimators": 4, "dag_type": sor.TSPDAGType.EXT_ML, "total_execution_time": 240,
        "execution_type": "single_node_random_search",
        "lookback_win": sor.lookback_win_type("auto"), "observation_window": 10,
        "scoring_method": sor.AnomalyScoringAlgorithmType.CHISQUARE, "scoring_threshold": 10,
        "prediction_type": sor.AnomalyScoringPredictionType.RECENT,
        "anomaly_estimator": sor.WindowADAlgorithmType.ISOLATION_FOREST,
    }
    assert kwargs == expected and list(kwargs) == list(expected)
    assert type(kwargs["scoring_threshold"]) is int
    lines = capsys.readouterr().out.splitlines()
    assert lines == ["run parameters are: " + str(expected),
                     "results: {'error': 'provide valid data path'}",
                     f"num cpus: {__import__('multiprocessing').cpu_count()}"]


def test_main_options(monkeypatch, job):
    run_main(monkeypatch, "--dataName", "d.csv", "-em", "STREAM", "-sp", "0.8",
             "-fc", "x", "y", "z", "-tc", "y", "-st", "2", "-al", "WINDOWAD", "-lb", "12",
             "-ae", "MIN_COV_DET", "-pt", "BATCH", "-sc", "IID", "-dt", "STATS",
             "-output_df", "o.json", "-n", "2", "-ob", "5", "-tf", "%Y")
    (kw,) = job
    assert kw["execution_mode"] is sor.AnomalyExecutionModeType.STREAM
    assert kw["train_test_split_ratio"] == 0.8
    assert kw["feature_columns"] == ["x", "y", "z"] and kw["target_columns"] == ["y"]
    assert kw["scoring_threshold"] == 2.0 and type(kw["scoring_threshold"]) is float
    assert kw["algorithm_type"] is sor.AnomalyAlgorithmType.WINDOWAD
    assert kw["lookback_win"] == 12
    assert kw["anomaly_estimator"] is sor.WindowADAlgorithmType.MIN_COV_DET
    assert kw["prediction_type"] is sor.AnomalyScoringPredictionType.BATCH
    assert kw["scoring_method"] is sor.AnomalyScoringAlgorithmType.IID
    assert kw["dag_type"] is sor.TSPDAGType.STATS
    assert (kw["dataName"], kw["outputdataName"], kw["num_estimators"],
            kw["observation_window"], kw["time_format"]) == ("d.csv", "o.json", 2, 5, "%Y")


@pytest.mark.parametrize("argv", [
    ["-em", "stream"], ["-em", "Stream"], ["-al", "RELATIONSHIPAD"], ["-al", "RECONSTRUCTAD"],
    ["-fc"], ["-et", "grid"], ["-n", "two"], ["-lb", "soon"], ["--unknown", "1"],
])
def test_main_rejects_bad_options(monkeypatch, capsys, job, argv):
    with pytest.raises(SystemExit) as info:
        run_main(monkeypatch, *argv)
    assert info.value.code == 2
    assert job == []
    captured = capsys.readouterr()
    assert captured.out == "" and "error:" in captured.err


@pytest.mark.parametrize("argv, option", [
    (["-em", "STREAM", "-sp", "1.5"], "-sp/--train_test_split_ratio"),
    (["-em", "STREAM", "--train_test_split_ratio", "0"], "-sp/--train_test_split_ratio"),
    (["-em", "STREAM", "-sp", "-3"], "-sp/--train_test_split_ratio"),
    (["-em", "STREAM", "-sp", "nan"], "-sp/--train_test_split_ratio"),
    (["-st", "nan"], "-st/--scoring_threshold"),
])
def test_main_refuses_numbers_the_job_cannot_take_by_option(monkeypatch, capsys, job, argv,
                                                            option):
    with pytest.raises(SystemExit) as info:
        run_main(monkeypatch, *argv)
    assert info.value.code == 2
    assert job == []
    captured = capsys.readouterr()
    assert captured.out == ""
    (line,) = [line for line in captured.err.splitlines() if "error:" in line]
    assert f"error: argument {option}: " in line and "not accepted: it takes " in line
    assert "test_size" not in captured.err


@pytest.mark.parametrize("argv, keyword, value", [
    (["-em", "STREAM", "-sp", "30"], "train_test_split_ratio", 30.0),  # a number of rows
    (["-em", "BATCH", "-sp", "1.5"], "train_test_split_ratio", 1.5),  # batch jobs read none
    (["-st", "inf"], "scoring_threshold", math.inf),
])
def test_main_passes_numbers_the_job_takes(monkeypatch, job, argv, keyword, value):
    run_main(monkeypatch, *argv)
    (kw,) = job
    assert kw[keyword] == value


def test_main_help(monkeypatch, capsys, job):
    with pytest.raises(SystemExit) as info:
        run_main(monkeypatch, "--help")
    assert info.value.code == 0
    text = " ".join(capsys.readouterr().out.split())
    for help_text in ["Name or full path of time series datafile",
                      "Run in 'BATCH','STREAM' or '...' mode",
                      "Type of algorithm to use among [DEEPAD, WINDOWAD]",
                      'Prediction type to use among ["TRAINING", "RECENT", "BATCH", "SLIDING"]']:
        assert help_text in text


def test_lookback_option_is_converted_once_when_absent(monkeypatch, job):
    seen = []

    def convert(text):
        seen.append(text)
        return text

    monkeypatch.setattr(sor, "lookback_win_type", convert)
    run_main(monkeypatch)
    assert seen == ["auto"]


@pytest.mark.parametrize("result, status", [
    ({"error": "provide valid data path"}, 1),
    ({"run_time": "0.1", "result": []}, 0),
])
def test_program_prints_the_total_time_and_returns_the_exit_status(monkeypatch, capsys, result,
                                                                   status):
    times = iter([100.0, 112.9])
    monkeypatch.setattr(sor, "time", types.SimpleNamespace(time=lambda: next(times)))
    monkeypatch.setattr(sor, "series_outlier_runner", lambda **kwargs: result)
    monkeypatch.setattr(sys, "argv", ["series-outlier-runner"])
    try:
        assert sor.run_as_program() == status
    finally:
        # Deleted outright: monkeypatch would put the program's start time back on the module
        # when the test ends, where an imported module has none.
        vars(sor).pop("start_time", None)
    out = capsys.readouterr().out
    assert f"results: {result}\n" in out
    assert out.endswith("num cpus: %d\n\n\n== DONE with TOTAL TIME: 12 seconds\n"
                        % __import__("multiprocessing").cpu_count())


def installed_program():
    program = pathlib.Path(sys.executable).parent / "series-outlier-runner"
    if not program.exists():
        pytest.skip("the series-outlier-runner script is not installed beside this interpreter")
    return str(program)


@pytest.mark.parametrize("argv, status, error", [
    (["-df", "missing.csv"], 1, "provide valid data path"),
    (["-df", "input.parquet"], 1, "provide a csv or a json file path"),
    (["-df", str(SAMPLE), "-fc", "sensor_1", "-tc", "sensor_1", "-ob", "100"], 1,
     "Provided observation window size is too large"),
    (["-df", str(SAMPLE), "-fc", "sensor_1", "sensor_2", "-tc", "sensor_1", "-al", "WINDOWAD",
      "-lb", "6", "-pt", "BATCH"], 0, None),
])
def test_installed_program_exits_with_1_for_a_failed_job(tmp_path, argv, status, error):
    proc = subprocess.run([installed_program(), *argv], capture_output=True, text=True,
                          timeout=300, cwd=tmp_path)
    assert proc.returncode == status, proc.stdout[-2000:] + proc.stderr[-2000:]
    lines = proc.stdout.splitlines()
    assert lines[1].startswith("results: {'")
    assert (error is None) == ("'error':" not in lines[1])
    assert error is None or error in lines[1]
    assert lines[-1].startswith("== DONE with TOTAL TIME: ")


@pytest.mark.parametrize("argv", [
    ["-em", "stream"], ["-em", "STREAM", "-sp", "1.5"], ["-st", "nan"],
])
def test_option_errors_still_exit_with_2(tmp_path, argv):
    proc = subprocess.run([installed_program(), *argv], capture_output=True, text=True,
                          timeout=120, cwd=tmp_path)
    assert proc.returncode == 2 and "error:" in proc.stderr
    assert proc.stdout == ""  # refused before the job runs


def long_name(folder):
    return "x" * 245 + ".json"


def new_file(folder):
    return "out.json"


def program_writing(output):
    """The installed program's command line for a short job on the sample table written to
    `output`."""
    return [installed_program(), "-df", str(SAMPLE), "-fc", "sensor_1", "sensor_2", "-tc",
            "sensor_1", "-al", "WINDOWAD", "-lb", "6", "-pt", "BATCH", "-output_df", str(output)]


@pytest.mark.parametrize("make_output, status, mode", [
    (long_name, 0, 0o644),
    (new_file, 0, 0o644),
    (write_protected_file, 1, 0o444),
    (file_in_read_only_folder, 0, 0o644),
])
def test_program_writes_its_output_as_an_ordinary_user(tmp_path, unprivileged, make_output,
                                                       status, mode):
    name = make_output(tmp_path)
    path = tmp_path / name
    argv = program_writing(name)
    try:
        proc = unprivileged(["sh", "-c", 'umask 022 && exec "$@"', "sh", *argv], cwd=tmp_path,
                            timeout=300)
        listing = files_in(path.parent)
    finally:
        path.parent.chmod(0o755)
    assert proc.returncode == status, proc.stdout[-2000:] + proc.stderr[-2000:]
    assert listing == [name.split(os.sep)[-1]]
    assert stat.S_IMODE(path.stat().st_mode) == mode
    if status == 0:
        assert "lookback_window" in json.loads(path.read_text())
    else:
        assert path.read_text() == '{"earlier": "result"}'
        assert f"PermissionError: [Errno 13] Permission denied: '{name}'" in proc.stderr


@pytest.mark.parametrize("make_output", KEPT_ATTRIBUTES)
def test_program_keeps_the_outputs_access_list_and_attributes(tmp_path, unprivileged,
                                                              access_lists, make_output):
    path = make_output(tmp_path)
    before = (attributes(path), permission_bits(path))
    proc = unprivileged(program_writing(path), cwd=tmp_path, timeout=300)
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-2000:]
    assert "lookback_window" in json.loads(path.read_text())
    assert (attributes(path), permission_bits(path)) == before
    assert files_in(path.parent) == ["out.json"]


# ---------------------------------------------------------------------------------------------
# Time stamps of the results


def monthly_co2():
    """Mauna Loa CO2 as monthly means, stamped at midnight of each month's first day."""
    sm = pytest.importorskip("statsmodels.datasets")
    weekly = sm.co2.load_pandas().data["co2"].interpolate()
    monthly = weekly.resample("MS").mean().dropna()
    return pd.DataFrame({"Time": monthly.index.strftime("%Y-%m-%d %H:%M:%S"),
                         "co2": monthly.to_numpy()})


@pytest.mark.parametrize("algorithm, estimator", [
    (sor.AnomalyAlgorithmType.WINDOWAD, sor.WindowADAlgorithmType.ISOLATION_FOREST),
    (sor.AnomalyAlgorithmType.RELATIONSHIPAD, sor.RelationshipADAlgorithmType.GMM_L1),
])
def test_result_time_stamps_keep_the_callers_midnight_text(algorithm, estimator):
    data = monthly_co2()
    assert data["Time"].iloc[0] == "1958-03-01 00:00:00"
    result = sor.series_outlier_runner(
        data.copy(), execution_mode=sor.AnomalyExecutionModeType.BATCH, feature_columns=["co2"],
        target_columns=["co2"], time_column="Time", algorithm_type=algorithm, lookback_win=4,
        scoring_method=sor.AnomalyScoringAlgorithmType.IID,
        prediction_type=sor.AnomalyScoringPredictionType.BATCH, anomaly_estimator=estimator)
    assert "error" not in result, result.get("error")
    stamps = [entry["timestamp"] for entry in result["result"]]
    assert len(stamps) > 400
    assert set(stamps) <= set(data["Time"])
    assert stamps == sorted(stamps)


def job_stamps(data, time_format):
    result = sor.series_outlier_runner(
        data, execution_mode=sor.AnomalyExecutionModeType.BATCH, feature_columns=["sensor_1"],
        target_columns=["sensor_1"], time_column="Time", time_format=time_format,
        algorithm_type=sor.AnomalyAlgorithmType.WINDOWAD, lookback_win=4,
        scoring_method=sor.AnomalyScoringAlgorithmType.IID,
        prediction_type=sor.AnomalyScoringPredictionType.BATCH)
    assert "error" not in result, result.get("error")
    return [entry["timestamp"] for entry in result["result"]]


@pytest.mark.parametrize("time_format, times, dropped", [
    ("%d/%m/%Y %H:%M", pd.date_range("2024-03-01", periods=300, freq="5min"), []),
    # A few missing rows: the table is resampled, and the stamps of the new rows are written in
    # the same format.
    ("%d/%m/%Y %H:%M", pd.date_range("2024-03-01", periods=300, freq="5min"), [50, 120, 121]),
    ("%Y-%m-%d %H:%M:%S%z", pd.date_range("2024-01-10", periods=300, freq="h",
                                          tz="Europe/Paris"), []),
    ("%Y-%m-%d", pd.date_range("1958-03-01", periods=300, freq="D"), []),
])
def test_result_time_stamps_are_written_in_the_jobs_time_format(time_format, times, dropped):
    i = np.arange(len(times), dtype=float)
    data = pd.DataFrame({"Time": times.strftime(time_format), "sensor_1": np.sin(i / 6.0)})
    stamps = job_stamps(data.drop(index=dropped), time_format)
    assert len(stamps) > 250
    assert stamps == list(data["Time"][-len(stamps):])


def test_date_only_stamps_come_back_from_the_program_as_given(tmp_path):
    data = pd.read_csv(SAMPLE)
    data["Time"] = pd.date_range("1958-03-01", periods=len(data), freq="D").strftime("%Y-%m-%d")
    data.to_csv(tmp_path / "daily.csv", index=False)
    proc = subprocess.run(
        [installed_program(), "-df", "daily.csv", "-tf", "%Y-%m-%d", "-fc", "sensor_1",
         "sensor_2", "-tc", "sensor_1", "-al", "WINDOWAD", "-lb", "6", "-pt", "BATCH",
         "-output_df", "result.json"],
        capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-2000:]
    stamps = [e["timestamp"] for e in json.loads((tmp_path / "result.json").read_text())["result"]]
    assert len(stamps) > 400
    assert stamps == list(data["Time"][-len(stamps):])


# ---------------------------------------------------------------------------------------------
# Output names that are not texts


@pytest.mark.parametrize("name", [pathlib.Path("result.json"), b"result.json"],
                         ids=["path-object", "bytes"])
def test_output_name_is_taken_as_open_takes_it(tmp_path, monkeypatch, wrapper, name):
    monkeypatch.chdir(tmp_path)
    out = sor.series_outlier_runner(table(), outputdataName=name)
    assert out is wrapper.result
    assert json.loads((tmp_path / "result.json").read_text()) == out


class GivesNoPath:
    """A path object whose __fspath__ gives `value`, or raises it when it is an exception."""

    def __init__(self, value):
        self.value = value

    def __fspath__(self):
        if isinstance(self.value, Exception):
            raise self.value
        return self.value


@pytest.mark.parametrize("name", [
    42, ["result.json"], None,
    GivesNoPath(3), GivesNoPath(None), GivesNoPath(RuntimeError("no path today")),
    "\ud800.json",  # a text the file system's encoding cannot give
], ids=["int", "list", "None", "fspath-int", "fspath-None", "fspath-raises", "unencodable"])
def test_output_name_that_is_not_a_path_is_refused_before_the_job(tmp_path, monkeypatch, wrapper,
                                                                  name):
    monkeypatch.chdir(tmp_path)
    out = sor.series_outlier_runner(table(), outputdataName=name)
    assert out == {"error": f"Provided output name {name!r} is not accepted: outputdataName takes "
                            "a path, such as 'result.json', or '' for no output file."}
    assert wrapper.calls == [] and list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("name, cut", [
    ("a\x00b.json", "a"),
    (b"e\x00f.json", "e"),
    (pathlib.Path("p\x00q.json"), "p"),
    (GivesNoPath("s\x00t.json"), "s"),
    (GivesNoPath(b"u\x00v.json"), "u"),
], ids=["text", "bytes", "pathlib", "fspath-text", "fspath-bytes"])
def test_output_name_with_a_nul_byte_is_refused_and_the_file_at_the_cut_name_kept(
        tmp_path, monkeypatch, wrapper, name, cut):
    # The system reads a name up to its first NUL byte: the job must not write the file there.
    monkeypatch.chdir(tmp_path)
    (tmp_path / cut).write_text("kept")
    out = sor.series_outlier_runner(table(), outputdataName=name)
    assert out == {"error": f"Provided output name {name!r} is not accepted: outputdataName takes "
                            "a path, such as 'result.json', or '' for no output file."}
    assert wrapper.calls == []
    assert [p.name for p in tmp_path.iterdir()] == [cut]
    assert (tmp_path / cut).read_text() == "kept"


# ---------------------------------------------------------------------------------------------
# A split that leaves too few training rows


def test_program_names_the_split_option_that_leaves_too_few_training_rows(tmp_path):
    i = np.arange(300, dtype=float)
    pd.DataFrame({"Time": pd.date_range("2024-02-01", periods=300, freq="1min").strftime(
        "%Y-%m-%d %H:%M:%S"), "a": np.sin(i / 4.0), "b": np.cos(i / 9.0)}).to_csv(
            tmp_path / "ok.csv", index=False)
    proc = subprocess.run(
        [installed_program(), "-df", "ok.csv", "-em", "STREAM", "-sp", "299", "-pt", "BATCH",
         "-al", "WINDOWAD", "-tmc", "Time", "-fc", "a", "b", "-tc", "a"],
        capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert proc.returncode == 1, proc.stdout[-2000:] + proc.stderr[-2000:]
    results = proc.stdout.splitlines()[1]
    assert "'error': 'Provided train-test split ratio 299.0 leaves 1 training row of the 300" in (
        results)
    assert "train_test_split_ratio (-sp on the command line) takes " in results
