"""Glue coroutines hold up as the interpreter's own do: the garbage collector
sees what a frame keeps, close() and the finaliser run a pending __aexit__,
and an error raised while another is handled keeps it as __context__.

Each behaviour is checked on the glue coroutine and on the same code written
in Python (the reference the glue must match)."""
import asyncio
import contextlib
import gc
import sys
import warnings
import weakref

import pytest

probe = pytest.importorskip("halvora._glue_probe")


class Tick:
    """Awaitable that suspends once (yielding "tick") and logs what reaches it."""

    def __init__(self):
        self.log = []

    def __await__(self):
        try:
            yield "tick"
        except GeneratorExit:
            self.log.append("closed")
            raise
        except BaseException as e:
            self.log.append(type(e).__name__)
            raise
        return "done"


class Delegate:
    """An awaited iterator that is not a generator: logs throw() and close()."""

    def __init__(self, close_raises=None):
        self.log = []
        self.close_raises = close_raises

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return "tick"

    def send(self, value):
        return "tick"

    def throw(self, exc, *rest):
        self.log.append("throw")
        raise exc

    def close(self):
        self.log.append("close")
        if self.close_raises:
            raise self.close_raises


class Box:
    """What a frame makes and keeps across an await."""

    made = []

    def __init__(self):
        Box.made.append(weakref.ref(self))


class CM:
    """Stand-in async context manager recording what its __aexit__ sees."""

    def __init__(self, exit_yields=False, exit_raises=None):
        self.seen = []
        self.exit_yields = exit_yields
        self.exit_raises = exit_raises

    async def __aenter__(self):
        return self

    async def __aexit__(self, t, v, tb):
        self.seen.append((t, sys.exception()))
        if self.exit_yields:
            await Tick()
        if self.exit_raises:
            raise self.exit_raises
        return False


class SyncExitCM(CM):
    """__aexit__ that fails when called, before there is anything to await."""

    def __aexit__(self, t, v, tb):
        self.seen.append((t, sys.exception()))
        raise self.exit_raises


async def py_keeper(make, aw):
    held = make()
    await aw
    return held


async def py_await_it(aw):
    return await aw


async def py_with_body(cm, body):
    async with cm as v:
        return await body(v)


def py_raise_in_catch(fn):
    try:
        fn()
    except BaseException:
        raise RuntimeError("handled")


def pair(glue, python):
    return pytest.mark.parametrize("impl", [glue, python], ids=["glue", "python"])


@contextlib.contextmanager
def quiet_finalisers():
    """Unawaited-coroutine warnings and errors written by finalisers are part
    of the interpreter's behaviour too; keep them out of the test report."""
    seen = []
    hook = sys.unraisablehook
    sys.unraisablehook = seen.append
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            yield seen
    finally:
        sys.unraisablehook = hook


# --- the collector sees what a coroutine holds -------------------------------

@pair(probe.keeper, py_keeper)
@pytest.mark.parametrize("state", ["unstarted", "suspended", "finished"])
def test_cycle_through_coroutine_is_collected(impl, state):
    tick = Tick()
    log = tick.log
    c = impl(Box, tick)
    tick.coro = c  # the call's arguments hold the coroutine
    refs = [weakref.ref(tick), weakref.ref(c)]
    if state != "unstarted":
        assert c.send(None) == "tick"
        box = Box.made[-1]()
        box.coro = c  # ...and so does what the frame keeps across the await
        refs.append(weakref.ref(box))
        del box
    if state == "finished":
        with contextlib.suppress(StopIteration):
            c.send(None)
    del c, tick
    with quiet_finalisers():
        gc.collect()
    assert [r() for r in refs] == [None] * len(refs)
    # A collected suspended coroutine is closed by its finaliser.
    assert log == (["closed"] if state == "suspended" else [])
    Box.made.clear()


@pytest.mark.asyncio
@pytest.mark.parametrize("state", ["unstarted", "idle", "in_callback"])
async def test_receiver_run_cycle_is_collected(redis_server, state):
    from halvora.message.message import MessageModel
    from halvora.message.redis.msgpoll import MessageReceiver
    from halvora.message.redis.msgstore import RedisMessageQueue

    q = RedisMessageQueue(**redis_server, queue_key=f"cycle-{state}")
    q.redis.delete(f"cycle-{state}")
    if state == "in_callback":
        q.push(MessageModel(text="m", msg_id="m1"))
    waits = []

    async def callback(msg):
        tick = Tick()
        waits.append(tick)
        await tick

    receiver = MessageReceiver(q, callback)
    receiver.pending = receiver.run()
    if state != "unstarted":
        receiver.pending.send(None)  # suspended: in asyncio.sleep or in the callback
    ref = weakref.ref(receiver)
    del receiver
    with quiet_finalisers():
        gc.collect()
    assert ref() is None
    if state == "in_callback":
        assert waits[0].log == ["closed"]
    q.redis.close()


class Headers(dict):
    pass


@pytest.mark.asyncio
@pytest.mark.parametrize("state", ["unstarted", "in_request"])
async def test_fetch_coroutine_cycle_is_collected(monkeypatch, silent_server, state):
    import aiohttp

    from halvora.network.requests import HTTPMethod, async_fetch_url

    sessions = []
    real_session = aiohttp.ClientSession

    def session(*args, **kwargs):
        sessions.append(real_session(*args, **kwargs))
        return sessions[-1]

    monkeypatch.setattr(aiohttp, "ClientSession", session)

    headers = Headers({"X-Probe": "1"})
    headers.coro = async_fetch_url(silent_server, HTTPMethod.GET, headers=headers, timeout=5, max_retries=0)
    if state == "in_request":
        headers.coro.send(None)  # suspended inside the request, session open
        assert sessions and not sessions[0].closed
    ref = weakref.ref(headers)
    del headers
    with quiet_finalisers():
        gc.collect()
    assert ref() is None
    # The finaliser left the `async with` blocks: the session is closed.
    assert all(s.closed for s in sessions)


# --- close() and throw() drive the frame as it unwinds ------------------------

@pair(probe.with_body, py_with_body)
def test_close_inside_async_with_awaits_aexit(impl):
    cm = CM()
    c = impl(cm, lambda v: Tick())
    assert c.send(None) == "tick"
    assert c.close() is None
    assert [t for t, _ in cm.seen] == [GeneratorExit]
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        c.send(None)


@pair(probe.with_body, py_with_body)
def test_collected_inside_async_with_awaits_aexit(impl):
    cm = CM()
    seen = cm.seen
    cm.coro = impl(cm, lambda v: Tick())
    assert cm.coro.send(None) == "tick"
    del cm
    with quiet_finalisers() as errors:
        gc.collect()
    assert [t for t, _ in seen] == [GeneratorExit]
    assert errors == []


@pair(probe.with_body, py_with_body)
def test_yield_during_close_is_an_error(impl):
    cm = CM(exit_yields=True)
    c = impl(cm, lambda v: Tick())
    assert c.send(None) == "tick"
    with pytest.raises(RuntimeError, match="coroutine ignored GeneratorExit"):
        c.close()
    # Still suspended inside __aexit__: resumed, it finishes unwinding.
    assert c.cr_suspended
    with pytest.raises(GeneratorExit):
        c.send(None)


@pair(probe.await_it, py_await_it)
@pytest.mark.parametrize(
    "action, close_raises, raised, log",
    [
        ("throw_generator_exit", None, GeneratorExit, ["close"]),
        ("throw_value_error", None, ValueError, ["throw"]),
        ("close", None, None, ["close"]),
        ("close", KeyError("from close"), KeyError, ["close"]),
    ],
)
def test_delegated_iterator_closed_first(impl, action, close_raises, raised, log):
    d = Delegate(close_raises)
    c = impl(d)
    assert c.send(None) == "tick"
    with pytest.raises(raised) if raised else contextlib.nullcontext():
        if action == "close":
            c.close()
        else:
            c.throw(GeneratorExit() if action == "throw_generator_exit" else ValueError("v"))
    assert d.log == log


# --- exception context ---------------------------------------------------------

async def _fail(v):
    raise ValueError("body")


@pair(probe.with_body, py_with_body)
@pytest.mark.parametrize("cm_type", [CM, SyncExitCM], ids=["async_exit", "sync_exit"])
def test_aexit_error_has_handled_error_as_context(impl, cm_type):
    cm = cm_type(exit_raises=KeyError("exit"))
    with pytest.raises(KeyError) as ei:
        impl(cm, _fail).send(None)
    body_error = ei.value.__context__
    assert isinstance(body_error, ValueError) and str(body_error) == "body"
    # __aexit__ itself runs with the body's error as the one being handled.
    assert cm.seen == [(ValueError, body_error)]


@pair(probe.raise_in_catch, py_raise_in_catch)
@pytest.mark.parametrize("outer", [False, True], ids=["plain", "inside_except"])
def test_raise_inside_catch_has_handled_error_as_context(impl, outer):
    def fn():
        raise ValueError("inner")

    def run():
        with pytest.raises(RuntimeError) as ei:
            impl(fn)
        return ei.value

    if outer:
        try:
            raise KeyError("outer")
        except KeyError:
            err = run()
        assert isinstance(err.__context__.__context__, KeyError)
    else:
        err = run()
    assert isinstance(err.__context__, ValueError) and str(err.__context__) == "inner"
    assert err.__cause__ is None and not err.__suppress_context__


def test_raise_outside_catch_has_no_context():
    c = probe.failing("boom")
    c.send(None)
    with pytest.raises(ValueError) as ei:
        c.send(None)
    assert ei.value.__context__ is None


# --- nothing leaks ---------------------------------------------------------------

def _coroutine_round(loop):
    # started and finished on an event loop
    assert loop.run_until_complete(probe.keeper(Box, asyncio.sleep(0))).__class__ is Box

    # cancelled while awaiting
    async def cancel_one():
        task = asyncio.ensure_future(probe.await_it(asyncio.sleep(10)))
        await asyncio.sleep(0)
        task.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await task

    loop.run_until_complete(cancel_one())
    # closed inside async with; a yield during close; thrown into
    c = probe.with_body(CM(), lambda v: Tick())
    c.send(None)
    c.close()
    c = probe.with_body(CM(exit_yields=True), lambda v: Tick())
    c.send(None)
    with contextlib.suppress(RuntimeError):
        c.close()
    with contextlib.suppress(GeneratorExit):
        c.send(None)
    c = probe.await_it(Delegate())
    c.send(None)
    with contextlib.suppress(ValueError):
        c.throw(ValueError("v"))
    # errors handled while another is
    with contextlib.suppress(KeyError):
        probe.with_body(CM(exit_raises=KeyError("exit")), _fail).send(None)
    with contextlib.suppress(RuntimeError):
        probe.raise_in_catch(lambda: 1 / 0)
    # abandoned while suspended (the finaliser closes it), alone and in a cycle
    c = probe.keeper(Box, Tick())
    c.send(None)
    del c
    t = Tick()
    t.coro = probe.keeper(Box, t)
    t.coro.send(None)
    del t
    Box.made.clear()


def test_coroutines_leak_nothing():
    loop = asyncio.new_event_loop()
    rounds = 200

    def window():
        gc.collect()
        blocks, objects = sys.getallocatedblocks(), len(gc.get_objects())
        for _ in range(rounds):
            _coroutine_round(loop)
        gc.collect()
        return sys.getallocatedblocks() - blocks, len(gc.get_objects()) - objects

    try:
        with quiet_finalisers():
            # Warm-up: caches, free lists, interned names. From 3.12 on the
            # interpreter fills them over a few thousand runs; a real leak
            # never gets a window under the bound, and fails below.
            for _ in range(20):
                if window()[0] < rounds // 4:
                    break
            growth = [window() for _ in range(6)]
    finally:
        loop.close()
    # Anything lost once per round shows as `rounds` in every window; the
    # allocator's own arenas and free lists move a little now and then.
    assert min(b for b, _ in growth) < rounds // 4, growth
    assert min(o for _, o in growth) < rounds // 20, growth
