"""Several receivers on one queue key with a lease, and retry_failed in bounded steps."""
import asyncio
import math
import multiprocessing
import random
import time

import pytest
import redis

from halvora.message.message import MessageModel
from halvora.message.redis.msgpoll import MessageReceiver
from halvora.message.redis.msgstore import RedisMessageQueue

NOW = 1_700_000_000  # int() of the clock fixture's time


def test_pop_records_the_lease_and_confirm_ends_both(make_queue, plain, clock, command_counts):
    q = make_queue(queue_key="q", lease=45)
    assert (q.lease, q.lease_key) == (45, "q_leases")
    m = MessageModel(text="leased")
    assert q.pop() is None  # loads the script
    q.push(m)
    command_counts.reset()
    assert q.pop() == m
    assert command_counts() == {"evalsha": 1, "zrangebyscore": 1, "hset": 1, "zadd": 1, "zrem": 1}
    assert plain.zrange("q_leases", 0, -1, withscores=True) == [(m.msg_id, NOW + 45)]
    assert plain.hgetall("q_processing") == {m.msg_id: m.model_dump_json()}
    command_counts.reset()
    q.confirm(m.msg_id)
    assert command_counts() == {"multi": 1, "hdel": 1, "zrem": 1, "exec": 1}
    assert not plain.exists("q_processing", "q_leases")


def test_without_lease_there_is_no_lease_key(make_queue, plain, clock):
    q = make_queue(queue_key="q")
    assert (q.lease, q.lease_key) == (None, None)
    q.push(MessageModel(text="x"))
    q.pop()
    assert not plain.exists("q_leases")


def test_retry_failed_moves_only_expired_and_leaseless_entries(make_queue, plain, clock,
                                                               command_counts):
    leased = make_queue(queue_key="q", lease=10)
    plain_q = make_queue(queue_key="q")
    early, late, bare = (MessageModel(text=t) for t in ("early", "late", "no lease"))
    leased.push(early)
    assert leased.pop() == early  # lease ends at NOW + 10
    clock.now = NOW + 5
    leased.push(late)
    assert leased.pop() == late  # lease ends at NOW + 15
    plain_q.push(bare)
    assert plain_q.pop() == bare  # claimed without a lease
    clock.now = NOW + 9
    leased.retry_failed(delay=3)  # nothing has expired; the bare entry has no lease
    assert plain.zrange("q_retry", 0, -1, withscores=True) == [(bare.model_dump_json(), NOW + 12)]
    assert set(plain.hkeys("q_processing")) == {early.msg_id, late.msg_id}
    clock.now = NOW + 10
    command_counts.reset()
    leased.retry_failed(delay=3)
    assert "hgetall" not in command_counts()  # only the due part of the leases is read
    assert plain.zrange("q_retry", 0, -1, withscores=True) == sorted(
        [(bare.model_dump_json(), NOW + 12), (early.model_dump_json(), NOW + 13)], key=lambda x: x[1])
    assert plain.hkeys("q_processing") == [late.msg_id]
    assert plain.zrange("q_leases", 0, -1) == [late.msg_id]
    clock.now = NOW + 13
    leased.retry_failed(delay=3)  # both due: back into the queue, scored now
    assert plain.zrange("q", 0, -1, withscores=True) == sorted(
        (m.model_dump_json(), NOW + 13) for m in (bare, early))
    assert plain.zcard("q_retry") == 0
    # a queue without the lease keyword keeps the one-receiver rule: it moves everything
    plain_q.retry_failed(delay=0)
    assert not plain.exists("q_processing")


def test_idle_retry_failed_with_a_lease(make_queue, plain, clock, command_counts):
    q = make_queue(queue_key="q", lease=10)
    q.retry_failed()  # loads the scripts
    command_counts.reset()
    q.retry_failed()
    assert command_counts() == {"evalsha": 2, "zrangebyscore": 2, "hlen": 1, "zcard": 1}


@pytest.mark.parametrize("lease", [None, 30])
def test_retry_failed_moves_large_backlogs_in_bounded_steps(make_queue, plain, clock,
                                                           command_counts, lease):
    q = make_queue(queue_key="q", lease=lease)
    entries = {f"id{i}": MessageModel(text=f"m{i}", msg_id=f"id{i}").model_dump_json()
               for i in range(1234)}
    plain.hset("q_processing", mapping=entries)
    if lease:  # half with long-expired leases, half without one
        plain.zadd("q_leases", {k: 1 for k in list(entries)[::2]})
    command_counts.reset()
    q.retry_failed(delay=0)
    counts = command_counts()
    assert not plain.exists("q_processing", "q_retry", "q_leases")
    assert plain.zrange("q", 0, -1, withscores=True) == sorted((v, NOW) for v in entries.values())
    if lease:
        assert counts["evalsha"] >= 4  # expired leases, lease-less scan, requeue: several steps
    else:
        assert counts["exec"] == 6  # 3 steps into the retry set, 3 back into the queue


# --- several receiver processes ----------------------------------------------------------------

def _receiver(host, port, key, lease, handled, go):
    """A MessageReceiver with a 2 ms handler that notes each msg_id in the list `handled`."""
    q = RedisMessageQueue(host=host, port=port, queue_key=key, lease=lease)
    log = redis.Redis(host=host, port=port)

    async def handle(msg):
        await asyncio.sleep(0.002)
        log.rpush(handled, msg.msg_id)

    go.wait(30)
    asyncio.run(MessageReceiver(q, handle, retry_interval=1).run())


def _run_receivers(redis_server, plain, receivers, messages, kills=0, lease=2, timeout=60):
    key = "shared"
    producer = RedisMessageQueue(**redis_server, queue_key=key)
    ids = set()
    for i in range(messages):
        m = MessageModel(text=f"job {i}")
        producer.push(m)
        ids.add(m.msg_id)
    ctx = multiprocessing.get_context("fork")
    go = ctx.Event()
    args = (redis_server["host"], redis_server["port"], key, lease, "handled", go)
    procs = [ctx.Process(target=_receiver, args=args) for _ in range(receivers)]
    for p in procs:
        p.start()
    go.set()
    rnd, killed = random.Random(3), 0
    keys = (key, key + "_processing", key + "_retry", key + "_leases")
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            time.sleep(0.05)
            done = plain.llen("handled")
            if killed < kills and done > (killed + 1) * messages // (kills + 2):
                victim = rnd.randrange(receivers)
                procs[victim].kill()  # SIGKILL, mid-whatever
                procs[victim].join()
                procs[victim] = ctx.Process(target=_receiver, args=args)
                procs[victim].start()
                killed += 1
            if set(plain.lrange("handled", 0, -1)) >= ids and not plain.exists(*keys):
                break
        time.sleep(1.2)  # a late extra delivery would show up meanwhile
    finally:
        for p in procs:
            p.kill()
            p.join()
        producer.redis.close()
    delivered = plain.lrange("handled", 0, -1)
    return ids, delivered, [k for k in keys if plain.exists(k)], killed


@pytest.mark.parametrize("receivers", [4, 8])
def test_receivers_with_a_lease_handle_each_message_exactly_once(redis_server, plain, receivers):
    ids, delivered, left, _ = _run_receivers(redis_server, plain, receivers, 800)
    assert len(delivered) == len(set(delivered)) == len(ids)
    assert set(delivered) == ids
    assert left == []


def test_killed_receivers_lose_nothing_and_redeliver_at_most_once_per_kill(redis_server, plain):
    ids, delivered, left, killed = _run_receivers(redis_server, plain, 4, 800, kills=4)
    assert killed == 4
    assert set(delivered) == ids  # nothing lost
    assert len(delivered) - len(ids) <= killed
    assert left == []
