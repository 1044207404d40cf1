import hashlib
import importlib
import sys
import typing

import pytest

from halvora.utils import digesthex
from halvora.utils.digesthex import md5

ABC = "900150983cd24fb0d6963f7d28e17f72"


def test_shape():
    assert digesthex.__doc__ is None
    assert md5.__annotations__ == {
        "text": typing.Any, "length": int, "isHex": bool,
        "return": tuple[bool, typing.Optional[str]],
    }
    assert md5.__defaults__ == (32, True)
    assert md5.__doc__.startswith("计算输入内容的 MD5 值。")
    assert digesthex.hashlib is hashlib


@pytest.mark.parametrize("args, expected", [
    (("abc",), (True, ABC)),
    (("abc", 16), (True, ABC[8:24])),
    (("abc", 16.0), (True, ABC[8:24])),
    (("abc", 64, False), (True, ABC)),
    (("abc", 16, False), (True, ABC)),
    (("abc", 64), (False, None)),
    (("abc", 0), (False, None)),
    (("abc", "16"), (False, None)),
    (("abc", 64, "no"), (False, None)),
    (("abc", 16, "no"), (True, ABC[8:24])),
    (("abc", 32, 0), (True, ABC)),
    (("",), (True, hashlib.md5(b"").hexdigest())),
    ((None,), (False, None)),
    ((None, 16, False), (False, None)),
    (("\ud800",), (False, None)),
    ((10 ** 5000,), (False, None)),
])
def test_md5(args, expected):
    assert md5(*args) == expected


@pytest.mark.parametrize("value, text", [
    (123, "123"), (True, "True"), (b"abc", "b'abc'"), (1.0, "1.0"), ([1, "a"], "[1, 'a']"), ("中文", "中文"),
])
def test_hashes_the_text_form(value, text):
    assert md5(value) == (True, hashlib.md5(text.encode("utf-8")).hexdigest())


def test_failures_are_absorbed_but_interrupts_pass(monkeypatch):
    class Bad:
        def __str__(self):
            return 5

    assert md5(Bad()) == (False, None)

    class Odd:
        def __eq__(self, other):
            raise RuntimeError("eq")

    assert md5("abc", Odd()) == (False, None)

    class Stop:
        def __str__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        md5(Stop())

    class NoMd5:
        @staticmethod
        def md5(**kw):
            raise ValueError("unsupported hash type md5")

    monkeypatch.setattr(digesthex, "hashlib", NoMd5)
    assert md5("abc") == (False, None)


def test_asks_for_non_security_use(monkeypatch):
    seen = []

    def fake_md5(*args, **kwargs):
        seen.append(kwargs)
        return hashlib.md5(*args, **kwargs)

    monkeypatch.setattr(digesthex, "hashlib", type("H", (), {"md5": staticmethod(fake_md5)}))
    assert md5("abc") == (True, ABC)
    assert seen == [{"usedforsecurity": False}]


def test_platform_without_the_security_flag(monkeypatch):
    # A hashlib whose md5 does not know usedforsecurity: asked again without it.
    calls = []

    def old_md5(*args):
        calls.append(args)
        return hashlib.md5(*args)

    monkeypatch.setattr(digesthex, "hashlib", type("H", (), {"md5": staticmethod(old_md5)}))
    assert md5("abc") == (True, ABC)
    assert calls == [()]


class FailingTruth:
    def __init__(self, error):
        self.error = error

    def __bool__(self):
        raise self.error


def test_a_failing_is_hex_truth_is_absorbed_but_an_interrupt_passes():
    assert md5("abc", 32, FailingTruth(RuntimeError("bool"))) == (False, None)
    with pytest.raises(KeyboardInterrupt):
        md5("abc", 32, FailingTruth(KeyboardInterrupt()))


def test_a_replaced_str_whose_text_form_is_not_a_str_is_encoded_by_its_own_method(monkeypatch):
    calls = []

    class Form:
        def encode(self, *args):
            calls.append(args)
            return b"form"

    monkeypatch.setattr(digesthex, "str", lambda value: Form(), raising=False)
    assert md5("abc") == (True, hashlib.md5(b"form").hexdigest())
    assert calls == [("utf-8", "strict")]
