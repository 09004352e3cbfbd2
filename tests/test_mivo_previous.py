"""Operator module tessil_ts_libs.mivo.previous: the previous-value imputer as an operator."""
import math
import subprocess
import sys

import jsonschema
import numpy as np
import pandas as pd
import pytest

from tessil_ts_libs.mivo import previous as mod
from tessil_ts_libs.transforms import imputers

INDENT = " " * 16


def test_operator_and_wrapped_class():
    assert mod.model_to_be_wrapped is imputers.previous
    assert mod.previous is not mod.model_to_be_wrapped
    assert mod.previous.impl is imputers.previous
    assert mod.np is np


def test_hyperparameter_schema():
    props = mod._hyperparams_schema["allOf"][0]["properties"]
    assert list(props) == ["append_tranform", "ts_icol_loc", "ts_ocol_loc",
                           "missing_val_identifier", "default_value"]
    assert [list(p) for p in props.values()] == [
        ["description", "type", "default"],
        ["description", "anyOf", "default"],
        ["description", "type", "default"],
        ["description", "mivoType", "default"],
        ["description", "type", "default"],
    ]
    assert props["append_tranform"]["type"] == "boolean"
    assert props["append_tranform"]["default"] is False
    assert props["ts_icol_loc"]["anyOf"] == [{"type": "array", "items": {"type": "integer"}},
                                             {"enum": [-1]}]
    assert props["ts_icol_loc"]["default"] == -1 and props["ts_ocol_loc"]["default"] == -1
    assert props["missing_val_identifier"] == {
        "description": "Missing value to be imputed.", "mivoType": "Any",
        "default": props["missing_val_identifier"]["default"]}
    nan_default = props["missing_val_identifier"]["default"]
    assert isinstance(nan_default, float) and math.isnan(nan_default)
    default_value = props["default_value"]
    assert default_value["type"] == "number"
    assert default_value["default"] == 0 and type(default_value["default"]) is int


def test_description_texts():
    props = mod._hyperparams_schema["allOf"][0]["properties"]
    append = props["append_tranform"]["description"].split("\n")
    assert len(append) == 16
    indented = [i for i, line in enumerate(append, 1) if line.startswith(INDENT)]
    assert indented == [3, 4, 5, 6, 7, 8, 9, 10, 13, 14, 15, 16]
    assert append[0] == ("When set to True applies transformation on the last column and "
                         "appends all")
    assert append[9] == INDENT + "timestamp, transformed_col_b, col_a, col_b"
    assert append[10] == ("If append_tranform is set to False, on transformed column along with "
                          "timestamp will be returned and original columns")
    assert append[15] == INDENT + "timestamp, transformed_col_a"
    icol = props["ts_icol_loc"]["description"].split("\n")
    assert len(icol) == 4 and icol[3] == (
        "time series. With ts_icol_loc=-1, the model will assume all the data is ordered and "
        "equally sampled.")
    ocol = props["ts_ocol_loc"]["description"].split("\n")
    assert len(ocol) == 4 and "includeded" in ocol[1]
    assert ocol[3] == "appended at 0 i.e., the first column in the output of the interpolator."
    assert props["default_value"]["description"] == (
        "This is the default value that will be used by interpolator in cases where it is "
        "needed,\ne.g., in case of fill interpolator it is filled with default_value.")
    for prop in props.values():
        assert not prop["description"].endswith("\n")


@pytest.mark.parametrize("schema, call, valid", [
    ("_input_fit_schema", {"X": [[1.0, 2.0]]}, True),
    ("_input_fit_schema", {"X": [1.0], "y": [0], "sample_weight": [1]}, True),
    ("_input_fit_schema", {"y": [0]}, False),
    ("_input_transform_schema", {"X": [[1.0, None]]}, True),
    ("_input_transform_schema", {"X": [[1.0]], "y": [0]}, False),
    ("_input_transform_schema", {"X": None}, False),
])
def test_method_schemas(schema, call, valid):
    assert jsonschema.Draft4Validator(getattr(mod, schema)).is_valid(call) is valid


def test_defaults_satisfy_the_schema():
    props = mod._hyperparams_schema["allOf"][0]["properties"]
    defaults = {k: v["default"] for k, v in props.items()}
    assert jsonschema.Draft4Validator(mod._hyperparams_schema).is_valid(defaults)
    assert not jsonschema.Draft4Validator(mod._hyperparams_schema).is_valid(
        {**defaults, "fill": 1})


def test_imputes_a_table_through_the_operator():
    frame = pd.DataFrame({"t": [1.0, 2.0, 3.0, 4.0], "v": [np.nan, 2.0, np.nan, 5.0]})
    trained = mod.previous(ts_icol_loc=[0], ts_ocol_loc=0, default_value=-1).fit(frame)
    np.testing.assert_array_equal(trained.transform(frame),
                                  [[1, -1], [2, 2], [3, 2], [4, 5]])
    with pytest.raises(ValueError, match="hyperparameter 'ts_icol_loc'"):
        mod.previous(ts_icol_loc="t")


def test_an_imputer_module_without_the_class_fails_the_import():
    code = """
import tessil_ts_libs.transforms.imputers as imputers
del imputers.previous
try:
    import tessil_ts_libs.mivo.previous
except ImportError as e:
    assert str(e).startswith(
        "cannot import name 'previous' from 'tessil_ts_libs.transforms.imputers' ("), e
    assert e.name == "tessil_ts_libs.transforms.imputers"
else:
    raise SystemExit("the import succeeded")
"""
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr + result.stdout
