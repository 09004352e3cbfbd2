import pickle

import pytest

from tessil_ts_libs.deps.brenk.utils import brenk_exceptions as be

PASSTHROUGH = [
    (be.InputDataParamMissingException, "param_names"),
    (be.InputDataParamBlankException, "param_names"),
    (be.IncorrectValueException, "message"),
]


def test_module_and_class_identity():
    assert be.__doc__ == "\nModule contains BRENK specific Exceptions\n"
    names = ["MissingParameterException", "InputDataParamMissingException",
             "InputDataParamBlankException", "IncorrectValueException"]
    for name in names:
        cls = getattr(be, name)
        assert cls.__bases__ == (Exception,)
        assert cls.__module__ == "tessil_ts_libs.deps.brenk.utils.brenk_exceptions"
        assert cls.__qualname__ == name
    assert be.MissingParameterException.__doc__ == (
        "\n    Exception class for missing parameter exception\n")
    assert be.IncorrectValueException.__doc__ == "Exception class for incorrect value"


@pytest.mark.parametrize("value, text", [("alpha", "alpha"), (None, "None"), (3, "3")])
def test_missing_parameter_formats_message(value, text):
    exc = be.MissingParameterException(value)
    expected = f"Parameter {text} is missing in the function call"
    assert str(exc) == expected
    assert exc.args == (expected,)
    assert be.MissingParameterException(param_name=value).args == (expected,)


def test_missing_parameter_pickle_keeps_message():
    exc = be.MissingParameterException("alpha")
    back = pickle.loads(pickle.dumps(exc))
    assert type(back) is be.MissingParameterException
    assert back.args == exc.args
    assert str(back) == "Parameter alpha is missing in the function call"


@pytest.mark.parametrize("cls, argname", PASSTHROUGH)
def test_passthrough_keeps_the_very_object(cls, argname):
    names = ["a", "b"]
    exc = cls(names)
    assert exc.args[0] is names and len(exc.args) == 1
    assert str(exc) == "['a', 'b']"
    assert cls(**{argname: "x"}).args == ("x",)
    assert pickle.loads(pickle.dumps(cls("x"))).args == ("x",)


def test_empty_message_and_catching():
    assert str(be.IncorrectValueException("")) == ""
    with pytest.raises(be.InputDataParamBlankException):
        try:
            raise be.InputDataParamBlankException(["x"])
        except be.InputDataParamMissingException:  # unrelated class: must not catch
            pytest.fail("caught by an unrelated class")
    for cls in (be.MissingParameterException,) + tuple(c for c, _ in PASSTHROUGH):
        with pytest.raises(Exception):
            raise cls("x")


@pytest.mark.parametrize("cls", [be.MissingParameterException, be.IncorrectValueException])
def test_wrong_argument_count_is_type_error(cls):
    with pytest.raises(TypeError, match="missing 1 required positional argument"):
        cls()
    with pytest.raises(TypeError, match="positional arguments but 3 were given"):
        cls("a", "b")
