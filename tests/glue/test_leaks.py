"""The glue keeps nothing behind: memory and objects stay flat over many calls."""

import asyncio
import gc
import sys
import warnings

import pytest

probe = pytest.importorskip("halvora._glue_probe")


def drive(coro):
    """Runs a coroutine that only yields bare (asyncio.sleep(0)) to its end."""
    try:
        while True:
            coro.send(None)
    except StopIteration as stop:
        return stop.value


def calls():
    probe.echo(0, d=4)
    probe.echo(0, 1, 2, 3, 4, d=4, e=6, extra=7)
    probe.ident(1, y=2)
    probe.kwself(0, self=1)
    probe.default_after_hook(lambda: None)
    probe.default_after_hook(lambda: None, n=3)
    probe.reentrant_lookup(True)
    probe.call_keywords(probe.ident, 1)
    probe.call_keywords(lambda x, y, z: x, 1, True)
    with pytest.raises(TypeError):
        probe.echo()
    with pytest.raises(TypeError):
        probe.plain(1, y=2)
    with pytest.raises(RuntimeError):
        probe.wrap_errors(lambda: 1 / 0)
    with pytest.raises(NameError):
        probe.lookup_name("no_such_name_anywhere")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        probe.warn_through(warnings.warn, "leak check")


def coroutines():
    log = []
    assert drive(probe.gather_sum([1, 2])) == [1, 2]       # run to the end
    assert drive(probe.sleeper(0, log)) == 0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")                      # "never awaited"
        probe.sleeper(0, log)                                # never started
    probe.sleeper(0, log).close()                            # closed unstarted
    c = probe.sleeper(0, log)                                # closed while suspended
    c.send(None)
    c.close()
    c = probe.sleeper(0, log)                                # cancelled while suspended
    c.send(None)
    with pytest.raises(asyncio.CancelledError):
        c.throw(asyncio.CancelledError())
    c = probe.failing("boom")                                # failing
    c.send(None)
    with pytest.raises(ValueError):
        c.send(None)
    assert drive(probe.absorbing(lambda: probe.failing("x"))) == "caught: x"


def counts():
    gc.collect()
    held = (probe.default_after_hook.__kwdefaults__["n"],
            probe.echo.__defaults__, probe.echo, probe.sleeper)
    return sys.getallocatedblocks(), len(gc.get_objects()), [sys.getrefcount(o) for o in held]


def warm_up(body, rounds=500, settled=5, most=40):
    """Calls body in batches of `rounds` until two batches in a row leave fewer
    than `settled` new blocks behind (at most `most` batches).

    The interpreter's own caches fill during the first calls, and from 3.12
    on they fill slowly, over a few thousand coroutine runs. A leak the test
    fails on (200 blocks in 2000 calls: 50 a batch) never settles here, so
    it reaches the measurement that follows and fails it."""
    calm = 0
    last = counts()[0]
    for _ in range(most):
        for _ in range(rounds):
            body()
        now = counts()[0]
        calm = calm + 1 if now - last < settled else 0
        last = now
        if calm == 2:
            return


@pytest.mark.parametrize("body", [calls, coroutines], ids=["calls", "coroutines"])
def test_stays_flat(body, monkeypatch):
    monkeypatch.setattr(probe, "reentry_value", None, raising=False)
    warm_up(body)
    # A leak here would grow by thousands (one or more per round) in every
    # window; a cache the interpreter is still filling settles, so a window
    # that stays under the bounds is proof enough (at most three are run).
    for _ in range(3):
        before = counts()
        for _ in range(2000):
            body()
        after = counts()
        if after[0] - before[0] < 200 and after[1] - before[1] < 50:
            break
    assert after[0] - before[0] < 200, (before, after)
    assert after[1] - before[1] < 50, (before, after)
    assert after[2] == before[2]  # defaults and functions: no reference gained or lost
