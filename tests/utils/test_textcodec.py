import base64
import binascii
import importlib
import os
import sys
import typing

import pytest

from halvora.utils import textcodec
from halvora.utils.textcodec import b64decode, b64encode


def test_module_shape():
    public = [k for k in vars(textcodec) if not k.startswith("__")]
    assert public == ["base64", "b64encode", "b64decode"]
    assert textcodec.__doc__ is None
    assert b64encode.__annotations__ == {"b": bytes, "return": str}
    assert b64decode.__annotations__ == {"s": str, "return": bytes}
    assert b64encode.__doc__ == "Base64 编码为 ASCII 字符串（无换行），入参必须是 bytes。"
    assert b64decode.__doc__ == "Base64 字符串解码为 bytes；附带基本校验。"
    assert b64encode(b=b"a") == "YQ==" and b64decode(s="YQ==") == b"a"


@pytest.mark.parametrize("n", [0, 1, 2, 3, 4, 5, 57, 58, 1000, 300_000])
def test_round_trip_matches_the_standard_library(n):
    data = os.urandom(n)
    text = b64encode(data)
    assert text == base64.b64encode(data).decode("ascii")
    assert "\n" not in text
    assert b64encode(bytearray(data)) == text
    out = b64decode(text)
    assert out == data and type(out) is bytes


def test_subclasses_count():
    class B(bytes):
        pass

    class S(str):
        pass

    assert b64encode(B(b"abc")) == "YWJj"
    assert b64decode(S("YWJj")) == b"abc"


@pytest.mark.parametrize("value", ["abc", memoryview(b"abc"), None, 5, [1]])
def test_encode_refuses_non_bytes(value):
    with pytest.raises(TypeError, match="^b64e 入参必须是 bytes/bytearray$"):
        b64encode(value)


@pytest.mark.parametrize("value", [b"YWJj", bytearray(b"YWJj"), None, 5])
def test_decode_refuses_non_text(value):
    with pytest.raises(TypeError, match="^b64d 入参必须是 str$"):
        b64decode(value)


@pytest.mark.parametrize("text", [
    "YWJj\n", "YW Jj", "YWJj-_==", "YQ", "YQ=", "Y", "YWé=", "YQ==YQ==", "=", "====", "Y===",
    "YWJj=", "YWJj==", "YWJj====", "\u00e9\u00e9\u00e9\u00e9", "YQ==\n",
])
def test_decode_refuses_inexact_text(text):
    with pytest.raises(ValueError) as info:
        b64decode(text)
    err = info.value
    assert type(err) is ValueError
    assert str(err).startswith("Base64 解码失败: ")
    assert isinstance(err.__cause__, (binascii.Error, ValueError))
    assert str(err) == "Base64 解码失败: " + str(err.__cause__)


def test_decode_error_text_is_the_interpreters():
    with pytest.raises(ValueError) as info:
        b64decode("YQ")
    with pytest.raises(binascii.Error) as theirs:
        base64.b64decode("YQ", validate=True)
    assert str(info.value) == "Base64 解码失败: " + str(theirs.value)


def test_base64_is_read_at_call_time(monkeypatch):
    class Fake:
        @staticmethod
        def b64encode(b):
            return b"FAKE"

        @staticmethod
        def b64decode(s, validate):
            return b"fake:" + s.encode()

    monkeypatch.setattr(textcodec, "base64", Fake)
    assert b64encode(b"x") == "FAKE"
    assert b64decode("abc") == b"fake:abc"


def test_interrupt_passes_unwrapped(monkeypatch):
    class Fake:
        @staticmethod
        def b64decode(s, validate):
            raise KeyboardInterrupt

    monkeypatch.setattr(textcodec, "base64", Fake)
    with pytest.raises(KeyboardInterrupt):
        b64decode("!!")


@pytest.mark.parametrize("n", [48, 4096, 70_000])
def test_a_stand_in_on_pybase64_is_not_our_coder(monkeypatch, n):
    # pybase64 is only an accelerator of our own coder: something set on the
    # package in its place is not called, and the text stays exact.
    pybase64 = pytest.importorskip("pybase64")
    calls = []

    def stand_in(s, altchars=None):
        calls.append(len(s))
        return "A" * (len(bytes(s)) * 4 // 3)

    monkeypatch.setattr(pybase64, "b64encode_as_string", stand_in)
    data = os.urandom(n)
    assert b64encode(data) == base64.b64encode(data).decode()
    assert b64encode(bytearray(data)) == base64.b64encode(data).decode()
    assert calls == []
