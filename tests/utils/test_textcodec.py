import base64
import binascii

import pytest

from halvora.utils import textcodec
from halvora.utils.textcodec import b64decode, b64encode

# What textcodec shares with the string helpers (round trips, refusals,
# strictness): test_base64_frontends.py.


def test_module_shape():
    public = [k for k in vars(textcodec) if not k.startswith("__")]
    assert public == ["base64", "b64encode", "b64decode"]
    assert textcodec.__doc__ is None
    assert b64encode.__annotations__ == {"b": bytes, "return": str}
    assert b64decode.__annotations__ == {"s": str, "return": bytes}
    assert b64encode.__doc__ == "Base64 编码为 ASCII 字符串（无换行），入参必须是 bytes。"
    assert b64decode.__doc__ == "Base64 字符串解码为 bytes；附带基本校验。"
    assert b64encode(b=b"a") == "YQ==" and b64decode(s="YQ==") == b"a"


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
