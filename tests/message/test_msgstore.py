import json
import math
import threading

import pytest
import redis
from redis.backoff import NoBackoff
from redis.retry import Retry

from halvora.message.message import MessageModel
from halvora.message.redis import msgstore
from halvora.message.redis.msgstore import RedisMessageQueue

NOW = 1_700_000_000  # int() of the clock fixture's time


def test_attributes_and_key_names(redis_server):
    q = RedisMessageQueue(port=redis_server["port"])
    assert (q.queue_key, q.processing_key, q.retry_key) == (
        "message_queue", "message_queue_processing", "message_queue_retry")
    assert q.model_class is MessageModel
    kw = q.redis.connection_pool.connection_kwargs
    assert (kw["host"], kw["port"], kw["db"], kw["decode_responses"]) == (
        "localhost", redis_server["port"], 0, True)
    assert RedisMessageQueue(queue_key=7).processing_key == "7_processing"


def test_constructor_sends_nothing():
    # Nothing listens on port 1: only a command would fail.
    RedisMessageQueue(host="127.0.0.1", port=1)


@pytest.mark.parametrize("priority, score", [
    (0, NOW), (None, NOW), (False, NOW), (5, NOW + 5), (-3, NOW - 3), (2.5, NOW + 2.5)])
def test_push_member_and_score(make_queue, plain, clock, priority, score):
    q = make_queue(queue_key="q")
    m = MessageModel(text="hi", priority=priority)
    q.push(m)
    assert plain.zrange("q", 0, -1, withscores=True) == [(m.model_dump_json(), score)]


def test_push_sends_nothing_when_the_message_fails(make_queue, plain, command_counts):
    q = make_queue(queue_key="q")

    class NoPriority:
        def model_dump_json(self):
            return "{}"

    class BadPriority(NoPriority):
        priority = "soon"

    with pytest.raises(AttributeError):
        q.push(NoPriority())
    with pytest.raises(TypeError):
        q.push(BadPriority())
    assert command_counts() == {}


def test_priority_is_a_delay(make_queue, plain, clock):
    q = make_queue(queue_key="q")
    m = MessageModel(text="later", priority=5)
    q.push(m)
    clock.now = NOW + 4.999
    assert q.pop() is None
    clock.now = NOW + 5
    got = q.pop()
    assert got == m


def test_order_by_score_then_text(make_queue, plain, clock):
    q = make_queue(queue_key="q")
    msgs = [MessageModel(text=t, msg_id=i) for t, i in (("b", "2"), ("a", "1"), ("c", "3"))]
    for m in msgs:
        q.push(m)
    q.push(MessageModel(text="urgent", priority=-1, msg_id="0"))
    out = [q.pop().msg_id for _ in range(4)]
    assert out == ["0"] + sorted(m.msg_id for m in msgs)  # byte order of the JSON texts
    assert q.pop() is None


def test_negative_scores_are_never_due(make_queue, plain, clock):
    q = make_queue(queue_key="q")
    plain.zadd("q", {MessageModel(text="old").model_dump_json(): -1})
    assert q.pop() is None
    assert plain.zcard("q") == 1


def test_same_text_is_one_member_with_the_later_score(make_queue, plain, clock):
    q = make_queue(queue_key="q")
    m = MessageModel(text="x")
    q.push(m)
    clock.now = NOW + 9
    q.push(m)
    assert plain.zrange("q", 0, -1, withscores=True) == [(m.model_dump_json(), NOW + 9)]


def test_pop_records_processing_and_confirm_ends_it(make_queue, plain, clock):
    q = make_queue(queue_key="q")
    m = MessageModel(text="job", priority=0, extra={"k": 1})
    q.push(m)
    raw = m.model_dump_json()
    got = q.pop()
    assert got == m and type(got) is MessageModel
    assert plain.zcard("q") == 0
    assert plain.hgetall("q_processing") == {m.msg_id: raw}
    assert q.confirm("no-such-id") is None
    assert plain.hgetall("q_processing") == {m.msg_id: raw}
    assert q.confirm(m.msg_id) is None
    assert not plain.exists("q_processing")


def test_pop_overwrites_an_entry_with_the_same_id(make_queue, plain, clock):
    q = make_queue(queue_key="q")
    plain.hset("q_processing", "same", "stale")
    m = MessageModel(text="fresh", msg_id="same")
    q.push(m)
    q.pop()
    assert plain.hgetall("q_processing") == {"same": m.model_dump_json()}


def test_commands_sent(make_queue, plain, clock, command_counts):
    q = make_queue(queue_key="q")
    assert q.pop() is None
    q.retry_failed()
    assert command_counts() == {"zrangebyscore": 2, "hgetall": 1}
    command_counts.reset()
    q.push(MessageModel(text="a"))
    assert command_counts() == {"zadd": 1}
    q.push(MessageModel(text="b"))
    q.pop()  # loads the take script if the server did not have it
    command_counts.reset()
    q.pop()
    # the script's own ZREM and HSET count as the server's calls too
    assert command_counts() == {"zrangebyscore": 1, "evalsha": 1, "zrem": 1, "hset": 1}


def test_retry_failed_moves_through_the_retry_set(make_queue, plain, clock):
    q = make_queue(queue_key="q")
    m = MessageModel(text="work", priority=7)
    raw = m.model_dump_json()
    q.push(m)
    clock.now = NOW + 7
    q.pop()
    q.retry_failed(delay=10)
    assert plain.zrange("q_retry", 0, -1, withscores=True) == [(raw, NOW + 17)]
    assert not plain.exists("q_processing") and not plain.exists("q")
    clock.now = NOW + 16
    q.retry_failed(delay=10)
    assert plain.zcard("q") == 0
    clock.now = NOW + 17.5
    q.retry_failed(delay=10)
    # back in the queue scored now, whatever its priority was
    assert plain.zrange("q", 0, -1, withscores=True) == [(raw, NOW + 17)]
    assert not plain.exists("q_retry")
    assert q.pop() == m


def test_retry_failed_with_zero_delay_requeues_at_once(make_queue, plain, clock):
    q = make_queue(queue_key="q")
    for t in ("a", "b"):
        q.push(MessageModel(text=t))
    q.pop(), q.pop()
    q.retry_failed(delay=0)
    assert plain.zrange("q", 0, -1, withscores=True) == sorted(
        (v, NOW) for v in plain.zrange("q", 0, -1))
    assert plain.zcard("q") == 2
    assert not plain.exists("q_processing") and not plain.exists("q_retry")


def test_poison_member_is_parked_and_the_error_raised(make_queue, plain, clock):
    q = make_queue(queue_key="q")
    plain.zadd("q", {"not json": NOW - 1})
    good = MessageModel(text="fine")
    q.push(good)
    with pytest.raises(json.JSONDecodeError):
        q.pop()
    assert plain.zrange("q_retry", 0, -1, withscores=True) == [("not json", math.inf)]
    assert q.pop() == good
    clock.now = NOW + 10**9
    q.retry_failed(delay=0)
    assert plain.zrange("q", 0, -1) == [good.model_dump_json()]  # the poison stays parked
    assert plain.zscore("q_retry", "not json") == math.inf


class DeadWrites:
    """The queue's client, except that its transactions and scripts go to a server that is
    not there."""

    def __init__(self, real):
        self.real = real
        self.dead = redis.Redis(host="127.0.0.1", port=1, socket_connect_timeout=0.2,
                                retry=Retry(NoBackoff(), 0))

    def __getattr__(self, name):
        return getattr(self.real, name)

    def pipeline(self, *args, **kwargs):
        return self.dead.pipeline(*args, **kwargs)

    def evalsha(self, *args):
        return self.dead.evalsha(*args)

    def eval(self, *args):
        return self.dead.eval(*args)


def test_a_failure_between_take_and_record_loses_nothing(make_queue, plain, clock):
    q = make_queue(queue_key="q")
    m = MessageModel(text="precious")
    q.push(m)
    real = q.redis
    q.redis = DeadWrites(real)
    with pytest.raises(redis.ConnectionError):
        q.pop()
    assert plain.zrange("q", 0, -1) == [m.model_dump_json()]
    assert not plain.exists("q_processing")
    q.redis = real
    assert q.pop() == m


def test_a_failure_while_parking_keeps_the_poison_in_the_queue(make_queue, plain, clock):
    q = make_queue(queue_key="q")
    plain.zadd("q", {"{broken": NOW})
    q.redis = DeadWrites(q.redis)
    with pytest.raises(redis.ConnectionError) as info:
        q.pop()
    assert isinstance(info.value.__context__, json.JSONDecodeError)
    assert plain.zrange("q", 0, -1) == ["{broken"]


def test_a_failure_inside_retry_failed_loses_nothing(make_queue, plain, clock):
    q = make_queue(queue_key="q")
    m = MessageModel(text="unconfirmed")
    q.push(m)
    q.pop()
    real = q.redis
    q.redis = DeadWrites(real)
    with pytest.raises(redis.ConnectionError):
        q.retry_failed(delay=0)
    assert plain.hgetall("q_processing") == {m.msg_id: m.model_dump_json()}
    q.redis = real
    q.retry_failed(delay=5)
    assert plain.zrange("q_retry", 0, -1) == [m.model_dump_json()]
    clock.now = NOW + 5
    q.redis = DeadWrites(real)
    with pytest.raises(redis.ConnectionError):
        q.retry_failed(delay=5)
    assert plain.zrange("q_retry", 0, -1) == [m.model_dump_json()]
    assert plain.zcard("q") == 0


def test_redis_errors_propagate(make_queue, plain, clock):
    q = make_queue(queue_key="q")
    plain.set("q", "a string, not a sorted set")
    with pytest.raises(redis.ResponseError):
        q.push(MessageModel(text="x"))
    with pytest.raises(redis.ResponseError):
        q.pop()


def test_two_consumers_never_take_the_same_message(make_queue, plain):
    producer = make_queue(queue_key="shared")
    pushed = set()
    for i in range(300):
        m = MessageModel(text=f"m{i}")
        producer.push(m)
        pushed.add(m.msg_id)
    taken = [[], []]

    def consume(out):
        q = make_queue(queue_key="shared")
        while (m := q.pop()) is not None:
            out.append(m.msg_id)

    threads = [threading.Thread(target=consume, args=(out,)) for out in taken]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    every = taken[0] + taken[1]
    assert len(every) == len(set(every)) == len(pushed)
    assert set(every) == pushed
    assert plain.hlen("shared_processing") == len(pushed)


def test_custom_model_class(make_queue, plain, clock):
    class Note:
        def __init__(self, body, msg_id):
            self.body, self.msg_id, self.priority = body, msg_id, None

        def model_dump_json(self):
            return json.dumps([self.body, self.msg_id])

        @classmethod
        def model_validate_json(cls, text):
            return cls(*json.loads(text))

    q = make_queue(queue_key="q", model_class=Note)
    q.push(Note("hello", "n1"))
    got = q.pop()
    assert isinstance(got, Note) and (got.body, got.msg_id) == ("hello", "n1")
    assert plain.hgetall("q_processing") == {"n1": '["hello", "n1"]'}


def test_module_namespace():
    names = {k for k in vars(msgstore) if not k.startswith("__")}
    assert names == {"redis", "time", "Type", "MessageModel", "RedisMessageQueue"}
