"""The glue's small operations that carry Python semantics of their own:
the `with` statement and the guard that keeps a pending error."""
import types

import pytest
from hypothesis import given
from hypothesis import strategies as st

probe = pytest.importorskip("halvora._glue_probe")


class CM:
    def __init__(self, suppress=False, exit_error=None):
        self.suppress, self.exit_error, self.seen = suppress, exit_error, None

    def __enter__(self):
        return "v"

    def __exit__(self, t, v, tb):
        self.seen = (t, v)
        if self.exit_error:
            raise self.exit_error
        return self.suppress


def python_with(cm, body):
    with cm as v:
        return body(v)
    return "suppressed"


def boom(v):
    raise KeyError(v)


@pytest.mark.parametrize("suppress,exit_error,body", [
    (False, None, str.upper),          # plain exit
    (False, None, boom),               # body error passes __exit__ and propagates
    (True, None, boom),                # __exit__ suppresses it
    (False, RuntimeError("exit"), boom),   # __exit__'s own error, body error as context
    (False, RuntimeError("exit"), str.upper),
])
def test_with_matches_the_interpreter(suppress, exit_error, body):
    outcomes = []
    for run in (probe.sync_with, python_with):
        cm = CM(suppress, exit_error)
        try:
            got = ("value", run(cm, body))
        except Exception as e:
            ctx = e.__context__
            got = ("error", type(e), str(e), type(ctx) if ctx else None)
        seen_type = cm.seen[0]
        outcomes.append((got, seen_type))
    assert outcomes[0] == outcomes[1]


class OnInstance:
    """__enter__/__exit__ set on the instance only: `with` does not see them."""

    def __init__(self):
        self.__enter__ = lambda: "instance"
        self.__exit__ = lambda *a: None


class OnType(CM):
    """Instance attributes of those names are ignored: the type's count."""

    def __init__(self):
        super().__init__()
        self.__enter__ = lambda: "instance"


class EnterOnly:
    def __enter__(self):
        return "v"


class Descriptor:
    """Special methods reached through a descriptor on the type."""

    class _Bound:
        def __get__(self, obj, cls):
            return lambda *a: ("bound", obj is not None)

    __enter__ = _Bound()
    __exit__ = _Bound()


@pytest.mark.parametrize("make", [OnInstance, OnType, EnterOnly, Descriptor, int])
def test_with_looks_special_methods_up_on_the_type(make):
    outcomes = []
    for run in (probe.sync_with, python_with):
        cm = make() if make is not int else 5
        try:
            outcomes.append(("value", run(cm, lambda v: v)))
        except Exception as e:
            outcomes.append(("error", type(e), str(e)))
    assert outcomes[0] == outcomes[1]


def test_keep_error_restores_or_chains():
    with pytest.raises(ValueError, match="kept") as info:
        probe.keep_error(lambda: None)
    assert info.value.__context__ is None

    def failing():
        raise OSError("cleanup")

    with pytest.raises(OSError, match="cleanup") as info:
        probe.keep_error(failing)
    assert isinstance(info.value.__context__, ValueError)


class Stripped(str):
    def strip(self):
        return "own strip"


@given(st.text(alphabet=st.sampled_from(" \t\n\x0b\x0c\r\x1c\x1d\x1e\x1f\x85\xa0\u1680\u2000\u200b"
                                        "\u2028\u3000\ufeffa\u00e9\U0001f600")))
def test_strip_matches_str_strip(text):
    got = probe.strip_text(text)
    assert got == text.strip()
    if got == text:
        assert got is text  # nothing stripped: the same object, as str.strip gives


@pytest.mark.parametrize("value,expected", [
    (Stripped(" x "), "own strip"),   # a subclass keeps its own strip()
    (b" x ", b"x"),                   # anything else has its strip() called
])
def test_strip_calls_other_types_own_strip(value, expected):
    assert probe.strip_text(value) == expected


class OwnGet(dict):
    def get(self, key, default=None):
        return ("own", key)


@pytest.mark.parametrize("mapping,expected", [
    ({"key": 1}, 1),
    ({}, None),
    (OwnGet(key=1), ("own", "key")),
    (types.MappingProxyType({"key": 2}), 2),
])
def test_get_is_the_get_method(mapping, expected):
    assert probe.get_key(mapping) == expected


def test_get_of_a_non_mapping_raises_as_the_method_lookup_does():
    with pytest.raises(AttributeError, match="'list' object has no attribute 'get'"):
        probe.get_key([])

