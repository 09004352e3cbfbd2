import numpy as np
import pandas as pd
import pytest

from orlend_ts.blocks.augmentors.brenk_jitter import Jitter
from orlend_ts.blocks.augmentors.brenk_noise import Noise
from orlend_ts.blocks.augmentors.brenk_trend_outlier import TrendOutlier
from tessil_ts_libs.anomaly_detection.estimators.utils import orlend_ts_utils as mod
from tessil_ts_libs.anomaly_detection.estimators.utils.orlend_ts_utils import get_perturbed_data


@pytest.fixture
def spies(monkeypatch):
    made = []

    def spy(name):
        class Spy:
            def __init__(self, **kwargs):
                self.kwargs = kwargs
                made.append((name, kwargs))

            def fit(self, x):
                return self

            def transform(self, x):
                return (name, self.kwargs)

        monkeypatch.setattr(mod, name, Spy)

    for name in ("Jitter", "Noise", "TrendOutlier"):
        spy(name)
    return made


@pytest.mark.parametrize("args, seeds", [((), [5, 5, 5]), ((2, 10), [10, 10, 10, 11, 11, 11]),
                                         ((0,), []), ((-3,), [])])
def test_order_and_seeds(spies, args, seeds):
    out = get_perturbed_data("x", [0], [1], *args)
    assert [name for name, _ in out] == ["Jitter", "Noise", "TrendOutlier"] * (len(seeds) // 3)
    for (name, kwargs), seed in zip(out, seeds):
        key = "seed" if name == "Noise" else "random_state"
        assert kwargs == {"feature_columns": [0], "target_columns": [1], key: seed}


def test_argument_errors(spies):
    with pytest.raises(TypeError):
        get_perturbed_data("x", None, None, 1.5)
    with pytest.raises(TypeError):
        get_perturbed_data("x", None, None, 1, None)
    assert get_perturbed_data("x", None, None, 0, None) == []
    with pytest.raises(TypeError):
        get_perturbed_data("x", None)
    with pytest.raises(TypeError):
        get_perturbed_data("x", None, None, wrong=1)
    assert spies == []


@pytest.fixture(scope="module")
def table():
    rng = np.random.default_rng(0)
    return rng.normal(size=(200, 3)) * [1.0, 5.0, 0.1]


@pytest.mark.parametrize("cls, seed_key", [(Jitter, "random_state"), (Noise, "seed"),
                                           (TrendOutlier, "random_state")])
def test_augmentors_perturb_only_targets_repeatably(table, cls, seed_key):
    make = lambda s: cls(feature_columns=[0, 1, 2], target_columns=[1], **{seed_key: s})  # noqa: E731
    a = make(3).fit(table).transform(table)
    b = make(3).fit(table).transform(table)
    c = make(4).fit(table).transform(table)
    np.testing.assert_array_equal(a, b)
    assert not np.array_equal(a, c)
    np.testing.assert_array_equal(a[:, [0, 2]], table[:, [0, 2]])
    change = a[:, 1] - table[:, 1]
    assert np.abs(change).max() > 0.1 and np.abs(change).max() < 5 * 5.0 * 3
    assert table.shape == a.shape and a is not table


def test_augmentors_keep_frames_and_every_column_by_default(table):
    frame = pd.DataFrame(table, columns=["a", "b", "c"])
    out = Jitter(random_state=1).fit(frame).transform(frame)
    assert isinstance(out, pd.DataFrame) and list(out.columns) == ["a", "b", "c"]
    assert (out.values != table).all()
    np.testing.assert_array_equal(frame.values, table)


def test_augmentor_errors(table):
    with pytest.raises(ValueError, match="target_columns"):
        Jitter(target_columns=[7]).fit(table)
    with pytest.raises(ValueError):
        Noise(seed=1).fit(np.zeros(5))


def test_end_to_end(table):
    out = get_perturbed_data(table, [0, 1, 2], [0], repeatations=2, random_state=1)
    assert len(out) == 6
    again = get_perturbed_data(table, [0, 1, 2], [0], repeatations=2, random_state=1)
    for x, y in zip(out, again):
        np.testing.assert_array_equal(x, y)
    assert not np.array_equal(out[0], out[3])


@pytest.mark.parametrize("target", [[2**63], [2**64 + 1], [-2**63 - 1]])
def test_a_target_column_beyond_64_bits_is_named(table, target):
    with pytest.raises(ValueError, match=f"target_columns position {target[0]} is outside the 3"):
        get_perturbed_data(table, [0, 1, 2], target)
