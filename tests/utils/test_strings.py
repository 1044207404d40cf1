import base64
import inspect
import json
import os
import random

import pytest

from halvora.utils import strings
from halvora.utils.strings import b64d, b64encode, json_dumps_bytes, json_loads_bytes


@pytest.mark.parametrize("n", [0, 1, 2, 3, 4, 5, 31, 32, 33, 255, 1024, 300_001])
def test_b64_round_trip_matches_standard_library(n):
    data = os.urandom(n)
    text = b64encode(data)
    assert type(text) is str
    assert text == base64.b64encode(data).decode("ascii")
    assert "\n" not in text
    assert b64encode(bytearray(data)) == text
    back = b64d(text)
    assert type(back) is bytes and back == data


def test_b64_subclasses_count():
    class B(bytes):
        pass

    class S(str):
        pass

    assert b64encode(B(b"abc")) == "YWJj"
    assert b64d(S("YWJj")) == b"abc"


def test_empty():
    assert b64encode(b"") == ""
    assert b64d("") == b""


@pytest.mark.parametrize("value", ["abc", memoryview(b"abc"), None, 3, [1]])
def test_b64encode_refuses_non_bytes(value):
    with pytest.raises(TypeError):
        b64encode(value)


@pytest.mark.parametrize("value", [b"YWJj", bytearray(b"YWJj"), None, 1])
def test_b64d_refuses_non_text(value):
    with pytest.raises(TypeError):
        b64d(value)


@pytest.mark.parametrize(
    "text",
    [
        "YWJj=",  # surplus padding after a complete group
        "YWJj==",
        "YWJj===",
        "YWI",  # missing padding
        "YQ=",
        "Y",
        "Y===",
        "====",
        "=",
        "YQ==YQ==",  # data after the padding
        "YQ=a",
        "YW=j",
        "YWJj\n",
        "YW Jj",
        " YWJj",
        "YWJj\t",
        "YW-j",  # URL-safe letters
        "YW_j",
        "YWJé",  # non-ASCII
        "YWJ\x00",
    ],
)
def test_b64d_is_strict(text):
    with pytest.raises(ValueError, match="^Base64 解码失败: "):
        b64d(text)


def test_b64d_agrees_with_validating_decoder_except_surplus_padding():
    # Random texts over a small alphabet: everything the standard library's
    # validating mode accepts is accepted, except surplus "=" after a
    # complete group (which that mode lets through).
    rng = random.Random(7)
    seen_valid = 0
    for _ in range(20000):
        text = "".join(rng.choice("AQg/+=") for _ in range(rng.randrange(0, 10)))
        try:
            expected = base64.b64decode(text, validate=True)
            core = text.rstrip("=")
            ok = len(text) % 4 == 0 and not (core != text and len(core) % 4 == 0)
        except ValueError:
            ok = False
        if ok:
            seen_valid += 1
            assert b64d(text) == expected, text
        else:
            with pytest.raises(ValueError):
                b64d(text)
    assert seen_valid > 100


def test_json_bytes_round_trip_keeps_order():
    env = {"v": 1, "alg": "RSA-OAEP-AESGCM", "ek": "AAAA", "n": "QUJD", "ct": "", "aad": "x"}
    out = json_dumps_bytes(env)
    assert type(out) is bytes
    assert out == b'{"v":1,"alg":"RSA-OAEP-AESGCM","ek":"AAAA","n":"QUJD","ct":"","aad":"x"}'
    back = json_loads_bytes(out)
    assert list(back) == list(env) and back == env
    assert back.get("missing") is None and "aad" in back


def test_json_dumps_bytes_escapes_non_ascii():
    out = json_dumps_bytes({"k": "密钥"})
    out.decode("ascii")
    assert json.loads(out) == {"k": "密钥"}


@pytest.mark.parametrize("blob", [b"", b"not json", b'{"v":1', b"\xff\xfe\x00"])
def test_json_loads_bytes_refuses_non_json(blob):
    with pytest.raises(ValueError):
        json_loads_bytes(blob)


def test_json_loads_bytes_returns_other_values_as_parsed():
    assert json_loads_bytes(b"[1, 2]") == [1, 2]


def test_signatures():
    assert str(inspect.signature(b64encode)) == "(b: 'bytes') -> 'str'"
    assert str(inspect.signature(b64d)) == "(s: 'str') -> 'bytes'"
    assert strings.b64encode.__module__ == "halvora.utils.strings"


@pytest.mark.parametrize(
    "obj",
    [
        {},
        {"v": 1, "alg": "A", "big": 2**70, "neg": -5},
        {"q": 'say "hi"', "b": "back\\slash", "c": "tab\t", "d": "\x7f", "e": "密"},
        {"t": True, "n": None, "f": 1.5, "l": [1, "x"], "o": {"k": 1}},
        {1: "int key"},
        [1, 2],
        "text",
    ],
)
def test_json_dumps_bytes_is_the_librarys_compact_text(obj):
    assert json_dumps_bytes(obj) == json.dumps(obj, separators=(",", ":")).encode()


def test_json_dumps_bytes_refuses_what_json_refuses():
    with pytest.raises(TypeError):
        json_dumps_bytes({"b": b"bytes"})


@pytest.mark.parametrize(
    "blob",
    [
        b'{"v":1,"alg":"x"}',
        b'{"v": 1, "v": 2}',
        b'{"a": NaN, "b": -Infinity}',
        b'{"a": 1}  \n',
        b'{"a": 1} x',
        b'{"a": "\xed\xa0\x80"}',
        b'{"a": "\xff"}',
        '{"k": "密"}'.encode("utf-16"),
        '{"k": 1}'.encode("utf-32-le"),
        b'\xef\xbb\xbf{"a": 1}',
        b"{",
        b"{}",
    ],
)
def test_json_loads_bytes_is_the_librarys_reader(blob):
    try:
        expected = json.loads(blob)
    except Exception as e:
        with pytest.raises(type(e)) as info:
            json_loads_bytes(blob)
        assert str(info.value) == str(e)
    else:
        got = json_loads_bytes(blob)
        assert repr(got) == repr(expected) and list(got) == list(expected)


def test_json_helpers_follow_a_replaced_json_module(monkeypatch):
    import types

    calls = []
    fake = types.SimpleNamespace(
        dumps=lambda obj, **kw: calls.append("dumps") or json.dumps(obj, **kw),
        loads=lambda b: calls.append("loads") or json.loads(b),
    )
    monkeypatch.setattr(strings, "json", fake)
    assert json_loads_bytes(json_dumps_bytes({"v": 1})) == {"v": 1}
    assert calls == ["dumps", "loads"]
