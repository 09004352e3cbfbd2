"""Calculator name lists, parameter grids and the split-and-execute decorator."""
import functools
import inspect
import logging
import types

import numpy as np
import pandas as pd
import pytest

from tessil_ts_libs.deps.brenk.trait_builder.timeseries import episode_feature_extractor
from tessil_ts_libs.deps.brenk.trait_builder.timeseries import functions
from tessil_ts_libs.deps.brenk.utils import series_trait_kit as kit


# --- constants -----------------------------------------------------------------------------------

def test_group_lists():
    groups = [kit.EXPENSIVE_FEATURES, kit.ENTROPY_FEATUES, kit.CWT_FEATURES,
              kit.QUANTILE_FEATURES, kit.FFT_FEATURES, kit.STATISTICAL_FEATURES]
    assert [len(g) for g in groups] == [2, 3, 2, 3, 2, 52]
    assert len(set().union(*map(set, groups))) == 64
    assert kit.STATISTICAL_FEATURES[0] == "variance_larger_than_standard_deviation"
    assert kit.STATISTICAL_FEATURES[-1] == "agg_linear_trend"
    assert len(kit.AVOID_FUNC) == 11 and kit.AVOID_FUNC[-1] == "_roll"


def test_calculator_mapper_holds_plain_functions_outside_avoid_list():
    names = [name for name, _ in kit.extractors_list]
    assert names == sorted(names) and "_roll" in names
    assert list(kit.FEATURE_CALC_MAPPER) == [n for n in names if n not in kit.AVOID_FUNC]
    assert "_roll" not in kit.FEATURE_CALC_MAPPER and "abs_energy" in kit.FEATURE_CALC_MAPPER
    assert all(inspect.isfunction(f) for f in kit.FEATURE_CALC_MAPPER.values())
    assert "_Callable" not in kit.FEATURE_CALC_MAPPER


def test_feature_calc_mapper_takes_second_docstring_line():
    mapping = kit.get_feature_calc_mapper()
    assert set(mapping) == set(dir(functions)) and len(mapping) > len(kit.FEATURE_CALC_MAPPER)
    assert mapping["abs_energy"] == functions.abs_energy.__doc__.split("\n")[1]
    assert mapping["abs_energy"].startswith("    Returns the absolute energy")
    assert mapping["__name__"] == str.__doc__.split("\n")[1]
    assert kit.get_feature_calc_mapper() is not mapping


def test_feature_calc_mapper_docstring_edge_cases(monkeypatch):
    fake = types.ModuleType("fake", "Calculators.\nSecond line")
    del fake.__loader__, fake.__package__, fake.__spec__  # their docstrings are None
    fake.one_line = type("F", (), {"__doc__": "no line feed"})
    monkeypatch.setattr(kit, "functions", fake)
    mapping = kit.get_feature_calc_mapper()
    assert mapping == {"__doc__": str.__doc__.split("\n")[1], "__name__": mapping["__name__"],
                       "one_line": ""}
    fake.undocumented = type("G", (), {"__doc__": None})
    with pytest.raises(AttributeError, match="split"):
        kit.get_feature_calc_mapper()


# --- grids ---------------------------------------------------------------------------------------

def test_generate_param_grid_keeps_grid_order_and_objects(monkeypatch):
    full = episode_feature_extractor.ComprehensiveFCParameters()
    grid = kit.generate_param_grid(["quantile", "abs_energy", "no_such", "abs_energy"])
    assert list(grid) == [n for n in full if n in ("quantile", "abs_energy")]
    assert grid["abs_energy"] is None and grid["quantile"] == full["quantile"]
    assert kit.generate_param_grid({"nothing"}) == {}
    shared = [{"q": 0.5}]

    class Grid(dict):
        pass

    monkeypatch.setattr(episode_feature_extractor, "ComprehensiveFCParameters",
                        lambda: Grid(b=None, a=shared))
    got = kit.generate_param_grid(("a", "b"))
    assert list(got) == ["b", "a"] and got["a"] is shared


def test_breakdown_splits_lists_only():
    params = [{"q": 0.1}, {"q": 0.9}]
    grid = {"abs_energy": None, "quantile": params, "empty": [], "tup": ({"r": 1}, {"r": 2}),
            "num": 3}
    settings = kit.breakdown_tsfresh_params(grid)
    assert settings == [{"abs_energy": None}, {"quantile": [{"q": 0.1}]},
                        {"quantile": [{"q": 0.9}]}, {"tup": ({"r": 1}, {"r": 2})}, {"num": 3}]
    assert settings[1]["quantile"][0] is params[0] and settings[3]["tup"] is grid["tup"]
    assert kit.breakdown_tsfresh_params(fc_params={}) == []
    with pytest.raises(AttributeError):
        kit.breakdown_tsfresh_params(None)


# --- the decorator -------------------------------------------------------------------------------

class Extractor:
    """A feature-extraction object of the kind the decorator serves."""

    def __init__(self, tmp_path, grid, intermediate=True, fail=()):
        self.fc_params = grid
        self.intermediate_feature_extraction = intermediate
        self.result_file_name = str(tmp_path / "features.csv")
        self.time_file_name = str(tmp_path / "timing.csv")
        self.fail = fail
        self.calls = []

    @kit.split_params_and_execute
    def extract(self, data, scale=1.0, fc_params=None):
        """Computes the features of data."""
        self.calls.append(fc_params)
        name = next(iter(fc_params))
        if name in self.fail:
            raise RuntimeError(f"{name} failed")
        params = fc_params[name] or [{}]
        fn = getattr(functions, name)
        value = fn(data, **params[0]) * scale
        label = name + "".join(f"__{k}_{v}" for k, v in params[0].items())
        return pd.DataFrame({label: [value]})


GRID = {"mean": None, "quantile": [{"q": 0.5}], "maximum": None}


def test_wrapper_carries_the_method_identity():
    fn = Extractor.extract
    assert fn.__name__ == "extract" and fn.__doc__ == "Computes the features of data."
    assert fn.__qualname__ == "Extractor.extract" and fn.__module__ == __name__
    assert fn.__wrapped__.__name__ == "extract"


def test_direct_mode_passes_the_whole_grid_and_writes_nothing(tmp_path):
    ex = Extractor(tmp_path, {"mean": None}, intermediate=False)
    del ex.result_file_name, ex.time_file_name  # never read in this mode
    kwargs = {"fc_params": "ignored", "scale": 2.0}
    out = ex.extract(np.array([1.0, 3.0]), **kwargs)
    assert out.to_dict("list") == {"mean": [4.0]}
    assert ex.calls == [{"mean": None}] and kwargs["fc_params"] == "ignored"
    assert list(tmp_path.iterdir()) == []


def test_intermediate_mode_with_one_failing_setting(tmp_path, monkeypatch, caplog):
    writes = []
    original = pd.DataFrame.to_csv
    monkeypatch.setattr(pd.DataFrame, "to_csv",
                        lambda self, path: (writes.append(path), original(self, path))[1])
    ex = Extractor(tmp_path, GRID, fail=("quantile",))
    with caplog.at_level(logging.WARNING, logger=kit.__name__):
        out = ex.extract(np.array([1.0, 2.0, 6.0]), fc_params=None, scale=1.0)
    assert ex.calls == [{"mean": None}, {"quantile": [{"q": 0.5}]}, {"maximum": None}]
    assert out.columns.tolist() == ["mean", "maximum"] and out.iloc[0].tolist() == [3.0, 6.0]
    assert writes == [ex.result_file_name, ex.time_file_name] * 3
    assert "quantile failed" in caplog.text
    timing = pd.read_csv(ex.time_file_name, index_col=0)
    assert timing.columns.tolist() == ["param", "time", "num_features_added"]
    assert timing.index.tolist() == [0, 1, 2]
    assert timing["time"].iloc[1] == -1 and timing["time"].iloc[[0, 2]].ge(0).all()
    assert timing["num_features_added"].tolist() == [1, 0, 1]
    assert timing["param"].tolist() == [str(s) for s in kit.breakdown_tsfresh_params(GRID)]
    saved = pd.read_csv(ex.result_file_name, index_col=0)
    assert saved.columns.tolist() == ["mean", "maximum"]


def test_failing_first_setting_writes_nothing_until_a_table_exists(tmp_path):
    ex = Extractor(tmp_path, GRID, fail=("mean",))
    out = ex.extract(np.array([1.0, 2.0, 6.0]), fc_params={})
    assert out.columns.tolist() == ["quantile__q_0.5", "maximum"]
    timing = pd.read_csv(ex.time_file_name, index_col=0)
    assert timing["time"].iloc[0] == -1 and timing["num_features_added"].tolist() == [0, 1, 1]
    everything_fails = Extractor(tmp_path / "none", GRID, fail=tuple(GRID))
    assert everything_fails.extract(np.array([1.0]), fc_params=None) is None
    assert not (tmp_path / "none").exists()


def test_empty_grid_and_shared_column_names(tmp_path):
    ex = Extractor(tmp_path, {"mean": [], "other": []})
    assert ex.extract(np.array([1.0]), fc_params=None) is None and ex.calls == []
    assert list(tmp_path.iterdir()) == []
    twice = Extractor(tmp_path, {"quantile": [{"q": 0.5}, {"q": 0.5}]})
    out = twice.extract(np.array([1.0, 3.0]), fc_params=None)
    assert out.columns.tolist() == ["quantile__q_0.5", "quantile__q_0.5"]


@pytest.mark.parametrize("intermediate", [True, False])
def test_missing_fc_params_keyword_is_a_key_error(tmp_path, intermediate):
    ex = Extractor(tmp_path, GRID, intermediate=intermediate)
    with pytest.raises(KeyError, match="fc_params"):
        ex.extract(np.array([1.0]))
    assert ex.calls == [] and list(tmp_path.iterdir()) == []


def test_interrupts_are_not_swallowed(tmp_path):
    ex = Extractor(tmp_path, GRID)

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    wrapped = kit.split_params_and_execute(interrupted)
    with pytest.raises(KeyboardInterrupt):
        wrapped(ex, fc_params=None)
    with pytest.raises(IndexError):
        wrapped(fc_params=None)
