import datetime as dt
import importlib
import inspect
import sys
import types
import typing

import pytest

from halvora.utils import valuecast
from halvora.utils.valuecast import ValueCast as V

FAIL = (False, None)
NAN = float("nan")


def test_class_shape():
    assert type(V) is type and V.__bases__ == (object,) and V.__doc__ is None
    names = [k for k in vars(V) if k.startswith("f")]
    assert names == ["fInt", "fFloat", "fBool", "fDate", "fEnum", "fJSON"]
    for name in names:
        assert isinstance(vars(V)[name], staticmethod)
        f = getattr(V, name)
        assert f.__qualname__ == f"ValueCast.{name}"
        assert f.__module__ == "halvora.utils.valuecast"
    assert getattr(V(), "fInt") is V.fInt


def test_annotations_and_signatures():
    Optional, Any = typing.Optional, typing.Any
    assert V.fInt.__annotations__ == {"value": Any, "return": tuple[bool, Optional[int]]}
    assert V.fDate.__annotations__ == {"value": Any, "fmt": str, "return": tuple[bool, Optional[dt.date]]}
    assert list(V.fEnum.__annotations__) == ["value", "choices", "return"]
    assert V.fEnum.__annotations__["choices"] == (set[str] | list[str])
    assert str(inspect.signature(V.fDate)).startswith("(value: Any, fmt: str = '%Y-%m-%d')")
    docs = {
        "fInt": "尝试将 value 转换为整数。", "fFloat": "尝试将 value 转换为浮点数。",
        "fBool": "尝试将 value 转换为布尔值", "fDate": "尝试按指定格式解析日期",
        "fEnum": "校验值是否在允许集合内（用于枚举字段）", "fJSON": "尝试解析为 JSON 对象",
    }
    for name, first in docs.items():
        doc = getattr(V, name).__doc__
        assert doc.startswith(first) and "Args" in doc and "Returns" in doc
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'choices'"):
        V.fEnum("x")


def test_module_namespace():
    assert valuecast.datetime is dt.datetime and valuecast.date is dt.date
    assert valuecast.Any is typing.Any and valuecast.Optional is typing.Optional
    assert valuecast.json is sys.modules["json"]


@pytest.mark.parametrize("value, expected", [
    ("42", (True, 42)), (" -1_000 ", (True, -1000)), (b"7", (True, 7)), (bytearray(b"8"), (True, 8)),
    (3.99, (True, 3)), (-3.9, (True, -3)), (True, (True, 1)), ("\u0664\u0662", (True, 42)),
    ("3.5", FAIL), ("1__0", FAIL), ("", FAIL), (None, FAIL), (NAN, FAIL), ("0x10", FAIL), ([1], FAIL),
    ("9" * 5000, FAIL),
])
def test_fint(value, expected):
    result = V.fInt(value)
    assert result == expected
    if result[0]:
        assert type(result[1]) is int


@pytest.mark.parametrize("value, exc", [(float("inf"), OverflowError)])
def test_fint_propagates(value, exc):
    with pytest.raises(exc):
        V.fInt(value)


@pytest.mark.parametrize("value, expected", [
    ("3.5", (True, 3.5)), ("1e3", (True, 1000.0)), (3, (True, 3.0)), (True, (True, 1.0)),
    (" 1_0.5 ", (True, 10.5)), (b"2.5", (True, 2.5)),
    ("abc", FAIL), ("", FAIL), (None, FAIL), ("1__0", FAIL),
])
def test_ffloat(value, expected):
    result = V.fFloat(value)
    assert result == expected
    if result[0]:
        assert type(result[1]) is float


def test_ffloat_specials():
    assert V.fFloat("inf") == (True, float("inf"))
    assert V.fFloat("1e500") == (True, float("inf"))
    ok, v = V.fFloat("nan")
    assert ok and v != v
    with pytest.raises(OverflowError):
        V.fFloat(10 ** 400)


@pytest.mark.parametrize("value, expected", [
    (True, (True, True)), (False, (True, False)), (" Yes ", (True, True)), ("N", (True, False)),
    ("\u3000true\u3000", (True, True)), ("Y", (True, True)), ("0", (True, False)),
    (2, (True, True)), (NAN, (True, True)), (0, (True, False)), (0.0, (True, False)), (-0.0, (True, False)),
    ("maybe", FAIL), ("", FAIL), (None, FAIL), (b"true", FAIL), ([1], FAIL),
    # NUL is a character, not the end of the text; \x1c-\x1f are white space to strip()
    ("0\x00", FAIL), ("y\x00", FAIL), ("n\x00abc", FAIL), ("yes\x00\x00", FAIL), ("\x00", FAIL),
    ("\x00true", FAIL), ("no\x00\u3000", FAIL), ("\x1fno\x1c", (True, False)), ("y\x7f", FAIL),
])
def test_fbool(value, expected):
    assert V.fBool(value) == expected


def test_fbool_propagates_and_sees_subclasses():
    class Loud(str):
        def strip(self):
            raise RuntimeError("strip")

    with pytest.raises(RuntimeError):
        V.fBool(Loud("yes"))

    class Shouting(str):
        def strip(self):
            return " YES "  # a plain str: its own strip is not applied again

    assert V.fBool(Shouting("whatever")) == (False, None)

    class Quiet(str):
        def strip(self):
            return "YES"

    assert V.fBool(Quiet("whatever")) == (True, True)


def test_fdate():
    d = dt.date(2024, 1, 5)
    stamp = dt.datetime(2024, 1, 5, 10, 30)
    assert V.fDate(d)[1] is d
    assert V.fDate(stamp)[1] is stamp
    assert V.fDate("2024-1-5") == (True, d)
    assert V.fDate("2024-01- 5") == (True, d)
    assert V.fDate("2024-02-29") == (True, dt.date(2024, 2, 29))
    assert V.fDate("2024-01-05 10:30", "%Y-%m-%d %H:%M") == (True, d)
    assert type(V.fDate("2024-01-05 10:30", "%Y-%m-%d %H:%M")[1]) is dt.date


@pytest.mark.parametrize("value, fmt", [
    ("2023-02-29", "%Y-%m-%d"), ("2024-01-05 ", "%Y-%m-%d"), (" 2024-01-05", "%Y-%m-%d"),
    (20240105, "%Y-%m-%d"), ("2024-13-01", "%Y-%m-%d"), ("0000-01-01", "%Y-%m-%d"),
    ("2024-01-32", "%Y-%m-%d"), ("2024-1-05x", "%Y-%m-%d"), ("24-01-05", "%Y-%m-%d"),
    ("2024-01-05", 5), (None, "%Y-%m-%d"),
])
def test_fdate_failures(value, fmt):
    assert V.fDate(value, fmt) == FAIL


@pytest.mark.parametrize("text", [
    "2024-1-5", "2024-10-5", "2024-1-10", "2024-12-31", "1999-09-09", "2024-1-0", "2024-00-10",
    "2024-1- 5", "2024-1-  5", "2024-011-05", "2024-1-31", "2023-2-29", "２０２４-01-05", "2024-01-3 ",
])
def test_fdate_agrees_with_strptime(text):
    try:
        expected = (True, dt.datetime.strptime(text, "%Y-%m-%d").date())
    except ValueError:
        expected = FAIL
    assert V.fDate(text) == expected


def test_fdate_reads_datetime_at_call_time(monkeypatch):
    calls = []

    class Spy(dt.datetime):
        @classmethod
        def strptime(cls, text, fmt):
            calls.append((text, fmt))
            return dt.datetime(2000, 1, 1)

    monkeypatch.setattr(valuecast, "datetime", Spy)
    assert V.fDate("2024-01-05") == (True, dt.date(2000, 1, 1))
    assert calls == [("2024-01-05", "%Y-%m-%d")]


@pytest.mark.parametrize("value, choices, expected", [
    (" red ", {"red", "blue"}, (True, "red")), ("green", {"red", "blue"}, FAIL),
    (1, ["1"], (True, "1")), (1, [1], FAIL), (None, ["None"], (True, "None")),
    ("   ", "abc", (True, "")), ("x", None, FAIL), ("a", {"a": 1}, (True, "a")), ("x", 5, FAIL),
    (b"a", ["b'a'"], (True, "b'a'")),
])
def test_fenum(value, choices, expected):
    assert V.fEnum(value, choices) == expected


def test_fjson():
    d = {"a": 1}
    assert V.fJSON(d)[1] is d
    ok, parsed = V.fJSON('{"a": [1, 2.5, "x", null]}')
    assert ok and parsed == {"a": [1, 2.5, "x", None]}
    assert V.fJSON(" [1] \n") == (True, [1])
    assert V.fJSON("null") == (True, None)
    assert V.fJSON('{"a": 1, "a": 2}') == (True, {"a": 2})
    assert V.fJSON('{"a":1}'.encode("utf-16")) == (True, {"a": 1})
    assert V.fJSON(b'"x"') == (True, "x")
    ok, nan = V.fJSON("NaN")
    assert ok and nan != nan


@pytest.mark.parametrize("value", [[1], None, "{} x", "\ufeff{}", "", '"a\x01"', "{'a': 1}", 5])
def test_fjson_failures(value):
    assert V.fJSON(value) == FAIL


def test_fjson_reads_json_at_call_time(monkeypatch):
    class FakeJson:
        @staticmethod
        def loads(v):
            return ["fake", v]

    monkeypatch.setattr(valuecast, "json", FakeJson)
    assert V.fJSON("1") == (True, ["fake", "1"])


def test_interrupts_pass_through():
    class Bad:
        def __str__(self):
            raise KeyboardInterrupt

    for op in (V.fDate, lambda v: V.fEnum(v, ["x"])):
        with pytest.raises(KeyboardInterrupt):
            op(Bad())

    class Err:
        def __str__(self):
            raise RuntimeError("no")

    assert V.fDate(Err()) == FAIL and V.fEnum(Err(), ["x"]) == FAIL


def test_missing_dependency_fails_the_import(monkeypatch):
    monkeypatch.delitem(sys.modules, "halvora.utils.valuecast")
    monkeypatch.setitem(sys.modules, "json", None)
    with pytest.raises(ImportError):
        importlib.import_module("halvora.utils.valuecast")


def test_text_conversions_agree_with_the_interpreter():
    """Random short texts over the characters that matter: int(), float()
    and strip().lower() decide, the fast paths must agree."""
    import random

    rng = random.Random(7)
    alphabet = "0123456789_+- \t\n\x0b\x0c\r\x1c.eEinfatyYNo\u0663\u00a0\x00\x01\x1f\x7f"
    for _ in range(20000):
        s = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 8)))
        for op, conv in ((V.fInt, int), (V.fFloat, float)):
            try:
                expected = (True, conv(s))
            except ValueError:
                expected = FAIL
            got = op(s)
            assert got == expected or (got[0] and got[1] != got[1] and expected[1] != expected[1]), s
            assert type(got[1]) is type(expected[1])
        word = s.strip().lower()
        expected = ((True, True) if word in {"1", "true", "yes", "y"}
                    else (True, False) if word in {"0", "false", "no", "n"} else FAIL)
        assert V.fBool(s) == expected, s


CONTROLS = "".join(map(chr, range(0x20))) + "\x7f"


def test_words_with_control_characters_agree_with_strip_lower():
    """Whole words next to NUL and the other control characters: fBool must
    decide as strip().lower() in the word sets does, on the ASCII fast path
    and on the general one (the text made wide by one non-ASCII character)."""
    import random

    rng = random.Random(11)
    pieces = ["1", "0", "y", "n", "yes", "no", "true", "false", "TRUE", "No", " "] + list(CONTROLS)
    for _ in range(20000):
        s = "".join(rng.choice(pieces) for _ in range(rng.randint(1, 4)))
        for text in (s, s + "\u3000", "\u0100" + s):
            word = text.strip().lower()
            expected = ((True, True) if word in {"1", "true", "yes", "y"}
                        else (True, False) if word in {"0", "false", "no", "n"} else FAIL)
            assert V.fBool(text) == expected, repr(text)


def test_dates_with_control_characters_agree_with_strptime():
    import random

    rng = random.Random(13)
    pieces = ["2024", "1999", "-", "01", "1", "12", "29", "31", " ", "5", "\x00", "\x1c", "\t", "\x7f"]
    fmts = ["%Y-%m-%d", "%Y-%m-%d\x00", "%Y-%m-%d\x00\u0100"]
    for _ in range(4000):
        text = "".join(rng.choice(pieces) for _ in range(rng.randint(1, 7)))
        fmt = rng.choice(fmts)
        try:
            expected = (True, dt.datetime.strptime(text, fmt).date())
        except ValueError:
            expected = FAIL
        assert V.fDate(text, fmt) == expected, (text, fmt)


@pytest.mark.parametrize("text", ["9" * 17, "9" * 18, "9" * 19, "-" + "9" * 18, "1" + "0" * 18, "0" * 30 + "5"])
def test_long_integer_texts(text):
    assert V.fInt(text) == (True, int(text))


def test_text_form_through_a_replaced_str(monkeypatch):
    monkeypatch.setattr(valuecast, "str", lambda value: " 2024-01-05 ", raising=False)
    assert V.fEnum(object(), ["2024-01-05"]) == (True, "2024-01-05")
    assert V.fDate(object(), " %Y-%m-%d ") == (True, dt.date(2024, 1, 5))


def test_fdate_through_a_datetime_replaced_by_an_object(monkeypatch):
    # Not a class: its strptime is an attribute of the instance, called as
    # the module would call datetime.strptime(text, fmt).
    calls = []
    fake = types.SimpleNamespace(strptime=lambda text, fmt: calls.append((text, fmt)) or dt.datetime(2001, 2, 3))
    monkeypatch.setattr(valuecast, "datetime", fake)
    assert V.fDate("x", "%d") == (True, dt.date(2001, 2, 3))
    assert calls == [("x", "%d")]
