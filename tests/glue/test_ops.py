"""The glue's small operations that carry Python semantics of their own:
the `with` statement and the guard that keeps a pending error."""
import pytest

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
