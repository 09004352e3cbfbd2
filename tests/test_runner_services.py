"""Enumerations, option conversions and column checks used by the anomaly-detection run driver."""
import argparse
import pickle

import pytest

from tessil_ts_libs.deps.brenk.time_series.utils import types as T
from tessil_ts_libs.deps.brenk.utils.data_utils import is_present

ENUM_MEMBERS = {
    "AnomalyExecutionModeType": ["STREAM", "BATCH"],
    "AnomalyAlgorithmType": ["DEEPAD", "PREDAD", "WINDOWAD", "RELATIONSHIPAD", "RECONSTRUCTAD"],
    "TSPDAGType": ["BENCHMARK_ML", "EXT_ML", "STATS", "DL", "TS_DL"],
    "AnomalyScoringAlgorithmType": [
        "CHISQUARE", "IID", "QSCORE", "SLIDING_WINDOW", "ADAPTIVE_SLIDING_WINDOW",
        "CONTEXTUAL_ANOMALY",
    ],
    "AnomalyScoringPredictionType": ["TRAINING", "RECENT", "BATCH", "SLIDING"],
    "WindowADAlgorithmType": [
        "ISOLATION_FOREST", "NEAREST_NEIGHBOR", "ELLIPTIC_ENVELOPE", "MIN_COV_DET",
        "ANOMALY_ENSEMBLER",
    ],
    "RelationshipADAlgorithmType": ["GMM_L1"],
    "ReconstructADAlgorithmType": ["DNN_AE", "CNN"],
}

ACTIONS = [
    ("AnomalyExecutionModeAction", "AnomalyExecutionModeType"),
    ("AnomalyAlgoAction", "AnomalyAlgorithmType"),
    ("DagAction", "TSPDAGType"),
    ("AnomalyScoringAlgoAction", "AnomalyScoringAlgorithmType"),
    ("PredTypeAction", "AnomalyScoringPredictionType"),
    ("AnomalyEstimatorAction", "WindowADAlgorithmType"),
]


@pytest.mark.parametrize("enum_name,names", ENUM_MEMBERS.items())
def test_enumeration_members(enum_name, names):
    enum = getattr(T, enum_name)
    assert [m.name for m in enum] == names
    values = [m.value for m in enum]
    assert len(set(values)) == len(values)
    for member in enum:
        assert member == enum[member.name]
        assert pickle.loads(pickle.dumps(member)) is member
    if len(names) > 1:
        assert enum[names[0]] != enum[names[1]]


def test_execution_mode_values_are_the_split_names():
    assert T.AnomalyExecutionModeType.STREAM.value == "Stream"
    assert T.AnomalyExecutionModeType.BATCH.value == "Batch"


def test_members_of_different_enumerations_differ():
    assert T.AnomalyScoringPredictionType.BATCH != T.AnomalyExecutionModeType.BATCH


@pytest.mark.parametrize("action_name,enum_name", ACTIONS)
def test_action_stores_member_by_name(action_name, enum_name):
    enum = getattr(T, enum_name)
    choices = [m.name for m in enum]
    parser = argparse.ArgumentParser()
    parser.add_argument("-o", "--opt", default=enum[choices[0]],
                        action=getattr(T, action_name), choices=choices, help="h")
    assert issubclass(getattr(T, action_name), argparse.Action)
    assert parser.parse_args([]).opt is enum[choices[0]]
    assert parser.parse_args(["-o", choices[-1]]).opt is enum[choices[-1]]
    assert parser.parse_args(["--opt", choices[-1]]).opt is enum[choices[-1]]


def test_action_rejects_choice_outside_list(capsys):
    parser = argparse.ArgumentParser()
    parser.add_argument("-em", "--execution_mode", default=T.AnomalyExecutionModeType.BATCH,
                        action=T.AnomalyExecutionModeAction, choices=["STREAM", "BATCH"],
                        help="h")
    with pytest.raises(SystemExit) as info:
        parser.parse_args(["-em", "Stream"])
    assert info.value.code == 2


def test_action_without_choices_reports_unknown_name():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", action=T.AnomalyExecutionModeAction)
    with pytest.raises(SystemExit) as info:
        parser.parse_args(["--mode", "SIDEWAYS"])
    assert info.value.code == 2
    assert parser.parse_args(["--mode", "BATCH"]).mode is T.AnomalyExecutionModeType.BATCH


@pytest.mark.parametrize("text,expected", [
    ("auto", "auto"), ("AUTO", "auto"), ("none", None), (None, None), ("12", 12), (" 7 ", 7),
    ("0", 0), ("-3", -3), (5, 5), (4.0, 4),
])
def test_lookback_win_type_accepts(text, expected):
    assert T.lookback_win_type(text) == expected


@pytest.mark.parametrize("text", ["2.5", "abc", "", 2.5, float("nan"), True, [3]])
def test_lookback_win_type_rejects(text):
    with pytest.raises((ValueError, TypeError, argparse.ArgumentTypeError)):
        T.lookback_win_type(text)


def test_lookback_option_default_goes_through_conversion(capsys):
    parser = argparse.ArgumentParser()
    parser.add_argument("-lb", "--lookback_win", type=T.lookback_win_type, default="auto")
    assert parser.parse_args([]).lookback_win == "auto"
    assert parser.parse_args(["-lb", "9"]).lookback_win == 9
    with pytest.raises(SystemExit) as info:
        parser.parse_args(["-lb", "nine"])
    assert info.value.code == 2
    assert "--lookback_win" in capsys.readouterr().err


@pytest.mark.parametrize("wanted,expected", [
    ("a", True), ("z", False), (["a", "b"], True), (["a", "z"], False), ([], True),
    (None, False), ([None], False), (("b",), True), ([["a"]], False), (0, False),
])
def test_is_present(wanted, expected):
    assert bool(is_present(["a", "b", "c"], wanted)) is expected


def test_is_present_with_non_text_column_names():
    assert is_present([0, 1, "t"], [0, "t"])
    assert not is_present([0, 1], ["0"])
