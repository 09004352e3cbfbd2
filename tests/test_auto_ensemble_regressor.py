import re
import time

import numpy as np
import pytest
from sklearn.base import BaseEstimator, RegressorMixin, is_regressor
from sklearn.dummy import DummyRegressor
from sklearn.linear_model import LinearRegression
from sklearn.preprocessing import MinMaxScaler

from catalogue_helpers import one_library_thread  # noqa: F401
from tessil_ts_libs.deps.brenk.auto.base_auto import BRENKAutoPipeline
from tessil_ts_libs.deps.brenk.regression.auto_ensemble_regressor import EnsembleRegressor
from tessil_ts_libs.deps.brenk.utils.fitgraph_catalog import get_multi_output_flat_dag
from tessil_ts_libs.deps.brenk.utils.no_op import NoOp


class Slow(RegressorMixin, BaseEstimator):
    def __init__(self, seconds=0.3):
        self.seconds = seconds

    def fit(self, X, y):
        time.sleep(self.seconds)
        self.mean_ = np.mean(y)
        return self

    def predict(self, X):
        return np.full(len(X), self.mean_)


class PerRow(RegressorMixin, BaseEstimator):
    """Sleeps in proportion to the rows it is fitted on, and logs their number."""

    fitted_rows = {}

    def __init__(self, name="slow", seconds_per_row=0.002):
        self.name = name
        self.seconds_per_row = seconds_per_row

    def fit(self, X, y):
        PerRow.fitted_rows.setdefault(self.name, []).append(len(X))
        time.sleep(self.seconds_per_row * len(X))
        self.mean_ = np.mean(y)
        return self

    def predict(self, X):
        return np.full(len(X), self.mean_)


class Broken(RegressorMixin, BaseEstimator):
    def fit(self, X, y):
        raise ValueError("cannot fit")


@pytest.fixture
def problem():
    rng = np.random.RandomState(0)
    X = rng.randn(100, 3)
    return X, X @ [1.0, -2.0, 0.5] + 0.01 * rng.randn(100)


def stages(*final):
    return [[("skip", NoOp()), ("minmax", MinMaxScaler())], list(final)]


def test_search_ranks_pipelines_and_averages_the_leaders(problem):
    X, y = problem
    model = EnsembleRegressor(stages=stages(("mean", DummyRegressor()),
                                            ("linear", LinearRegression())),
                              n_leaders_for_ensemble=2, total_execution_time=30)
    assert is_regressor(model) and isinstance(model, BRENKAutoPipeline)
    model.fit(X, y)
    assert [row["pipeline"] for row in model.leaderboard_] == [
        "skip -> mean", "skip -> linear", "minmax -> mean", "minmax -> linear"]
    assert model.n_pipelines_explored_ == model.n_pipelines_finished_ == 4
    assert model.leader_names_ == ["skip -> linear", "minmax -> linear"]
    np.testing.assert_allclose(model.predict(X[:5]), y[:5], atol=0.05)


def test_budgets_and_failures(problem):
    X, y = problem
    model = EnsembleRegressor(stages=[[("broken", Broken()), ("slow", Slow(0.6)),
                                       ("linear", LinearRegression()), ("mean", DummyRegressor())]],
                              total_execution_time=0.5, execution_time_per_pipeline=0.2)
    model.fit(X, y)
    statuses = [row["status"] for row in model.leaderboard_]
    # The total budget stops the search after the slow one; it is over its own budget but is
    # the only one that finished, so it leads.
    assert statuses == ["failed: cannot fit", "over budget"]
    assert np.isnan(model.leaderboard_[0]["score"])
    assert model.leader_names_ == ["slow"]
    with pytest.raises(RuntimeError, match="cannot fit"):
        EnsembleRegressor(stages=[[("broken", Broken())]]).fit(X, y)


@pytest.fixture
def long_problem():
    PerRow.fitted_rows.clear()
    rng = np.random.RandomState(0)
    X = rng.randn(1000, 3)
    return X, X @ [1.0, -2.0, 0.5] + 0.01 * rng.randn(1000)


def test_candidate_that_the_budget_cannot_hold_is_not_started(long_problem):
    # Trials on 64 and 128 rows foretell 4 s for the 800 search rows, against a 3 s budget: the
    # slow candidate is skipped without a fit on the search rows, and the search goes on.  The
    # budget leaves the quick candidates seconds to spare, for a machine busy with other work.
    X, y = long_problem
    model = EnsembleRegressor(stages=[[("linear", LinearRegression()),
                                       ("slow", PerRow(seconds_per_row=0.005)),
                                       ("mean", DummyRegressor())]],
                              total_execution_time=3, execution_time_per_pipeline=3).fit(X, y)
    statuses = [row["status"] for row in model.leaderboard_]
    assert statuses[0] == statuses[2] == "finished"
    # The trials' own time adds to what the sleeps foretell, more so on a busy machine.
    expected, left = map(float, re.fullmatch(r"skipped: expected ([\d.]+) s, ([\d.]+) s left",
                                             statuses[1]).groups())
    assert expected > left
    assert max(PerRow.fitted_rows["slow"]) < 800
    assert model.n_pipelines_explored_ == model.n_pipelines_finished_ == 2
    assert model.leader_names_ == ["linear"]


def test_quickest_skipped_candidate_still_gets_through(long_problem):
    # Nothing fits in the budget: the candidate foretold to be quickest is fitted after all,
    # and keeps its fit on the search rows, as refitting on all rows would not fit either.
    X, y = long_problem
    model = EnsembleRegressor(stages=[[("slower", PerRow("slower", 0.004)),
                                       ("slow", PerRow("slow", 0.002))]],
                              total_execution_time=0.3, execution_time_per_pipeline=5).fit(X, y)
    statuses = [row["status"] for row in model.leaderboard_]
    assert statuses[0].startswith("skipped") and statuses[1] == "finished"
    assert model.leader_names_ == ["slow"]
    assert max(PerRow.fitted_rows["slow"]) == 800 and max(PerRow.fitted_rows["slower"]) < 800
    np.testing.assert_allclose(model.predict(X[:3]), np.mean(y[:800]))


def test_multi_output_catalogue_with_one_or_two_targets(problem):
    X, y = problem
    for target in (y, np.column_stack([y, -y])):
        model = EnsembleRegressor(stages=get_multi_output_flat_dag(n_jobs=1),
                                  total_execution_time=30).fit(X, target)
        assert model.predict(X[:4]).shape == target[:4].shape
        np.testing.assert_allclose(model.predict(X[:4]), target[:4], atol=0.1)


def test_random_order_platform_tries_every_pipeline_once(problem):
    X, y = problem
    model = EnsembleRegressor(stages=stages(("mean", DummyRegressor()),
                                            ("linear", LinearRegression())),
                              execution_platform="spark_node_random_search",
                              total_execution_time=30).fit(X, y)
    names = [row["pipeline"] for row in model.leaderboard_]
    assert sorted(names) == sorted(set(names)) and len(names) == 4


@pytest.mark.parametrize("params, fit_args, message", [
    ({"stages": None}, None, "stages must be"),
    ({"stages": [[]]}, None, "stages must be"),
    ({"stages": [[("a", LinearRegression(), 1)]]}, None, "stages must be"),
    ({"total_execution_time": 0}, None, "total_execution_time must be"),
    ({"execution_time_per_pipeline": "1"}, None, "execution_time_per_pipeline must be"),
    ({"execution_platform": "cluster"}, None, "execution_platform must be"),
    ({"ensemble_type": "stacking"}, None, "ensemble_type must be 'voting'"),
    ({"n_leaders_for_ensemble": 0}, None, "n_leaders_for_ensemble must be"),
    ({}, (np.zeros((1, 3)), np.zeros(1)), "at least 2 rows"),
    ({}, (np.zeros((5, 3)), np.zeros(4)), "one value or one row"),
])
def test_bad_settings_and_data_are_value_errors(problem, params, fit_args, message):
    X, y = problem
    settings = {"stages": [[("linear", LinearRegression())]], **params}
    with pytest.raises(ValueError, match=message):
        EnsembleRegressor(**settings).fit(*(fit_args or (X, y)))


def test_predict_checks(problem):
    X, y = problem
    model = EnsembleRegressor(stages=[[("linear", LinearRegression())]])
    with pytest.raises(Exception, match="not fitted"):
        model.predict(X)
    model.fit(X, y)
    with pytest.raises(ValueError, match="fitted on 3 columns"):
        model.predict(X[:, :2])
