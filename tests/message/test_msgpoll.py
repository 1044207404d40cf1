import asyncio

import pytest

from halvora.message.message import MessageModel
from halvora.message.redis import msgpoll
from halvora.message.redis.msgpoll import MessageReceiver
from halvora.message.redis.msgstore import RedisMessageQueue

NOW = 1_700_000_000


async def run_until(receiver, condition, timeout=5):
    task = asyncio.ensure_future(receiver.run())
    try:
        deadline = asyncio.get_running_loop().time() + timeout
        while not condition():
            assert not task.done(), task.exception()
            assert asyncio.get_running_loop().time() < deadline, "condition not reached"
            await asyncio.sleep(0.002)
    finally:
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    return task


def test_run_is_a_coroutine_function():
    assert asyncio.iscoroutinefunction(MessageReceiver.run)
    r = MessageReceiver("q", None)
    assert (r.queue, r.callback, r.retry_interval) == ("q", None, 30)
    coro = r.run()
    assert asyncio.iscoroutine(coro)
    coro.close()


@pytest.mark.asyncio
async def test_callback_then_confirm(make_queue, plain, fast):
    q = make_queue(queue_key="q")
    msgs = [MessageModel(text=f"m{i}", msg_id=f"id{i}") for i in range(3)]
    for m in msgs:
        q.push(m)
    seen = []

    async def handle(message):
        await asyncio.sleep(0)
        seen.append((message.msg_id, plain.hexists("q_processing", message.msg_id)))

    await run_until(MessageReceiver(q, handle), lambda: len(seen) == 3 and fast.pauses)
    assert seen == [("id0", True), ("id1", True), ("id2", True)]
    assert plain.dbsize() == 0
    assert set(fast.pauses) == {1}


@pytest.mark.asyncio
@pytest.mark.parametrize("failure, line", [
    (ValueError("boom"), "消息处理失败: boom"),
    (KeyError(), "消息处理失败: "),
])
async def test_failure_is_printed_and_redelivered(make_queue, plain, fast, capsys, failure, line):
    q = make_queue(queue_key="q")
    m = MessageModel(text="flaky")
    q.push(m)
    calls = []

    async def handle(message):
        calls.append(message.msg_id)
        if len(calls) == 1:
            raise failure

    await run_until(MessageReceiver(q, handle, retry_interval=0), lambda: len(calls) == 2)
    assert calls == [m.msg_id, m.msg_id]
    assert capsys.readouterr().out.splitlines() == [line]
    assert plain.dbsize() == 0


@pytest.mark.asyncio
async def test_unconfirmed_message_waits_retry_interval(make_queue, plain, fast, clock, capsys):
    clock.now = NOW + 0.5
    q = make_queue(queue_key="q")
    m = MessageModel(text="retry me")
    q.push(m)
    calls = []

    async def handle(message):
        calls.append(clock.now)
        raise RuntimeError("not yet")

    receiver = MessageReceiver(q, handle, retry_interval=30)
    await run_until(receiver, lambda: plain.zcard("q_retry") == 1)
    assert plain.zscore("q_retry", m.model_dump_json()) == NOW + 30
    clock.now = NOW + 29.9
    idle = len(fast.pauses)
    await run_until(receiver, lambda: len(fast.pauses) >= idle + 3)
    assert len(calls) == 1
    clock.now = NOW + 30
    await run_until(receiver, lambda: len(calls) == 2)
    assert capsys.readouterr().out.splitlines() == ["消息处理失败: not yet"] * 2


@pytest.mark.asyncio
async def test_without_callback_nothing_is_confirmed(make_queue, plain, fast):
    q = make_queue(queue_key="q")
    m = MessageModel(text="orphan")
    q.push(m)
    await run_until(MessageReceiver(q, None), lambda: plain.zcard("q_retry") == 1)
    assert plain.zrange("q_retry", 0, -1) == [m.model_dump_json()]
    assert not plain.exists("q_processing")


@pytest.mark.asyncio
async def test_plain_function_callback_fails_at_the_await(make_queue, plain, fast, capsys):
    q = make_queue(queue_key="q")
    q.push(MessageModel(text="sync"))
    calls = []
    await run_until(MessageReceiver(q, calls.append), lambda: plain.zcard("q_retry") == 1)
    assert len(calls) == 1
    assert capsys.readouterr().out == (
        "消息处理失败: object NoneType can't be used in 'await' expression\n")


@pytest.mark.asyncio
async def test_failing_confirm_is_printed_and_redelivered(make_queue, plain, fast, capsys):
    class Flaky(RedisMessageQueue):
        confirms = 0

        def confirm(self, msg_id):
            Flaky.confirms += 1
            if Flaky.confirms == 1:
                raise OSError("confirm lost")
            super().confirm(msg_id)

    q = Flaky(port=make_queue().redis.connection_pool.connection_kwargs["port"],
              host="127.0.0.1", queue_key="q")
    q.push(MessageModel(text="c"))
    calls = []

    async def handle(message):
        calls.append(message.msg_id)

    await run_until(MessageReceiver(q, handle, retry_interval=0), lambda: Flaky.confirms == 2)
    assert len(calls) == 2
    assert capsys.readouterr().out == "消息处理失败: confirm lost\n"
    assert plain.dbsize() == 0
    q.redis.close()


@pytest.mark.asyncio
async def test_cancel_during_callback_keeps_the_message(make_queue, plain, fast):
    q = make_queue(queue_key="q")
    m = MessageModel(text="slow")
    q.push(m)
    started = asyncio.Event()

    async def handle(message):
        started.set()
        await asyncio.sleep(3600)

    task = asyncio.ensure_future(MessageReceiver(q, handle).run())
    await asyncio.wait_for(started.wait(), 5)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert plain.hgetall("q_processing") == {m.msg_id: m.model_dump_json()}


@pytest.mark.asyncio
async def test_cancel_during_the_real_idle_pause(make_queue):
    q = make_queue(queue_key="q")
    task = asyncio.ensure_future(MessageReceiver(q, None).run())
    await asyncio.sleep(0.05)
    assert not task.done()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(task, 1)


@pytest.mark.asyncio
async def test_pop_error_ends_run(make_queue, plain, fast):
    q = make_queue(queue_key="q")
    plain.zadd("q", {"garbage": 0})
    with pytest.raises(ValueError):
        await asyncio.wait_for(MessageReceiver(q, None).run(), 5)
    assert plain.zscore("q_retry", "garbage") == float("inf")


@pytest.mark.asyncio
async def test_attributes_are_read_at_every_use(fast):
    class Script:
        def __init__(self):
            self.delays = []

        def pop(self):
            return None

        def retry_failed(self, *, delay):
            self.delays.append(delay)
            receiver.retry_interval = delay + 1
            if len(self.delays) == 3:
                raise LookupError("stop")

    receiver = MessageReceiver(Script(), None, retry_interval=5)
    with pytest.raises(LookupError):
        await receiver.run()
    assert receiver.queue.delays == [5, 6, 7]
    assert fast.pauses == [1, 1, 1]


def test_module_namespace():
    assert {k for k in vars(msgpoll) if not k.startswith("__")} == {
        "asyncio", "RedisMessageQueue", "MessageReceiver"}
