import inspect
import json

import pytest

from halvora.utils import strings
from halvora.utils.strings import b64d, b64encode, json_dumps_bytes, json_loads_bytes

# The Base64 helpers' round trips, refusals and strictness, with textcodec's:
# test_base64_frontends.py.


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
