"""Shared by the catalogue tests: a walk over a catalogue's objects, one library thread for
small fits, and snippets run in a fresh interpreter with optional libraries hidden, faked or
broken (modules probe their optional libraries once, when first imported).
"""
import json
import os
import subprocess
import sys
import textwrap

import pytest
from sklearn.base import BaseEstimator
from threadpoolctl import threadpool_limits


def step_names(catalogue):
    return [[name for name, _ in stage] for stage in catalogue]


def estimators(catalogue):
    """Every estimator object of a catalogue, inner ones included."""
    found = []

    def walk(est):
        found.append(est)
        for value in est.get_params(deep=False).values():
            if isinstance(value, BaseEstimator):
                walk(value)

    for stage in catalogue:
        for _, est in stage:
            walk(est)
    return found


def containers(catalogue):
    """The lists and tuples of a catalogue."""
    return [catalogue] + list(catalogue) + [s for stage in catalogue for s in stage]


def shares_nothing(first, second):
    return (not {id(o) for o in containers(first)} & {id(o) for o in containers(second)}
            and not {id(o) for o in estimators(first)} & {id(o) for o in estimators(second)})


@pytest.fixture(autouse=True)
def one_library_thread():
    """Small fits on one library thread: spinning thread pools (xgboost's OpenMP above all) can
    slow them down by orders of magnitude on a busy machine."""
    with threadpool_limits(limits=1):
        yield

_PRELUDE = '''
import importlib.abc, json, logging, sys, types
import numpy as np
from sklearn.base import BaseEstimator, RegressorMixin

logging.basicConfig(level=logging.DEBUG, stream=sys.stderr,
                    format="LOG|%(levelname)s|%(name)s|%(message)s|%(exc_info)s")

class _Broken(importlib.abc.MetaPathFinder):
    def __init__(self, names):
        self.names = names
    def find_spec(self, name, path, target=None):
        if name.split(".")[0] in self.names:
            raise RuntimeError("cannot load " + name)
        return None

class FakeBoostedRegressor(RegressorMixin, BaseEstimator):
    """Stands for a missing gradient-boosting library: predicts the training mean."""
    def __init__(self, random_state=None):
        self.random_state = random_state
    def fit(self, X, y):
        self.mean_ = float(np.mean(y))
        return self
    def predict(self, X):
        return np.full(len(X), self.mean_)

class FakeNetwork(RegressorMixin, BaseEstimator):
    def __init__(self, input_dimension=None, output_dimension=None, verbose=None):
        self.input_dimension = input_dimension
        self.output_dimension = output_dimension
        self.verbose = verbose

NETWORKS = ["DeepCNNRegressor", "DeepDNNRegressor", "DeepLSTMRegressor", "DNNRegressor",
            "SeriesNetRegressor", "SimpleCNNRegressor", "SimpleLSTMRegressor",
            "WaveNetRegressor"]

def fake(name):
    if name == "lightgbm":
        mod = types.ModuleType("lightgbm")
        mod.LGBMRegressor = FakeBoostedRegressor
        sys.modules["lightgbm"] = mod
    elif name == "tensorflow":
        sys.modules["tensorflow"] = types.ModuleType("tensorflow")
        nets = types.ModuleType("tessil_ts_libs.deps.brenk.deep_learning.regressor")
        for net in NETWORKS:
            setattr(nets, net, type(net, (FakeNetwork,), {}))
        sys.modules[nets.__name__] = nets
    elif name == "xgboost":
        mod = types.ModuleType("xgboost")
        mod.XGBRegressor = FakeBoostedRegressor
        sys.modules["xgboost"] = mod

for name in HIDE:
    sys.modules[name] = None
for name in FAKE:
    fake(name)
if BROKEN:
    sys.meta_path.insert(0, _Broken(BROKEN))
'''


def run(code, hide=(), fake=(), broken=()):
    """Runs `code`, which sets `result` (JSON-ready); returns (result or None, error text, logs).

    The error text is "<ExceptionType>: <message>" when the code raised, else "".
    """
    setup = f"HIDE = {list(hide)!r}\nFAKE = {list(fake)!r}\nBROKEN = {list(broken)!r}\n"
    body = textwrap.indent(textwrap.dedent(code), "    ")
    script = (setup + _PRELUDE + "result = None\ntry:\n" + body +
              "\n    print('RESULT|' + json.dumps(result))\n"
              "except Exception as exc:\n"
              "    print('ERROR|' + type(exc).__name__ + ': ' + str(exc))\n")
    env = dict(os.environ, OMP_NUM_THREADS="1", TF_CPP_MIN_LOG_LEVEL="3")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=300, env=env)
    lines = done.stdout.splitlines()
    result, error = None, ""
    for line in lines:
        if line.startswith("RESULT|"):
            result = json.loads(line[len("RESULT|"):])
        elif line.startswith("ERROR|"):
            error = line[len("ERROR|"):]
    if result is None and not error:
        raise AssertionError("child interpreter failed:\n" + done.stderr[-3000:])
    logs = [line for line in done.stderr.splitlines() if line.startswith("LOG|")]
    return result, error, logs
