"""The shared C++ layer, through the test-only extension halvora._glue_probe."""

import asyncio
import gc
import importlib
import inspect
import pickle
import sys
import warnings

import pytest

probe = pytest.importorskip("halvora._glue_probe")


def twin(a, b=1, /, c=2, *args, d, e=5, **kw):
    """The same signature as probe.echo, written in Python."""


# --- the function type -------------------------------------------------------

def test_function_attributes():
    f = probe.echo
    assert f.__name__ == "echo"
    assert f.__qualname__ == "echo"
    assert f.__module__ == "halvora._glue_probe"
    assert f.__doc__ == "Echo the binding."
    assert f.__defaults__ == (1, 2)
    assert f.__kwdefaults__ == {"e": 5}
    assert f.__annotations__ == {"return": tuple}
    assert str(inspect.signature(f)) == "(a, b=1, /, c=2, *args, d, e=5, **kw) -> tuple"
    assert repr(f).startswith("<function echo at ")
    f.__dict__["marker"] = 1
    assert f.marker == 1


def test_postponed_annotations_stay_text():
    assert probe.postponed.__annotations__ == {"x": "Undefined", "return": "AlsoUndefined"}
    assert probe.annotations is __import__("__future__").annotations


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((1,), {"d": 4}, (1, 1, 2, (), 4, 5, {})),
        ((1, 2, 3, 4, 5), {"d": 0, "e": 9, "z": 1}, (1, 2, 3, (4, 5), 0, 9, {"z": 1})),
        ((1,), {"c": 7, "d": 4}, (1, 1, 7, (), 4, 5, {})),
        # positional-only names may also arrive in **kw
        ((1,), {"a": "x", "b": "y", "d": 0}, (1, 1, 2, (), 0, 5, {"a": "x", "b": "y"})),
    ],
)
def test_binding_matches_the_interpreter(args, kwargs, expected):
    assert probe.echo(*args, **kwargs) == expected


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        ((), {"d": 1}),
        ((1,), {}),
        ((1, 2, 3), {"c": 1, "d": 1}),
        ((1, 2, 3, 4), {"a": 1}),
    ],
)
def test_binding_errors_have_the_interpreter_wording(args, kwargs):
    with pytest.raises(TypeError) as ours:
        probe.echo(*args, **kwargs)
    with pytest.raises(TypeError) as theirs:
        twin(*args, **kwargs)
    assert str(ours.value) == str(theirs.value).replace("twin()", "echo()")


def test_plain_function_errors():
    with pytest.raises(TypeError, match=r"^plain\(\) takes 1 positional argument but 2 were given$"):
        probe.plain(1, 2)
    with pytest.raises(TypeError, match=r"^plain\(\) got an unexpected keyword argument 'y'$"):
        probe.plain(1, y=2)
    with pytest.raises(TypeError, match=r"^plain\(\) got multiple values for argument 'x'$"):
        probe.plain(1, x=2)


@pytest.mark.parametrize("call, expected", [
    (lambda: probe.plain(1), (1,)),
    (lambda: probe.plain(*[1], **{}), (1,)),
    (lambda: probe.ident(1, 2), 1),
    (lambda: probe.ident(1), 1),
    (lambda: probe.Thing.stat(*(7,)), (7,)),
    (lambda: probe.kwself(0), (0, {})),
    (lambda: probe.echo(1, 2, 3, d=4), (1, 2, 3, (), 4, 5, {})),
])
def test_calls_with_every_parameter_positional(call, expected):
    # The same binding whether or not the caller's array serves as the slots.
    assert call() == expected


def many_twin():
    """probe.many's signature written in Python, its last default the same object."""
    names = [f"k{i}" for i in range(71)]
    params = ", ".join([f"k{i}={i}" for i in range(69)] + ["k69=K69", "k70"])
    ns = {"K69": probe.many.__kwdefaults__["k69"]}
    exec(f"def many(a, *args, {params}, **kw): return (a, args, {', '.join(names)}, kw)", ns)
    return ns["many"]


@pytest.mark.parametrize("args, kwargs", [
    ((1,), {"k70": "x"}),
    ((1, 2, 3), {"k0": "a", "k63": "b", "k64": "c", "k69": "d", "k70": "e", "z": "f"}),
    # keys made at run time: not the interned parameter names
    ((1,), {"".join(["k", "70"]): "x", "".join(["k", "66"]): "y", "".join(["z", "z"]): "z"}),
    ((1,), {}),
    ((1,), {"k0": 1, "k1": 2}),
    ((), {"k70": 1, "a": 2, "k3": 3}),
])
def test_binding_past_the_stack_slots_and_64_keyword_defaults(args, kwargs):
    twin = many_twin()
    try:
        expected = twin(*args, **kwargs)
    except TypeError as e:
        with pytest.raises(TypeError) as ours:
            probe.many(*args, **kwargs)
        assert str(ours.value) == str(e)
    else:
        assert probe.many(*args, **kwargs) == expected
    # Each default the call held is let go once, the listed ones too.
    held = probe.many.__kwdefaults__["k69"]
    before = sys.getrefcount(held)
    for _ in range(50):
        try:
            probe.many(*args, **kwargs)
        except TypeError:
            pass
    assert sys.getrefcount(held) == before


def test_keyword_named_self_reaches_kwargs():
    assert probe.kwself(0, self=1) == (0, {"self": 1})
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'self'"):
        probe.kwself(self=1)


def test_methods_bind_like_python_functions():
    t = probe.Thing()
    assert t.method(5) == (t, 5)
    assert probe.Thing.method(t) == (t, 0)
    assert probe.Thing.stat(1) == (1,)
    assert t.stat(2) == (2,)
    assert probe.Thing.cls(3) == (probe.Thing, 3)
    assert str(inspect.signature(t.method)) == "(x=0)"
    assert probe.Thing.method.__qualname__ == "Thing.method"


def test_pickle_functions_by_reference():
    assert pickle.loads(pickle.dumps(probe.echo)) is probe.echo
    assert pickle.loads(pickle.dumps(probe.Thing.method)) is probe.Thing.method


# --- classes -----------------------------------------------------------------

def test_classes_are_ordinary():
    C = probe.Thing
    assert type(C) is type
    assert C.__module__ == "halvora._glue_probe"
    assert C.__qualname__ == "Thing"
    assert C.__doc__ == "A probe class."
    assert C.__mro__[1].__name__ == "OrderedDict"
    assert C.LIMIT == 3

    class Sub(C):
        LIMIT = 4

        def method(self, x=0):
            return ("sub", super().method(x))

    s = Sub(a=1)
    assert s.method(2) == ("sub", (s, 2))
    assert s["a"] == 1 and s.LIMIT == 4
    s.extra = 5
    assert vars(s) == {"extra": 5}
    t = C(k=1)
    assert pickle.loads(pickle.dumps(t)) == t


# --- call-time lookup, printing, errors --------------------------------------

def test_call_time_lookup(monkeypatch):
    assert probe.lookup_name("asyncio") is asyncio
    assert probe.lookup_name("len") is len
    monkeypatch.setattr(probe, "len", "patched", raising=False)
    assert probe.lookup_name("len") == "patched"
    with pytest.raises(NameError, match="^name 'nowhere' is not defined$"):
        probe.lookup_name("nowhere")


def test_calls_with_keywords_pass_them_by_name():
    def target(*args, **kwargs):
        return args, kwargs

    # One keyword goes with the tuple the function keeps; more with one made
    # for the call. The same names on every call, whatever the callee does
    # with the mapping it was given.
    for _ in range(3):
        assert probe.call_keywords(target, 1) == ((1,), {"y": 1})
        assert probe.call_keywords(target, 2, True) == ((2,), {"y": 2, "z": 2})
        assert probe.call_keywords(probe.ident, 3) == 3
    with pytest.raises(TypeError, match="unexpected keyword argument 'y'"):
        probe.call_keywords(probe.plain, 1)


def test_print_goes_through_the_looked_up_print(capsys, monkeypatch):
    probe.call_print("hello")
    assert capsys.readouterr().out == "hello!\n"
    seen = []
    monkeypatch.setattr(probe, "print", lambda *a, **k: seen.append((a, k)), raising=False)
    probe.call_print("quiet")
    assert seen == [(("quiet",), {"end": "!\n"})]
    assert capsys.readouterr().out == ""


def test_errors_wrap_exception_only_with_cause():
    with pytest.raises(RuntimeError) as info:
        probe.wrap_errors(lambda: 1 / 0)
    assert str(info.value) == "wrapped: division by zero"
    assert isinstance(info.value.__cause__, ZeroDivisionError)
    assert info.value.__suppress_context__

    def interrupt():
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        probe.wrap_errors(interrupt)
    with pytest.raises(SystemExit):
        probe.wrap_errors(lambda: sys.exit(3))


# --- module init -------------------------------------------------------------

def test_module_body_runs_afresh_and_errors_pass_unchanged(monkeypatch):
    first = sys.modules["halvora._glue_probe"]
    monkeypatch.delitem(sys.modules, "halvora._glue_probe")
    monkeypatch.setitem(sys.modules, "collections", None)
    with pytest.raises(ImportError) as info:
        importlib.import_module("halvora._glue_probe")
    assert type(info.value) in (ImportError, ModuleNotFoundError)
    assert "initialization" not in str(info.value)
    assert "halvora._glue_probe" not in sys.modules
    monkeypatch.undo()
    monkeypatch.delitem(sys.modules, "halvora._glue_probe")
    again = importlib.import_module("halvora._glue_probe")
    assert again is not first and again.echo is not first.echo
    sys.modules["halvora._glue_probe"] = first


# --- coroutines --------------------------------------------------------------

def test_coroutine_shape():
    assert asyncio.iscoroutinefunction(probe.sleeper)
    c = probe.sleeper(0, [])
    assert asyncio.iscoroutine(c)
    assert c.__qualname__ == "sleeper"
    c.close()


def test_asyncio_run_and_cleanup():
    log = []
    assert asyncio.run(probe.sleeper(0.01, log)) == 0.01
    assert log == ["slept", "cleanup"]


@pytest.mark.asyncio
async def test_tasks_gather_and_errors():
    results = await asyncio.gather(probe.gather_sum([1, 2, 3]), probe.sleeper(0, []))
    assert results == [[1, 2, 3], 0]
    with pytest.raises(ValueError, match="boom") as info:
        await probe.failing("boom")
    assert info.value.__traceback__ is not None


@pytest.mark.asyncio
async def test_cancellation_runs_cpp_destructors():
    log = []
    task = asyncio.ensure_future(probe.sleeper(10, log))
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert log == ["cleanup"]
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(probe.sleeper(10, log), 0.01)
    assert log == ["cleanup", "cleanup"]


@pytest.mark.asyncio
async def test_exceptions_caught_only_when_derived_from_exception():
    async def value_error():
        raise ValueError("v")

    async def interrupt():
        raise KeyboardInterrupt

    assert await probe.absorbing(value_error) == "caught: v"
    with pytest.raises(KeyboardInterrupt):
        await probe.absorbing(interrupt)


@pytest.mark.asyncio
async def test_async_with():
    log = []

    class CM:
        async def __aenter__(self):
            log.append("enter")
            return 7

        async def __aexit__(self, et, ev, tb):
            log.append(("exit", et))
            return et is KeyError

    async def double(v):
        await asyncio.sleep(0)
        return v * 2

    async def bad(v):
        raise KeyError("k")

    async def worse(v):
        raise ValueError("x")

    assert await probe.with_body(CM(), double) == 14
    assert await probe.with_body(CM(), bad) is None  # suppressed
    with pytest.raises(ValueError):
        await probe.with_body(CM(), worse)
    assert log == ["enter", ("exit", None), "enter", ("exit", KeyError), "enter", ("exit", ValueError)]


def test_close_and_abandoned_coroutines():
    class Step:
        def __await__(self):
            yield "tick"
            return "done"

    fake = type("FakeAsyncio", (), {"sleep": staticmethod(lambda *a: Step())})
    saved = probe.asyncio
    probe.asyncio = fake
    try:
        log = []
        c = probe.sleeper(1, log)
        assert c.send(None) == "tick"
        c.close()
        assert log == ["cleanup"]
        with pytest.raises(RuntimeError, match="cannot reuse"):
            c.send(None)

        log = []
        c = probe.sleeper(1, log)
        c.send(None)
        del c
        gc.collect()
        assert log == ["cleanup"]

        c = probe.sleeper(1, [])
        c.send(None)
        with pytest.raises(StopIteration) as stop:
            c.send(None)
        assert stop.value.value == "done"

        c = probe.sleeper(1, [])
        c.send(None)
        with pytest.raises(LookupError):
            c.throw(LookupError("in"))
    finally:
        probe.asyncio = saved

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        c = probe.sleeper(0, [])
        del c
        gc.collect()
    assert any("was never awaited" in str(w.message) for w in caught)


def test_no_reference_leaks_over_thousands_of_rounds():
    async def rounds(n):
        for _ in range(n):
            await probe.sleeper(0, [])
            await probe.gather_sum([1, 2])
            try:
                await probe.failing("x")
            except ValueError:
                pass

    asyncio.run(rounds(200))
    gc.collect()
    before = len(gc.get_objects())
    asyncio.run(rounds(3000))
    gc.collect()
    assert len(gc.get_objects()) - before < 200
