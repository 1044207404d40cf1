"""The receiver's options: reconnect (riding out restarts and failovers) and in_thread
(queue calls off the event loop's thread)."""
import asyncio
import logging
import time

import pytest
import redis
from redis.backoff import NoBackoff
from redis.retry import Retry
from redis.sentinel import Sentinel

from halvora.message.message import MessageModel
from halvora.message.redis import msgpoll
from halvora.message.redis.msgpoll import MessageReceiver
from halvora.message.redis.msgstore import RedisMessageQueue

from .conftest import PASSWORD

LOGGER = "halvora.message.redis.msgpoll"


class Outage:
    """A queue whose calls fail with `error` `times` times in a row, then work (empty)."""

    def __init__(self, error, times):
        self.error, self.left = error, times
        self.calls = []

    def _maybe_fail(self, name):
        self.calls.append(name)
        if self.left:
            self.left -= 1
            raise self.error

    def pop(self):
        self._maybe_fail("pop")
        return None

    def retry_failed(self, *, delay):
        self._maybe_fail("retry_failed")
        raise LookupError("end of the script")


@pytest.mark.asyncio
@pytest.mark.parametrize("error", [
    redis.ConnectionError("Error 111 connecting to 10.0.0.1:6379."), redis.TimeoutError(),
    redis.BusyLoadingError("LOADING"), redis.sentinel.MasterNotFoundError("mymaster"),
    redis.exceptions.ClusterDownError("CLUSTERDOWN"), redis.exceptions.TryAgainError()])
async def test_reconnect_backs_off_and_warns_once_per_outage(fast, caplog, error):
    pauses = fast
    queue = Outage(error, 9)
    caplog.set_level(logging.INFO, logger=LOGGER)
    with pytest.raises(LookupError):
        await MessageReceiver(queue, None, reconnect=True).run()
    assert queue.calls == ["pop"] * 10 + ["retry_failed"]
    assert pauses.pauses == [0.1, 0.2, 0.4, 0.8, 1.6, 3.2, 6.4, 10, 10, 1]  # ... then the idle pause
    warnings = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == 1 and warnings[0].name == LOGGER
    assert type(error).__name__ in warnings[0].getMessage()
    assert "10.0.0.1" not in caplog.text


@pytest.mark.asyncio
@pytest.mark.parametrize("reconnect, error", [
    (False, redis.ConnectionError("down")),
    (True, redis.ResponseError("WRONGTYPE")),
    (True, redis.AuthenticationError("invalid password")),
    (True, ValueError("a poison member")),
])
async def test_other_errors_end_run_as_before(fast, reconnect, error):
    with pytest.raises(type(error)):
        await MessageReceiver(Outage(error, 1), None, reconnect=reconnect).run()


async def _receive(receiver, seen, until, timeout):
    task = asyncio.ensure_future(receiver.run())
    deadline = time.monotonic() + timeout
    try:
        while not until():
            assert not task.done(), task.exception()
            assert time.monotonic() < deadline, f"only {len(seen)} handled"
            await asyncio.sleep(0.02)
    finally:
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task


@pytest.mark.asyncio
async def test_reconnect_rides_out_a_server_restart(start_redis, caplog):
    server = start_redis("--requirepass", PASSWORD)
    try:
        q = RedisMessageQueue("127.0.0.1", server.port, queue_key="r", password=PASSWORD,
                              socket_timeout=1, socket_connect_timeout=1,
                              retry=Retry(NoBackoff(), 0))  # the receiver's own backoff only
        seen = []

        async def handle(msg):
            seen.append(msg.text)

        caplog.set_level(logging.INFO, logger=LOGGER)
        receiver = MessageReceiver(q, handle, retry_interval=1, reconnect=True)
        task = asyncio.ensure_future(receiver.run())
        q.push(MessageModel(text="before"))
        while seen != ["before"]:
            assert not task.done(), task.exception()
            await asyncio.sleep(0.02)
        server.kill()
        await asyncio.sleep(1.5)  # past its idle pause: the receiver meets the dead server
        assert not task.done()
        server.start()
        producer = RedisMessageQueue("127.0.0.1", server.port, queue_key="r", password=PASSWORD)
        producer.push(MessageModel(text="after"))
        deadline = time.monotonic() + 20
        while seen != ["before", "after"]:
            assert not task.done(), task.exception()
            assert time.monotonic() < deadline
            await asyncio.sleep(0.02)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        warnings = [r for r in caplog.records if r.levelno == logging.WARNING and r.name == LOGGER]
        assert len(warnings) == 1
        assert PASSWORD not in caplog.text and "redis://" not in caplog.text
        producer.redis.close()
        q.redis.close()
    finally:
        server.kill()


@pytest.mark.asyncio
async def test_reconnect_rides_out_a_sentinel_failover(sentinels):
    sentinel = Sentinel(sentinels["addresses"], socket_timeout=0.5)
    client = sentinel.master_for("mymaster", decode_responses=True, socket_timeout=0.5,
                                 socket_connect_timeout=0.5)
    q = RedisMessageQueue(queue_key="f", client=client, lease=5)
    seen = set()

    async def handle(msg):
        seen.add(msg.text)

    receiver = MessageReceiver(q, handle, retry_interval=1, reconnect=True)
    task = asyncio.ensure_future(receiver.run())
    try:
        q.push(MessageModel(text="before"))
        while "before" not in seen:
            assert not task.done(), task.exception()
            await asyncio.sleep(0.02)
        old = sentinel.discover_master("mymaster")
        sentinels["master"].kill()  # SIGKILL: a sentinel promotes the replica
        deadline = time.monotonic() + 30
        while True:
            assert not task.done(), task.exception()
            assert time.monotonic() < deadline, "no failover"
            await asyncio.sleep(0.1)
            try:
                if sentinel.discover_master("mymaster") != old:
                    break
            except redis.sentinel.MasterNotFoundError:
                pass
        producer = sentinel.master_for("mymaster", decode_responses=True)
        producer_q = RedisMessageQueue(queue_key="f", client=producer)
        producer_q.push(MessageModel(text="after"))
        while "after" not in seen:
            assert not task.done(), task.exception()
            assert time.monotonic() < deadline, "nothing handled after the failover"
            await asyncio.sleep(0.05)
        assert not task.done()
        producer.close()
    finally:
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        client.close()


@pytest.fixture
def debug_server(start_redis):
    s = start_redis("--enable-debug-command", "local")
    yield s
    s.kill()


@pytest.mark.asyncio
@pytest.mark.parametrize("in_thread", [False, True])
async def test_in_thread_keeps_the_loop_running_while_the_server_is_busy(debug_server, monkeypatch,
                                                                         in_thread):
    class QuickPoll:  # msgpoll's asyncio with the idle pause shortened, so it polls all along
        to_thread = staticmethod(asyncio.to_thread)

        @staticmethod
        async def sleep(seconds):
            await asyncio.sleep(0.01)

    monkeypatch.setattr(msgpoll, "asyncio", QuickPoll)
    q = RedisMessageQueue("127.0.0.1", debug_server.port, queue_key="t")
    q.redis.ping()
    ticks = []

    async def ticker():
        while True:
            ticks.append(time.monotonic())
            await asyncio.sleep(0.01)

    seen = []

    async def handle(msg):
        seen.append(msg.text)

    q.push(MessageModel(text="first"))
    receiver = MessageReceiver(q, handle, retry_interval=1, in_thread=in_thread)
    tick_task = asyncio.ensure_future(ticker())
    task = asyncio.ensure_future(receiver.run())
    while not seen:
        await asyncio.sleep(0.01)
    other = redis.Redis(port=debug_server.port)
    loop = asyncio.get_running_loop()
    busy = loop.run_in_executor(None, other.execute_command, "DEBUG", "SLEEP", "1.5")
    await asyncio.sleep(0.2)  # the receiver's next call now waits for the server
    # (pushed from a thread of its own: a push from this loop would hold it up too)
    await loop.run_in_executor(None, q.push, MessageModel(text="second"))
    await asyncio.wait_for(busy, 10)
    while len(seen) < 2:
        assert not task.done(), task.exception()
        await asyncio.sleep(0.01)
    for t in (task, tick_task):
        t.cancel()
        with pytest.raises(asyncio.CancelledError):
            await t
    gaps = [b - a for a, b in zip(ticks, ticks[1:])]
    if in_thread:
        assert max(gaps) < 0.7  # ticking all along (the margin is for a loaded machine)
    else:
        assert max(gaps) > 1.0  # the loop stood still while the call waited (about 1.3 s)
    assert seen == ["first", "second"]
    other.close()
    q.redis.close()


@pytest.mark.asyncio
async def test_reconnect_retries_a_confirm_instead_of_printing_it(fast, capsys):
    pauses = fast

    class OneMessage:
        def __init__(self):
            self.confirms, self.popped = [], False

        def pop(self):
            if self.popped:
                raise LookupError("done")
            self.popped = True
            return MessageModel(text="m", msg_id="m1")

        def confirm(self, msg_id):
            self.confirms.append(msg_id)
            if len(self.confirms) < 3:
                raise redis.ConnectionError("reset")

        def retry_failed(self, *, delay):
            pass

    async def handle(msg):
        pass

    queue = OneMessage()
    with pytest.raises(LookupError):
        await MessageReceiver(queue, handle, reconnect=True).run()
    assert queue.confirms == ["m1"] * 3 and pauses.pauses == [0.1, 0.2]
    assert capsys.readouterr().out == ""


@pytest.mark.asyncio
async def test_in_thread_keeps_the_pass(make_queue, plain, capsys):
    q = make_queue(queue_key="q")
    msgs = [MessageModel(text=f"m{i}", msg_id=f"id{i}") for i in range(3)]
    for m in msgs:
        q.push(m)
    seen = []

    async def handle(msg):
        seen.append(msg.msg_id)
        if len(seen) == 1:
            raise ValueError("first try")

    receiver = MessageReceiver(q, handle, retry_interval=0, in_thread=True)
    await _receive(receiver, seen, lambda: len(seen) == 4 and plain.dbsize() == 0, 20)
    assert seen == ["id0", "id0", "id1", "id2"]  # requeued at once, first again
    assert capsys.readouterr().out == "消息处理失败: first try\n"


@pytest.mark.asyncio
async def test_a_reconnecting_receiver_can_be_cancelled_while_it_waits():
    queue = Outage(redis.ConnectionError("refused"), 10**6)
    task = asyncio.ensure_future(MessageReceiver(queue, None, reconnect=True).run())
    await asyncio.sleep(1.0)  # several attempts, now waiting 0.8 s or more
    assert not task.done() and len(queue.calls) >= 3
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(task, 0.5)
