"""The strict Base64 coder through both of its front ends: the string helpers
of `halvora.utils.strings` (`b64encode`, `b64d`) and `textcodec`
(`b64encode`, `b64decode`). Every case runs through each front end; what is
particular to one of them (signatures, module shape, call-time seams) stays
in its own test file."""
import base64
import binascii
import os
import random
import types

import pytest

from halvora.utils import strings, textcodec

FRONT_ENDS = {
    # `refused` is the message of the TypeError for a value of the wrong
    # type, where the front end's own tests fix it.
    "strings": types.SimpleNamespace(encode=strings.b64encode, decode=strings.b64d,
                                     encode_refused=None, decode_refused=None),
    "textcodec": types.SimpleNamespace(encode=textcodec.b64encode, decode=textcodec.b64decode,
                                       encode_refused="^b64e 入参必须是 bytes/bytearray$",
                                       decode_refused="^b64d 入参必须是 str$"),
}


@pytest.fixture(params=list(FRONT_ENDS))
def coder(request):
    return FRONT_ENDS[request.param]


@pytest.mark.parametrize("n", [0, 1, 2, 3, 4, 5, 31, 32, 33, 57, 58, 255, 1000, 1024, 300_000, 300_001])
def test_round_trip_matches_the_standard_library(coder, n):
    data = os.urandom(n)
    text = coder.encode(data)
    assert type(text) is str
    assert text == base64.b64encode(data).decode("ascii")
    assert "\n" not in text
    assert coder.encode(bytearray(data)) == text
    back = coder.decode(text)
    assert type(back) is bytes and back == data


def test_subclasses_count(coder):
    class B(bytes):
        pass

    class S(str):
        pass

    assert coder.encode(B(b"abc")) == "YWJj"
    assert coder.decode(S("YWJj")) == b"abc"


def test_empty(coder):
    assert coder.encode(b"") == ""
    assert coder.decode("") == b""


@pytest.mark.parametrize("value", ["abc", memoryview(b"abc"), None, 3, 5, [1]])
def test_encode_refuses_non_bytes(coder, value):
    with pytest.raises(TypeError, match=coder.encode_refused):
        coder.encode(value)


@pytest.mark.parametrize("value", [b"YWJj", bytearray(b"YWJj"), None, 1, 5])
def test_decode_refuses_non_text(coder, value):
    with pytest.raises(TypeError, match=coder.decode_refused):
        coder.decode(value)


@pytest.mark.parametrize("text", [
    # surplus padding after a complete group
    "YWJj=", "YWJj==", "YWJj===", "YWJj====",
    # missing or wrong padding
    "YWI", "YQ", "YQ=", "Y", "Y===", "====", "=",
    # data after the padding, padding inside a group
    "YQ==YQ==", "YQ==\n", "YQ=a", "YW=j",
    # white space anywhere
    "YWJj\n", "YW Jj", " YWJj", "YWJj\t",
    # URL-safe letters
    "YW-j", "YW_j", "YWJj-_==",
    # non-ASCII and NUL
    "YWJé", "YWé=", "\u00e9\u00e9\u00e9\u00e9", "YWJ\x00",
])
def test_decode_refuses_inexact_text(coder, text):
    with pytest.raises(ValueError) as info:
        coder.decode(text)
    err = info.value
    assert type(err) is ValueError
    assert str(err).startswith("Base64 解码失败: ")
    assert isinstance(err.__cause__, (binascii.Error, ValueError))
    assert str(err) == "Base64 解码失败: " + str(err.__cause__)


def test_decode_agrees_with_validating_decoder_except_surplus_padding(coder):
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
            assert coder.decode(text) == expected, text
        else:
            with pytest.raises(ValueError):
                coder.decode(text)
    assert seen_valid > 100


@pytest.mark.parametrize("n", [48, 4096, 70_000])
def test_a_stand_in_on_pybase64_is_not_our_coder(monkeypatch, coder, n):
    # pybase64 is only an accelerator of our own coder: something set on the
    # package in its place is not called, and the text stays exact.
    pybase64 = pytest.importorskip("pybase64")
    calls = []

    def stand_in(s, altchars=None):
        calls.append(len(s))
        return "A" * (len(bytes(s)) * 4 // 3)

    monkeypatch.setattr(pybase64, "b64encode_as_string", stand_in)
    data = os.urandom(n)
    assert coder.encode(data) == base64.b64encode(data).decode()
    assert coder.encode(bytearray(data)) == base64.b64encode(data).decode()
    assert calls == []
